// What a test's engine did, for the detail report of a plan's row: which
// engine ran (and why not the one asked for), what its rings obtained from
// the kernel, the depth that the transfers kept, and the CPU time of the
// row's threads. Data only; the engine that ran the test writes it.
#ifndef KESTRUM_SRC_ENGINE_FIGURES_H_
#define KESTRUM_SRC_ENGINE_FIGURES_H_

#include <stdint.h>
#include <sys/time.h>

// Buckets of the depth over time: bucket 0 holds the time with no transfer
// in flight, bucket k >= 1 the time with 2^(k-1) to 2^k - 1 in flight, the
// last (256) everything from 256 up.
constexpr int32_t KS_DEPTH_BUCKETS = 10;

// The depth bucket of `depth` transfers in flight.
constexpr int32_t ks_depth_bucket(int32_t depth) {
  int32_t b = 0;
  while (depth > 0 && b < KS_DEPTH_BUCKETS - 1) {
    depth >>= 1;
    ++b;
  }
  return b;
}

// The lower bound of depth bucket `b`.
constexpr int32_t ks_depth_bucket_lower(int32_t b) { return b == 0 ? 0 : 1 << (b - 1); }

// A CPU time of getrusage in whole microseconds.
inline uint64_t ks_rusage_us(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Written by the runner of the test before the detail's KS_DETAIL_RUNNING
// (engine, fallback_errno, in_flight) and before KS_DETAIL_FINAL (the
// rest), so the detail's phase announces each part.
struct ks_engine_figures {
  int32_t engine = 0;          // KESTRUM_ENGINE_THREADS or _IO_URING; 0 untold
  int32_t fallback_errno = 0;  // io_uring was refused with it: threads ran
  int32_t in_flight = 0;       // transfers asked per thread
  int32_t threads = 0;         // threads of the row
  // io_uring only: the arena's buffers and the file registered with each
  // ring, the setup flags the kernel took (IORING_SETUP_*), and buffered
  // I/O, whose transfers the kernel may hand to workers of its own.
  int32_t buffers_registered = 0;
  int32_t file_registered = 0;
  uint32_t ring_flags = 0;
  int32_t buffered = 0;
  // Threads whose file system carried out transfers inside the submission
  // (waiting for each): their later transfers went to the kernel's workers.
  int32_t handed_off = 0;
  // Transfers in flight per thread, averaged over the test's time and over
  // its threads; the share of that time (0..100) in each depth bucket
  // (io_uring only; all 0 for threads).
  double depth_mean = 0.0;
  double depth_pct[KS_DEPTH_BUCKETS] = {};
  // User and system CPU time of the row's threads while they ran.
  uint64_t cpu_user_us = 0;
  uint64_t cpu_system_us = 0;
};

#endif  // KESTRUM_SRC_ENGINE_FIGURES_H_
