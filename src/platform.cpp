// Platform services of platform.h and the table of the real system calls.
// Calls the C library and pthreads; the system calls only through g_ks_sys.
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <liburing.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int sys_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int sys_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}

// getrusage takes an enum in C++ (__rusage_who_t); the table takes an int.
int sys_getrusage(int who, struct rusage* usage) {
  return ::getrusage(static_cast<__rusage_who_t>(who), usage);
}

// io_uring_wait_cqe is inline in liburing's header; the table needs an
// address.
int uring_wait_cqe(struct io_uring* ring, struct io_uring_cqe** cqe) {
  return ::io_uring_wait_cqe(ring, cqe);
}

constexpr ks_sys_table kRealSys = {
    .open = sys_open,
    .openat = sys_openat,
    .unlinkat = ::unlinkat,
    .fstatat = ::fstatat,
    .fstat = ::fstat,
    .flock = ::flock,
    .ftruncate = ::ftruncate,
    .geteuid = ::geteuid,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .write = ::write,
    .fsync = ::fsync,
    .close = ::close,
    .posix_memalign = ::posix_memalign,
    .calloc = ::calloc,
    .pthread_create = ::pthread_create,
    .clock_gettime = ::clock_gettime,
    .getpid = ::getpid,
    .usleep = ::usleep,
    .pthread_join = ::pthread_join,
    .pthread_sigmask = ::pthread_sigmask,
    .posix_fadvise = ::posix_fadvise,
    .statx = ::statx,
    .sync_file_range = ::sync_file_range,
    .sched_getaffinity = ::sched_getaffinity,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .madvise = ::madvise,
    .read = ::read,
    .getrusage = sys_getrusage,
    .io_uring_queue_init_params = ::io_uring_queue_init_params,
    .io_uring_register_buffers = ::io_uring_register_buffers,
    .io_uring_register_files = ::io_uring_register_files,
    .io_uring_enable_rings = ::io_uring_enable_rings,
    .io_uring_submit_and_wait = ::io_uring_submit_and_wait,
    .io_uring_wait_cqe = uring_wait_cqe,
    .io_uring_queue_exit = ::io_uring_queue_exit,
};

// The entry of every ks_thread_start thread. It reads only fn and arg, which
// are in place before the thread is created; `thread` may still be being
// written by the creator.
void* ks_thread_tramp(void* p) {
  const ks_thread* t = static_cast<const ks_thread*>(p);
  t->fn(t->arg);
  return nullptr;
}

// The value of a hexadecimal number at *p, which it advances past it.
uint64_t take_hex(const char** p) {
  uint64_t v = 0;
  for (;; ++*p) {
    const char c = **p;
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return v;
    }
  }
}

// What the smaps scan learns about the mapping that holds an arena.
struct smaps_scan {
  uint64_t want_start;  // the arena's range
  uint64_t want_end;
  bool in_range = false;  // the lines being read describe that mapping
  bool found = false;
  uint64_t start = 0;     // the mapping's range, once found
  uint64_t end = 0;
  uint64_t huge_kib = 0;  // its AnonHugePages
  bool have_huge = false;
};

// One line of /proc/self/smaps (at most its first bytes, NUL-terminated).
// A mapping's header starts with its range in lowercase hexadecimal, its
// fields with a capitalised name.
void scan_line(smaps_scan* s, const char* line) {
  const char c = line[0];
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
    const char* p = line;
    const uint64_t start = take_hex(&p);
    if (*p != '-') return;
    ++p;
    const uint64_t end = take_hex(&p);
    s->in_range = !s->found && start <= s->want_start && s->want_start < end;
    if (s->in_range) {
      s->found = true;
      s->start = start;
      s->end = end;
    }
    return;
  }
  static const char kKey[] = "AnonHugePages:";
  if (!s->in_range || strncmp(line, kKey, sizeof kKey - 1) != 0) return;
  const char* p = line + sizeof kKey - 1;
  while (*p == ' ') ++p;
  uint64_t kib = 0;
  for (; *p >= '0' && *p <= '9'; ++p) kib = kib * 10 + static_cast<uint64_t>(*p - '0');
  s->huge_kib = kib;
  s->have_huge = true;
}

// Reads /proc/self/smaps line by line (lines cut to their first bytes,
// which hold everything scan_line needs) into `s`. False when it cannot
// be read whole.
bool scan_smaps(smaps_scan* s) {
  const int fd = g_ks_sys.open("/proc/self/smaps", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char buf[2048];
  char line[96];
  size_t len = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = g_ks_sys.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        line[len] = '\0';
        scan_line(s, line);
        len = 0;
      } else if (len < sizeof line - 1) {
        line[len++] = buf[i];
      }
    }
  }
  g_ks_sys.close(fd);
  return ok;
}

}  // namespace

ks_sys_table g_ks_sys = kRealSys;

void ks_sys_reset() { g_ks_sys = kRealSys; }

double ks_now_ms() {
  struct timespec ts = {0, 0};
  g_ks_sys.clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 +
         static_cast<double>(ts.tv_nsec) / 1000000.0;
}

int64_t ks_realtime_ns() {
  struct timespec ts = {0, 0};
  if (g_ks_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

void* ks_aligned_alloc(size_t size) {
  void* p = nullptr;
  if (g_ks_sys.posix_memalign(&p, 4096, size) != 0) return nullptr;
  return p;
}

void ks_aligned_free(void* p) { free(p); }

int32_t ks_arena_map(ks_arena* a, size_t buffer_size, int32_t count, int32_t huge) {
  *a = ks_arena{};
  size_t size = buffer_size * static_cast<size_t>(count);
  // A huge arena is reserved one huge page larger, so that an aligned range
  // of whole huge pages lies inside it, with at least one ordinary page on
  // either side: those edges never take the advice, so the kernel cannot
  // merge the range with a neighbouring mapping, and the accounting of the
  // mapping that holds it is the arena's own.
  const size_t align = huge != 0 ? KS_HUGE_PAGE : 4096;
  size = (size + align - 1) / align * align;
  const size_t mapping_size = huge != 0 ? size + KS_HUGE_PAGE + 4096 : size;
  void* m = g_ks_sys.mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return -errno;
  char* mapping = static_cast<char*>(m);
  char* base = mapping;
  if (huge != 0) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(mapping) + 4096;
    const uintptr_t aligned = (first + KS_HUGE_PAGE - 1) / KS_HUGE_PAGE * KS_HUGE_PAGE;
    base = mapping + (aligned - reinterpret_cast<uintptr_t>(mapping));
    // Refused only where the kernel has no transparent huge pages at all.
    (void)g_ks_sys.madvise(base, size, MADV_HUGEPAGE);
  }
  a->base = base;
  a->size = size;
  a->mapping = mapping;
  a->mapping_size = mapping_size;
  return 0;
}

bool ks_arena_is_huge(const ks_arena* a) {
  if (a->base == nullptr) return false;
  smaps_scan s;
  s.want_start = reinterpret_cast<uintptr_t>(a->base);
  s.want_end = s.want_start + a->size;
  if (!scan_smaps(&s) || !s.found || !s.have_huge || s.end < s.want_end) return false;
  // Should the range share its mapping with others after all, only what is
  // huge beyond the whole rest of that mapping is surely the arena's.
  const uint64_t others = (s.end - s.start) - a->size;
  const uint64_t huge = s.huge_kib * 1024;
  return huge >= others && huge - others >= a->size;
}

void ks_arena_free(ks_arena* a) {
  if (a->mapping != nullptr) g_ks_sys.munmap(a->mapping, a->mapping_size);
  *a = ks_arena{};
}

int ks_thread_create(pthread_t* thread, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return g_ks_sys.pthread_create(thread, nullptr, body, arg);
  int r = pthread_attr_setstacksize(&attr, KS_THREAD_STACK);
  if (r == 0) r = g_ks_sys.pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  // glibc carves the host's static thread-local storage out of the stack
  // and refuses a stack too small for it with EINVAL: such a host gets
  // threads on the default stack.
  if (r == EINVAL) r = g_ks_sys.pthread_create(thread, nullptr, body, arg);
  return r;
}

ks_thread* ks_thread_start(void (*fn)(void*), void* arg) {
  ks_thread* t = static_cast<ks_thread*>(g_ks_sys.calloc(1, sizeof(ks_thread)));
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  if (ks_thread_create(&t->thread, ks_thread_tramp, t) != 0) {
    free(t);
    return nullptr;
  }
  return t;
}

void ks_thread_join(ks_thread* t) {
  if (t == nullptr) return;
  g_ks_sys.pthread_join(t->thread, nullptr);
  free(t);
}

int32_t ks_process_id() { return static_cast<int32_t>(g_ks_sys.getpid()); }

void ks_block_file_size_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGXFSZ);
  g_ks_sys.pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ks_sleep_ms(int32_t ms) { g_ks_sys.usleep(static_cast<useconds_t>(ms * 1000)); }

void ks_mutex_lock(ks_mutex* m) KS_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&m->m); }

void ks_mutex_unlock(ks_mutex* m) KS_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_unlock(&m->m);
}

void ks_cond_wait(ks_cond* c, ks_mutex* m) KS_NO_THREAD_SAFETY_ANALYSIS {
  pthread_cond_wait(&c->c, &m->m);
}

void ks_cond_broadcast(ks_cond* c) { pthread_cond_broadcast(&c->c); }

void ks_fork_reset(ks_mutex* m, ks_cond* c) {
  // The copies may hold the parent's owner or waiters; re-initialising
  // them is what the child may do, as the only thread that exists.
  pthread_mutex_init(&m->m, nullptr);
  pthread_cond_init(&c->c, nullptr);
}

int32_t ks_at_fork_child(void (*child)()) {
  // glibc ties the handlers to this object, and drops them when it is
  // unloaded.
  return pthread_atfork(nullptr, nullptr, child);
}

int32_t ks_cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (g_ks_sys.sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}
