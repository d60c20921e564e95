/* How scattered in physical memory a program's transfer buffer is.
 *
 *   LD_PRELOAD=build/default/bench/libbuffer_probe.so PROGRAM [ARG...]
 *
 * Wraps pread/pread64/pwrite/pwrite64. For the first transfer of at least
 * 64 KiB in each thread it prints to stderr
 *   buffer_probe: <pread|pwrite> <bytes> bytes, <runs> physical runs
 * where a run is a stretch of pages that are contiguous in physical memory.
 * A direct-I/O transfer reaches the device as one scatter-gather segment per
 * run (the block layer splits a request with more segments than the queue's
 * max_segments), so a virtual disk that costs per segment moves the same
 * 1 MiB much faster from a buffer of few runs. Needs root: for others the
 * kernel hides the frame numbers and every page counts as its own run.
 *
 * A diagnostic for the benchmark comparison only; it changes nothing the
 * wrapped calls do and adds its reading of /proc/self/pagemap to the first
 * large transfer of each thread.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define PROBE_MIN_BYTES (64u * 1024u)
#define PAGE_BYTES 4096u
#define PFN_MASK ((UINT64_C(1) << 55) - 1)

static __thread int probed;

/* Counts the runs of physically contiguous pages of [p, p + n); -1 when
 * pagemap cannot be read. The pagemap reads go straight to the kernel so
 * they do not pass through the wrappers below. */
static int physical_runs(const void* p, size_t n) {
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return -1;
  uint64_t prev = 0;
  int runs = 0;
  const uintptr_t first = (uintptr_t)p / PAGE_BYTES;
  const uintptr_t last = ((uintptr_t)p + n - 1) / PAGE_BYTES;
  for (uintptr_t page = first; page <= last; ++page) {
    uint64_t entry = 0;
    if (syscall(SYS_pread64, fd, &entry, sizeof entry, (off_t)(page * sizeof entry)) !=
        (long)sizeof entry) {
      runs = -1;
      break;
    }
    const uint64_t pfn = entry & PFN_MASK;
    if (page == first || pfn == 0 || pfn != prev + 1) ++runs;
    prev = pfn;
  }
  syscall(SYS_close, fd);
  return runs;
}

static void probe(const char* what, const void* buf, size_t n) {
  if (n < PROBE_MIN_BYTES || probed) return;
  probed = 1;
  fprintf(stderr, "buffer_probe: %s %zu bytes, %d physical runs\n", what, n,
          physical_runs(buf, n));
}

typedef ssize_t (*read_fn)(int, void*, size_t, off_t);
typedef ssize_t (*write_fn)(int, const void*, size_t, off_t);

ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
  static read_fn real;
  if (real == NULL) real = (read_fn)dlsym(RTLD_NEXT, "pread64");
  const ssize_t r = real(fd, buf, n, off);
  probe("pread", buf, n); /* after the call: the pages are then mapped */
  return r;
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) { return pread64(fd, buf, n, off); }

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  static write_fn real;
  if (real == NULL) real = (write_fn)dlsym(RTLD_NEXT, "pwrite64");
  const ssize_t r = real(fd, buf, n, off);
  probe("pwrite", buf, n);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return pwrite64(fd, buf, n, off);
}
