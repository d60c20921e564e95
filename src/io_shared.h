// What the test file and the timed run share: the result convention of
// both, the content generator, and the small helpers that the fill and the
// workers use alike. Internal to the library; makes no system call.
#ifndef KESTRUM_SRC_IO_SHARED_H_
#define KESTRUM_SRC_IO_SHARED_H_

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

// Results of the I/O engine: 0 for success, -errno of the call that failed,
// or KS_CANCELLED, a positive value that is never an errno. A transfer or a
// fill write that moves fewer bytes than asked counts as EIO.
constexpr int32_t KS_CANCELLED = 1;  // the cancel flag stopped the work

// The content generator: 64-bit xorshift (13, 7, 17). Advances *state and
// returns the new value, which is also the output.
inline uint64_t ks_xorshift(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return x;
}

// Repeats `call` while a signal interrupts it (-1 with EINTR): a host may
// install handlers without SA_RESTART, and an interrupted write, flush or
// transfer has done nothing that a repetition would do twice.
template <typename Call>
auto ks_retry_interrupted(Call call) {
  auto r = call();
  while (r < 0 && errno == EINTR) r = call();
  return r;
}

// Fills `count` words with the generator's next outputs from *state.
inline void ks_store_words(uint64_t* words, uint64_t count, uint64_t* state) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t v = ks_xorshift(state);
    // Little-endian on every target this library builds for (x86-64).
    memcpy(&words[i], &v, sizeof v);
  }
}

// The stamp of unique data: every 512-byte sector of a buffer about to be
// written at file offset `offset` gets, in its first 24 bytes, the byte
// offset of the sector in the file, `sequence` (never 0 for a test's
// write, 0 for the fill) and `run_id`; the rest of the sector keeps the
// generator content the buffer was filled with. So no two sectors at
// different offsets are alike, and no write repeats an earlier content at
// its offset. Three stores per sector; `len` is a multiple of 512. Each
// word is stored on its own: a 24-byte copy from a record on the stack
// reads it back wider than it was written, which stalls the load on the
// stores every sector (7x the stamp's time, nearly 3% of a 4 KiB write
// to tmpfs).
constexpr uint32_t KS_SECTOR = 512;
inline void ks_stamp_sectors(void* buf, uint64_t len, uint64_t offset, uint64_t sequence,
                             uint64_t run_id) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  for (uint64_t at = 0; at < len; at += KS_SECTOR) {
    const uint64_t sector = offset + at;
    memcpy(p + at, &sector, sizeof sector);
    memcpy(p + at + 8, &sequence, sizeof sequence);
    memcpy(p + at + 16, &run_id, sizeof run_id);
  }
}

// The sequence of a worker's n-th write (n from 0) in unique data: the
// worker's index in the high bits, so two workers never share one.
constexpr uint64_t ks_write_sequence(int32_t worker, uint64_t n) {
  return (static_cast<uint64_t>(worker + 1) << 40) | (n + 1);
}

// Whether the session asked to stop; a null `cancel` never does.
inline bool ks_cancelled(const std::atomic<int32_t>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0;
}

#endif  // KESTRUM_SRC_IO_SHARED_H_
