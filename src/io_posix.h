// The I/O engine: the test file (create and fill, open, close, delete) and
// the timed test runner with its worker threads. Calls platform only.
#ifndef KESTRUM_SRC_IO_POSIX_H_
#define KESTRUM_SRC_IO_POSIX_H_

#include <stdint.h>

#include <atomic>

// Results of the I/O engine: 0 for success, -errno of the call that failed,
// or KS_CANCELLED, a positive value that is never an errno. A transfer or a
// fill write that moves fewer bytes than asked counts as EIO.
constexpr int32_t KS_CANCELLED = 1;  // the cancel flag stopped the work

// What the runner needs to run one test. `threads` is the queue depth.
struct test_spec {
  int32_t is_read;
  int32_t is_random;
  uint32_t block_size;
  int32_t threads;
  int32_t duration_ms;
};

// The measurement of one test. The runner stores the figures, then `done`
// with release order; a reader that loads `done` == 1 with acquire order
// sees this test's figures.
struct test_result {
  std::atomic<int32_t> done{0};
  std::atomic<double> mbps{0.0};    // 10^6 bytes per second
  std::atomic<double> iops{0.0};    // completed transfers per second
  std::atomic<double> lat_us{0.0};  // mean time of one transfer, microseconds
};

// The test file opened for one test. Owned by the opener until
// ks_file_close; the workers of a test share `fd` through positional I/O.
struct ks_file {
  int32_t fd;
};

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

// The seed of the test file's content.
constexpr uint64_t KS_FILL_SEED = 0x9E3779B97F4A7C15ull;

// The fixed seed of worker `i` (0-based, in start order), the same in every
// run so that random tests visit the same blocks each time.
constexpr uint64_t ks_worker_seed(int32_t i) {
  return (static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull) ^ 0xC0FFEEull;
}

// Creates (or truncates) `path` without following a symlink or waiting on
// a FIFO there, writes `total` bytes of generator content through the page
// cache in 4 MiB chunks, flushes it and then drops its pages from the page
// cache (advice the file system may ignore). Before each chunk it returns
// KS_CANCELLED if *cancel is set; after each chunk it stores the percent
// written into *pct. A write or flush interrupted by a signal is retried.
// Either pointer may be null. Returns 0 when the file is complete and on the
// device, KS_CANCELLED when cancelled (file deleted), or -errno of the open,
// allocation, write or flush that failed (file deleted, except when the
// buffer cannot be allocated: then an empty file stays). *created (may be
// null) is set to 1 once the open has created or truncated the file, so the
// file at `path` is the caller's to delete; it stays 0 when the open failed:
// then nothing there was created or changed, and whatever is there belongs
// to someone else. Blocking.
int32_t ks_file_fill(const char* path, uint64_t total,
                     const std::atomic<int32_t>* cancel,
                     std::atomic<double>* pct, int32_t* created = nullptr);

// Opens the existing file at `path` (never a symlink, never waiting on a
// FIFO) write-only when `write` is nonzero, else read-only; with `direct`
// nonzero it asks for direct I/O and falls back to ordinary I/O where the
// file system refuses it with EINVAL. Never creates, truncates or extends
// the file. Returns a new handle owned by the caller, or null; then
// *os_error (when not null) holds the open's errno, or 0 when the failure
// was the handle's allocation.
ks_file* ks_file_open(const char* path, int32_t write, int32_t direct,
                      int32_t* os_error);

// Closes the descriptor and releases the handle; null does nothing.
void ks_file_close(ks_file* f);

// Removes `path`. 0 when removed, else -errno of the unlink.
int32_t ks_file_delete(const char* path);

// The device and inode numbers of a directory; `known` is 0 when the
// directory could not be examined (then the numbers are 0 and mean nothing).
struct ks_dir_id {
  int32_t known;
  uint64_t dev;
  uint64_t ino;
};

// Identifies the directory `dir` names, whatever the spelling (trailing
// slashes, "." parts, symlinks).
ks_dir_id ks_dir_identity(const char* dir);

// Runs one test on `file` for spec->duration_ms with spec->threads workers
// and stores the figures in *result, which it zeroes first. Samples the
// workers every 250 ms into *live_mbps (may be null) and stops within one
// pass once *cancel (may be null) is set. A worker retries a transfer that
// a signal interrupted (EINTR); any other failure ends that worker, which
// keeps the errno of it. Runs on the caller's thread; `spec` must stay valid
// until it returns. Returns 0 when measured (done = 1); KS_CANCELLED when
// cancelled (result zero); -EINVAL for bad arguments, -ENOMEM when the run's
// records cannot be allocated, the negated error of a worker's thread start,
// or, when no transfer completed and a worker failed, -errno of the failure
// of the first such worker in start order (result zero in each case).
int32_t ks_run_test(ks_file* file, uint64_t file_size, const test_spec* spec,
                    const std::atomic<int32_t>* cancel,
                    std::atomic<double>* live_mbps, test_result* result);

#endif  // KESTRUM_SRC_IO_POSIX_H_
