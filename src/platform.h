// Platform services: monotonic clock, 4096-aligned buffers, the arena of
// transfer buffers, joinable threads on a small stack, and sleep. Together
// with the test file and the timed run this is all the code that depends on
// the operating system. Every system call of these modules goes through
// g_ks_sys, so tests can make any of them fail; the library itself never
// changes the table.
#ifndef KESTRUM_SRC_PLATFORM_H_
#define KESTRUM_SRC_PLATFORM_H_

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "thread_annotations.h"

// The rings of the io_uring engine (liburing's records, opaque here).
struct io_uring;
struct io_uring_params;
struct io_uring_cqe;
struct iovec;
struct rusage;

// The system calls used by platform, the test file and the timed run.
// Defaults are the C library's functions. Tests may replace entries while
// no session or run is active and must restore them with ks_sys_reset.
struct ks_sys_table {
  // The one open by path: the session's directory, on the host's thread.
  int (*open)(const char* path, int flags, mode_t mode);
  // Everything in the directory goes through its descriptor.
  int (*openat)(int dir_fd, const char* name, int flags, mode_t mode);
  int (*unlinkat)(int dir_fd, const char* name, int flags);
  int (*fstatat)(int dir_fd, const char* name, struct stat* st, int flags);
  int (*fstat)(int fd, struct stat* st);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  uid_t (*geteuid)();
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*posix_memalign)(void** out, size_t alignment, size_t size);
  void* (*calloc)(size_t count, size_t size);
  int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attr,
                        void* (*body)(void*), void* arg);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  pid_t (*getpid)();
  int (*usleep)(useconds_t usec);
  int (*pthread_join)(pthread_t thread, void** value);
  int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
  // Returns the error number itself (0 when done), as posix_fadvise does.
  int (*posix_fadvise)(int fd, off_t offset, off_t len, int advice);
  int (*statx)(int dirfd, const char* path, int flags, unsigned int mask,
               struct statx* out);
  // The fill's writeback of each piece it wrote, and the wait for it.
  int (*sync_file_range)(int fd, off64_t offset, off64_t nbytes, unsigned int flags);
  // The CPUs the calling thread (pid 0) may run on.
  int (*sched_getaffinity)(pid_t pid, size_t size, cpu_set_t* mask);
  void* (*mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t off);
  int (*munmap)(void* addr, size_t len);
  int (*madvise)(void* addr, size_t len, int advice);
  ssize_t (*read)(int fd, void* buf, size_t n);
  // The CPU time of the calling thread (RUSAGE_THREAD).
  int (*getrusage)(int who, struct rusage* usage);
  // liburing's entry points that the io_uring engine uses; they make their
  // system calls inline, so the engine reaches them only through here.
  // Each returns 0 (submit_and_wait: the count submitted) or -errno, as
  // liburing does; wait_cqe is liburing's inline io_uring_wait_cqe.
  int (*io_uring_queue_init_params)(unsigned entries, struct io_uring* ring,
                                    struct io_uring_params* params);
  int (*io_uring_register_buffers)(struct io_uring* ring, const struct iovec* iovecs,
                                   unsigned count);
  int (*io_uring_register_files)(struct io_uring* ring, const int* fds, unsigned count);
  int (*io_uring_enable_rings)(struct io_uring* ring);
  int (*io_uring_submit_and_wait)(struct io_uring* ring, unsigned wait_nr);
  int (*io_uring_wait_cqe)(struct io_uring* ring, struct io_uring_cqe** cqe);
  void (*io_uring_queue_exit)(struct io_uring* ring);
};

extern ks_sys_table g_ks_sys;

// Restores every entry of g_ks_sys to the real function.
void ks_sys_reset();

// The monotonic clock in milliseconds, with the fraction of a millisecond.
// Only differences mean something. Any thread; no lock, no allocation.
double ks_now_ms();

// The real-time clock (CLOCK_REALTIME) in nanoseconds since 1970: the
// clock that hosts of one schedule share. 0 when it cannot be read. Any
// thread; no lock, no allocation.
int64_t ks_realtime_ns();

// A buffer of `size` bytes aligned to 4096 (content undefined), or null when
// memory cannot be obtained. The caller owns it until ks_aligned_free.
void* ks_aligned_alloc(size_t size);

// Releases a buffer of ks_aligned_alloc; null does nothing.
void ks_aligned_free(void* p);

// The workers' transfer buffers of one test, side by side in one mapping
// of their own: buffer i starts at base + i * buffer_size, 4096-aligned.
// With `huge` asked for, base is 2 MiB-aligned, the size a whole number of
// 2 MiB pages, and the range advised for transparent huge pages, so that
// two 1 MiB buffers share one physically contiguous page wherever the
// kernel grants it. A value-initialised record holds nothing.
struct ks_arena {
  char* base = nullptr;
  size_t size = 0;         // the buffers' range from base (rounded up)
  char* mapping = nullptr;  // the whole mapping, released by ks_arena_free
  size_t mapping_size = 0;
};

// The alignment and page size of a huge arena.
constexpr size_t KS_HUGE_PAGE = 2097152;

// Maps an arena for `count` buffers of `buffer_size` bytes (a multiple of
// 4096), zero-filled, none of it resident yet. Returns 0, or -errno of the
// mapping (ENOMEM): then `a` holds nothing. A refused huge-page advice
// (THP not built into the kernel) is not a failure: the buffers then lie
// on ordinary pages.
int32_t ks_arena_map(ks_arena* a, size_t buffer_size, int32_t count, int32_t huge);

// True when every page of the arena's range is resident on transparent
// huge pages, as the kernel's accounting of the process's mappings
// (/proc/self/smaps) shows it now; false when any part is on ordinary pages
// or not resident, or the accounting cannot be read. Touch the buffers
// first. Reads a file of the process's own; needs no privilege.
bool ks_arena_is_huge(const ks_arena* a);

// Releases the arena's mapping; a record that holds nothing is left alone.
// Afterwards `a` holds nothing.
void ks_arena_free(ks_arena* a);

// The stack of every thread the library creates. Its deepest use on every
// path is under 9 KiB, thread-local storage included (tests/stack_test
// measures it; 14 KiB under AddressSanitizer); the rest is room for a
// host's signal handler and the loader's lazy binding. AddressSanitizer's
// reports run on the failing thread's stack and need more;
// ThreadSanitizer's runtime puts 768 KiB of thread-local state at the top
// of every thread's stack.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_SANITIZE_ADDRESS 1
#endif
#if __has_feature(thread_sanitizer)
#define KS_SANITIZE_THREAD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KS_SANITIZE_ADDRESS)
constexpr size_t KS_THREAD_STACK = 524288;
#elif defined(__SANITIZE_THREAD__) || defined(KS_SANITIZE_THREAD)
constexpr size_t KS_THREAD_STACK = 1048576 + 524288;
#else
constexpr size_t KS_THREAD_STACK = 65536;
#endif

// Creates a joinable thread running body(arg) on a stack of
// KS_THREAD_STACK bytes (or, where the host's thread-local storage leaves
// too little of that, the default stack). Returns 0, or the error number
// of the creation (EAGAIN when the system's or the host's limits allow no
// further thread or its stack, ENOMEM); then no thread runs.
int ks_thread_create(pthread_t* thread, void* (*body)(void*), void* arg);

// A thread started by ks_thread_start. Owned by the starter until
// ks_thread_join releases it; the handle does not own `arg`.
struct ks_thread {
  pthread_t thread;
  void (*fn)(void* arg);
  void* arg;
};

// Starts a joinable thread that runs fn(arg), as ks_thread_create does.
// Returns its handle, or null when the handle cannot be allocated or the
// thread cannot be created (then nothing stays allocated).
ks_thread* ks_thread_start(void (*fn)(void*), void* arg);

// Waits until the thread's body has returned, then releases the handle.
// Null does nothing. Must not be called from the thread itself.
void ks_thread_join(ks_thread* t);

// A mutex with default attributes; statically initialise with
// KS_MUTEX_INIT. Lock and unlock from any thread. Clang's thread-safety
// analysis knows it as a lock.
struct KS_CAPABILITY("mutex") ks_mutex {
  pthread_mutex_t m;
};
#define KS_MUTEX_INIT {PTHREAD_MUTEX_INITIALIZER}
void ks_mutex_lock(ks_mutex* m) KS_ACQUIRE(m);
void ks_mutex_unlock(ks_mutex* m) KS_RELEASE(m);

// A condition variable with default attributes; statically initialise with
// KS_COND_INIT. ks_cond_wait releases `m` while it waits and holds it again
// when it returns, which may also happen without a broadcast: callers wait
// in a loop over their condition.
struct ks_cond {
  pthread_cond_t c;
};
#define KS_COND_INIT {PTHREAD_COND_INITIALIZER}
void ks_cond_wait(ks_cond* c, ks_mutex* m) KS_REQUIRES(m);
void ks_cond_broadcast(ks_cond* c);

// Makes the lock and the condition as new, whatever state the parent of a
// forked child left them in (another thread of the parent may have held
// the lock or waited at fork). Only for a child's fork handler, which runs
// before any other thread exists in it.
void ks_fork_reset(ks_mutex* m, ks_cond* c) KS_NO_THREAD_SAFETY_ANALYSIS;

// Registers `child` to run in the child of every fork() of the process,
// before fork returns there. The registration ends when the library is
// unloaded. Returns 0 or the error number.
int32_t ks_at_fork_child(void (*child)());

// The number of CPUs the calling thread may run on (its affinity, which
// the threads it creates inherit), or 0 when the kernel does not say
// (a machine with more CPUs than a cpu_set_t holds).
int32_t ks_cpus_allowed();

// The id of the calling process. A forked child has an id of its own, so
// it tells the process that started a thread from a copy made by fork.
int32_t ks_process_id();

// Blocks, in the calling thread and the threads it creates from then on,
// the signal that a write past the file-size limit (RLIMIT_FSIZE) raises,
// whose default action ends the host's process: such a write then only
// fails with EFBIG. Leaves every other thread's mask alone.
void ks_block_file_size_signal();

// Suspends the calling thread for `ms` (0 to 2147483) milliseconds; a
// signal may end the sleep early.
void ks_sleep_ms(int32_t ms);

#endif  // KESTRUM_SRC_PLATFORM_H_
