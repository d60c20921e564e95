// The I/O engine: the test file (create and fill, open, close, delete) and
// the timed test runner with its worker threads.
#ifndef KESTRUM_SRC_IO_POSIX_H_
#define KESTRUM_SRC_IO_POSIX_H_

#include <stdint.h>

#include <atomic>

// One test of the plan. `name` is the pair's row name; `threads` is the
// queue depth; `duration_ms` is used only in the driver's copy of a row.
struct test_spec {
  const char* name;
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
  std::atomic<int32_t> done;
  std::atomic<double> mbps;    // 10^6 bytes per second
  std::atomic<double> iops;    // completed transfers per second
  std::atomic<double> lat_us;  // mean time of one transfer, microseconds
};

// The test file opened for one test. Owned by the opener until
// ks_file_close; the workers of a test share `fd` through positional I/O.
struct ks_file {
  int32_t fd;
  uint64_t size;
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
// cache in 4 MiB chunks and flushes it. Before each chunk it returns 1 if
// *cancel is set; after each chunk it stores the percent written into *pct.
// Either pointer may be null. Returns 0 when the file is complete and on the
// device, 1 when cancelled (file deleted), -1 on failure (file deleted,
// except when the buffer cannot be allocated: then an empty file stays), -2
// when the path could not be opened: then nothing there was created or
// changed, and whatever is there belongs to someone else. Blocking.
int32_t ks_file_fill(const char* path, uint64_t total,
                     const std::atomic<int32_t>* cancel,
                     std::atomic<double>* pct);

// Opens the existing file at `path` (never a symlink, never waiting on a
// FIFO) write-only when `write` is nonzero, else read-only; with `direct`
// nonzero it asks for direct I/O and falls back to ordinary I/O where the
// file system refuses it with EINVAL. Never creates, truncates or extends
// the file. Returns a new handle owned by the caller, or null; then
// *os_error (when not null) holds the open's errno, or 0 when the failure
// was the handle's allocation.
ks_file* ks_file_open(const char* path, uint64_t size, int32_t write,
                      int32_t direct, int32_t* os_error);

// Closes the descriptor and releases the handle; null does nothing.
void ks_file_close(ks_file* f);

// Removes `path`. 0 when removed, -1 otherwise (errno tells why).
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
// pass once *cancel (may be null) is set. Runs on the caller's thread;
// `spec` must stay valid until it returns. Returns 0 when measured (done =
// 1), 1 when cancelled (result zero), -1 for bad arguments, no memory, a
// worker that could not be started, or no completed transfer with a worker
// failure (result zero).
int32_t ks_run_test(ks_file* file, uint64_t file_size, const test_spec* spec,
                    const std::atomic<int32_t>* cancel,
                    std::atomic<double>* live_mbps, test_result* result);

#endif  // KESTRUM_SRC_IO_POSIX_H_
