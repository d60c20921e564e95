// The practical ceiling of the measurement method: N threads doing
// fixed-size O_DIRECT pread/pwrite on one file for a fixed time, with no
// per-transfer timing and nothing else in the loop. Sequential mode hands
// out blocks through one shared cursor, random mode draws them from a
// per-thread xorshift generator. Each thread transfers through its own
// descriptor of the file, and the threads' buffers lie side by side in one
// 2 MiB-aligned mapping advised for transparent huge pages (for blocks
// above 4 KiB) and touched before the threads start: the same buffers and
// descriptors as the library's workers.
//
//   bare_loop PATH MODE BLOCK_BYTES THREADS DURATION_MS [timed]
//     MODE: read | write | randread | randwrite
//     timed: read the monotonic clock before and after every transfer and
//            sum the differences, as a benchmark that reports per-transfer
//            latency must. The loop is otherwise the same, so the two
//            variants side by side show what the two readings cost.
//
// Prints one JSON line: {"mbps":...,"iops":...,"ops":...,"elapsed_s":...,
// "direct":0|1,"failed_threads":N}, plus "lat_us" (mean transfer time) when
// timed. The file must exist and hold at least one block; it is
// neither created, extended nor flushed. Exit status 1 on a usage error or
// when no transfer completed.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

struct run_state {
  uint32_t block_size;
  uint64_t block_count;
  bool is_read;
  bool is_random;
  bool timed;
  alignas(64) std::atomic<int> stop;
  alignas(64) std::atomic<uint64_t> cursor;
};

struct alignas(128) worker {
  run_state* run;
  int fd;
  void* buf;
  uint64_t seed;
  uint64_t ops;
  double lat_s;
  int failed;
};

uint64_t xorshift(uint64_t* s) {
  uint64_t x = *s;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *s = x;
  return x;
}

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void* worker_main(void* p) {
  worker* w = static_cast<worker*>(p);
  run_state* r = w->run;
  void* const buf = w->buf;
  const int fd = w->fd;
  uint64_t rng = w->seed;

  uint64_t ops = 0;
  double lat_s = 0.0;
  const bool timed = r->timed;
  while (r->stop.load(std::memory_order_relaxed) == 0) {
    const uint64_t block =
        r->is_random ? xorshift(&rng) % r->block_count
                     : r->cursor.fetch_add(1, std::memory_order_relaxed) % r->block_count;
    const off_t off = static_cast<off_t>(block * r->block_size);
    const double t0 = timed ? now_s() : 0.0;
    const ssize_t n = r->is_read ? pread(fd, buf, r->block_size, off)
                                 : pwrite(fd, buf, r->block_size, off);
    if (timed) lat_s += now_s() - t0;
    if (n != static_cast<ssize_t>(r->block_size)) {
      w->failed = 1;
      break;
    }
    ++ops;
  }
  w->ops = ops;
  w->lat_s = lat_s;
  return nullptr;
}

int usage() {
  fprintf(stderr,
          "usage: bare_loop PATH read|write|randread|randwrite BLOCK_BYTES "
          "THREADS DURATION_MS [timed]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) return usage();
  const bool timed = argc == 7;
  if (timed && strcmp(argv[6], "timed") != 0) return usage();
  const char* path = argv[1];
  const char* mode = argv[2];
  const long block = strtol(argv[3], nullptr, 10);
  const long threads = strtol(argv[4], nullptr, 10);
  const long duration_ms = strtol(argv[5], nullptr, 10);
  bool is_read, is_random;
  if (strcmp(mode, "read") == 0) {
    is_read = true, is_random = false;
  } else if (strcmp(mode, "write") == 0) {
    is_read = false, is_random = false;
  } else if (strcmp(mode, "randread") == 0) {
    is_read = true, is_random = true;
  } else if (strcmp(mode, "randwrite") == 0) {
    is_read = false, is_random = true;
  } else {
    return usage();
  }
  if (block <= 0 || block % 4096 != 0 || threads < 1 || threads > 256 ||
      duration_ms < 1) {
    return usage();
  }

  const int access = is_read ? O_RDONLY : O_WRONLY;
  int direct = 1;
  int fd = open(path, access | O_DIRECT | O_CLOEXEC);
  if (fd < 0 && errno == EINVAL) {  // the file system refuses direct I/O
    direct = 0;
    fd = open(path, access | O_CLOEXEC);
  }
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < block) {
    fprintf(stderr, "bare_loop: cannot use %s: %s\n", path, strerror(errno));
    return 1;
  }

  static run_state run;
  run.block_size = static_cast<uint32_t>(block);
  run.block_count = static_cast<uint64_t>(st.st_size) / static_cast<uint64_t>(block);
  run.is_read = is_read;
  run.is_random = is_random;
  run.timed = timed;

  // The buffers: one mapping, 2 MiB-aligned with an ordinary page on either
  // side, advised for huge pages where a buffer spans more than a page.
  constexpr size_t kHuge = 2097152;
  const bool huge = block > 4096;
  const size_t align = huge ? kHuge : 4096;
  const size_t bytes = (static_cast<size_t>(block) * static_cast<size_t>(threads) + align - 1) /
                       align * align;
  const size_t mapped = huge ? bytes + kHuge + 4096 : bytes;
  void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    fprintf(stderr, "bare_loop: cannot map the buffers: %s\n", strerror(errno));
    return 1;
  }
  char* base = static_cast<char*>(m);
  if (huge) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(base) + 4096;
    base += (first + kHuge - 1) / kHuge * kHuge - reinterpret_cast<uintptr_t>(base);
    madvise(base, bytes, MADV_HUGEPAGE);
  }

  worker* workers = static_cast<worker*>(aligned_alloc(128, sizeof(worker) * threads));
  pthread_t* tids = static_cast<pthread_t*>(calloc(threads, sizeof(pthread_t)));
  memset(static_cast<void*>(workers), 0, sizeof(worker) * threads);
  for (long i = 0; i < threads; ++i) {
    worker* w = &workers[i];
    w->run = &run;
    w->seed = (static_cast<uint64_t>(i + 1) * 0x9E3779B97F4A7C15ull) ^ 0xC0FFEEull;
    w->buf = base + static_cast<size_t>(i) * static_cast<size_t>(block);
    uint64_t* words = static_cast<uint64_t*>(w->buf);
    for (long k = 0; k < block / 8; ++k) words[k] = xorshift(&w->seed);
    w->fd = threads > 1 ? open(path, access | (direct ? O_DIRECT : 0) | O_CLOEXEC) : fd;
    if (w->fd < 0) {
      fprintf(stderr, "bare_loop: cannot open %s again: %s\n", path, strerror(errno));
      return 1;
    }
  }
  for (long i = 0; i < threads; ++i) {
    if (pthread_create(&tids[i], nullptr, worker_main, &workers[i]) != 0) {
      fprintf(stderr, "bare_loop: cannot start thread %ld\n", i);
      return 1;
    }
  }
  const double start = now_s();
  const timespec pause = {duration_ms / 1000, (duration_ms % 1000) * 1000000L};
  timespec left = pause;
  while (nanosleep(&left, &left) != 0) {
  }
  run.stop.store(1, std::memory_order_relaxed);
  uint64_t ops = 0;
  double lat_s = 0.0;
  int failed = 0;
  for (long i = 0; i < threads; ++i) {
    pthread_join(tids[i], nullptr);
    if (workers[i].fd != fd) close(workers[i].fd);
    ops += workers[i].ops;
    lat_s += workers[i].lat_s;
    failed += workers[i].failed;
  }
  double elapsed = now_s() - start;
  if (elapsed <= 0) elapsed = 1e-3;
  close(fd);
  printf("{\"mbps\":%.2f,\"iops\":%.1f,\"ops\":%llu,\"elapsed_s\":%.4f,"
         "\"direct\":%d,\"failed_threads\":%d",
         static_cast<double>(ops) * static_cast<double>(block) / 1e6 / elapsed,
         static_cast<double>(ops) / elapsed, static_cast<unsigned long long>(ops),
         elapsed, direct, failed);
  if (timed) {
    printf(",\"lat_us\":%.2f", ops > 0 ? lat_s * 1e6 / static_cast<double>(ops) : 0.0);
  }
  printf("}\n");
  free(workers);
  free(tids);
  munmap(m, mapped);
  return ops > 0 ? 0 : 1;
}
