// Platform services of platform.h and the table of the real system calls.
// Calls the C library and pthreads; the system calls only through g_ks_sys.
#include "platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

int sys_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int sys_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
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
};

// The entry of every ks_thread_start thread. It reads only fn and arg, which
// are in place before the thread is created; `thread` may still be being
// written by the creator.
void* ks_thread_tramp(void* p) {
  const ks_thread* t = static_cast<const ks_thread*>(p);
  t->fn(t->arg);
  return nullptr;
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

void* ks_aligned_alloc(size_t size) {
  void* p = nullptr;
  if (g_ks_sys.posix_memalign(&p, 4096, size) != 0) return nullptr;
  return p;
}

void ks_aligned_free(void* p) { free(p); }

ks_thread* ks_thread_start(void (*fn)(void*), void* arg) {
  ks_thread* t = static_cast<ks_thread*>(g_ks_sys.calloc(1, sizeof(ks_thread)));
  if (t == nullptr) return nullptr;
  t->fn = fn;
  t->arg = arg;
  if (g_ks_sys.pthread_create(&t->thread, nullptr, ks_thread_tramp, t) != 0) {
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
