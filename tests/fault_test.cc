// Injected faults: each system call of the platform layer and the I/O engine
// is made to fail at a chosen moment through g_ks_sys, and the outcome is
// checked where the host sees it (session state, error text, results), with
// no file, descriptor or thread left behind. ASan proves that nothing leaks
// on these paths. Rows that make a real file system fail at a chosen moment
// use the same hooks only to pick the moment.
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <string>

#include "driver.h"
#include "export.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "platform.h"
#include "test_file.h"
#include "testutil.h"
#include "timed_run.h"

namespace {

constexpr uint64_t kMiB = 1048576;

const char kFillError[] = "failed to create test file (disk full or access denied)";

// ---------------------------------------------------------------------------
// The injected calls. A row sets `g_f` before anything runs; the hooks read
// it from the library's threads and count their calls in `g_c`.

enum class Call { kOpen, kWrite, kTransfer };

struct OpenRule {
  int must_have;      // every one of these flags is set
  int must_not_have;  // none of these flags is set
  int err;            // errno of the failure
};

struct Faults {
  OpenRule open_rules[2];
  int open_rule_count;
  int write_fail_at;  // 1-based fill write that fails; 0 none
  int write_errno;    // 0: a short write instead of an error
  // Transfers (pread/pwrite): the first worker to transfer is the victim;
  // each worker fails once it has completed this many (-1: never).
  int victim_fail_after;
  int others_fail_after;
  int transfer_errno;  // 0: a short transfer instead of an error
  bool writes_only;    // reads always pass
  size_t memalign_size;  // posix_memalign calls of this size...
  int memalign_from;     // ...numbered from..to (1-based) fail
  int memalign_to;
  int calloc_fail_at;  // 1-based
  int mmap_fail_at;    // 1-based mapping of a buffer arena that fails
  int madvise_errno;   // every madvise fails with it; 0 none
  int create_fail_at;  // 1-based pthread_create call that fails
  int fsync_fail_at;   // 1-based
  bool unlink_fails_off_host;  // every unlink not made by `host` fails
  pthread_t host;
  bool close_reports_eio;
  // A real-world action at a chosen moment: called before the real call.
  void (*moment)(Call call, int n, int flags);
};

struct Counters {
  std::atomic<int> opens{0};
  std::atomic<int> writes{0};
  std::atomic<int> memaligns{0};
  std::atomic<int> callocs{0};
  std::atomic<int> mmaps{0};     // attempted
  std::atomic<int> mapped{0};    // succeeded
  std::atomic<int> unmapped{0};  // released
  std::atomic<int> creates{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> fsyncs{0};
  std::atomic<int> unlinks{0};
  std::atomic<int> victim_taken{0};
  std::atomic<int> transfers{0};  // attempted, across all workers
  std::atomic<long> ok_transfers{0};
  int open_flags[16];  // flags of the first 16 opens (driver thread only)
};

Faults g_f;
Counters* g_c = nullptr;

int hook_openat(int dir_fd, const char* name, int flags, mode_t mode) {
  const int n = g_c->opens.fetch_add(1) + 1;
  if (n <= 16) g_c->open_flags[n - 1] = flags;
  if (g_f.moment != nullptr) g_f.moment(Call::kOpen, n, flags);
  for (int i = 0; i < g_f.open_rule_count; ++i) {
    const OpenRule& r = g_f.open_rules[i];
    if ((flags & r.must_have) == r.must_have && (flags & r.must_not_have) == 0) {
      errno = r.err;
      return -1;
    }
  }
  return ::openat(dir_fd, name, flags, mode);
}

ssize_t hook_write(int fd, const void* buf, size_t n) {
  const int k = g_c->writes.fetch_add(1) + 1;
  if (g_f.moment != nullptr) g_f.moment(Call::kWrite, k, 0);
  if (k == g_f.write_fail_at) {
    if (g_f.write_errno == 0) return ::write(fd, buf, n / 2);
    errno = g_f.write_errno;
    return -1;
  }
  return ::write(fd, buf, n);
}

thread_local int t_done_transfers = 0;
thread_local int t_role = 0;  // 0 not yet known, 1 victim, 2 another worker

// Decides whether this worker's next transfer fails; counts it otherwise.
bool transfer_fails() {
  const int n = g_c->transfers.fetch_add(1) + 1;
  if (g_f.moment != nullptr) g_f.moment(Call::kTransfer, n, 0);
  if (t_role == 0) t_role = g_c->victim_taken.exchange(1) == 0 ? 1 : 2;
  const int limit = t_role == 1 ? g_f.victim_fail_after : g_f.others_fail_after;
  if (limit >= 0 && t_done_transfers >= limit) return true;
  ++t_done_transfers;
  g_c->ok_transfers.fetch_add(1);
  return false;
}

ssize_t hook_pread(int fd, void* buf, size_t n, off_t off) {
  if (!g_f.writes_only && transfer_fails()) {
    if (g_f.transfer_errno == 0) return ::pread(fd, buf, n / 2, off);
    errno = g_f.transfer_errno;
    return -1;
  }
  return ::pread(fd, buf, n, off);
}

ssize_t hook_pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (transfer_fails()) {
    if (g_f.transfer_errno == 0) return ::pwrite(fd, buf, n / 2, off);
    errno = g_f.transfer_errno;
    return -1;
  }
  return ::pwrite(fd, buf, n, off);
}

int hook_memalign(void** out, size_t alignment, size_t size) {
  if (size == g_f.memalign_size) {
    const int n = g_c->memaligns.fetch_add(1) + 1;
    if (n >= g_f.memalign_from && n <= g_f.memalign_to) return ENOMEM;
  }
  return ::posix_memalign(out, alignment, size);
}

void* hook_calloc(size_t count, size_t size) {
  const int n = g_c->callocs.fetch_add(1) + 1;
  if (n == g_f.calloc_fail_at) return nullptr;
  return ::calloc(count, size);
}

void* hook_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  const int n = g_c->mmaps.fetch_add(1) + 1;
  if (n == g_f.mmap_fail_at) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* p = ::mmap(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED) g_c->mapped.fetch_add(1);
  return p;
}

int hook_munmap(void* addr, size_t len) {
  const int r = ::munmap(addr, len);
  if (r == 0) g_c->unmapped.fetch_add(1);
  return r;
}

int hook_madvise(void* addr, size_t len, int advice) {
  if (g_f.madvise_errno != 0) {
    errno = g_f.madvise_errno;
    return -1;
  }
  return ::madvise(addr, len, advice);
}

// Every thread id that a successful create returned while a plan is
// installed; each join of the library is checked against it.
constexpr int kMaxIds = 256;
pthread_t g_created[kMaxIds];
std::atomic<int> g_created_count{0};
std::atomic<int> g_joins{0};
std::atomic<int> g_joins_of_unknown{0};

void record_created(pthread_t t) {
  const int i = g_created_count.fetch_add(1);
  if (i < kMaxIds) g_created[i] = t;
}

// Counts the library's joins, and those of an id that no create returned
// (glibc answers ESRCH for a zero id, so such a join would otherwise go
// unnoticed).
int hook_join(pthread_t thread, void** value) {
  g_joins.fetch_add(1);
  bool known = false;
  const int n = std::min(g_created_count.load(), kMaxIds);
  for (int i = 0; i < n && !known; ++i) known = pthread_equal(g_created[i], thread);
  if (!known) g_joins_of_unknown.fetch_add(1);
  return ::pthread_join(thread, value);
}

struct Tramp {
  void* (*body)(void*);
  void* arg;
};

void* tramp(void* p) {
  const Tramp t = *static_cast<Tramp*>(p);
  delete static_cast<Tramp*>(p);
  void* r = t.body(t.arg);
  g_c->finished.fetch_add(1);
  return r;
}

// Counts the threads that start and the bodies that return, so a row can
// tell that every started thread was joined before the run returned.
int hook_create(pthread_t* th, const pthread_attr_t* attr, void* (*body)(void*),
                void* arg) {
  const int n = g_c->creates.fetch_add(1) + 1;
  if (n == g_f.create_fail_at) return EAGAIN;
  Tramp* t = new Tramp{body, arg};
  const int r = ::pthread_create(th, attr, tramp, t);
  if (r != 0) {
    delete t;
    return r;
  }
  record_created(*th);
  g_c->started.fetch_add(1);
  return 0;
}

int hook_fsync(int fd) {
  const int n = g_c->fsyncs.fetch_add(1) + 1;
  if (n == g_f.fsync_fail_at) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int hook_unlinkat(int dir_fd, const char* name, int flags) {
  g_c->unlinks.fetch_add(1);
  if (g_f.unlink_fails_off_host && !pthread_equal(pthread_self(), g_f.host)) {
    errno = EBUSY;
    return -1;
  }
  return ::unlinkat(dir_fd, name, flags);
}

int hook_close(int fd) {
  const int r = ::close(fd);
  if (g_f.close_reports_eio && r == 0) {
    errno = EIO;  // Linux has released the descriptor all the same
    return -1;
  }
  return r;
}

// Installs every hook with `f` as the plan; restores the real calls (and
// frees the counters) when it goes out of scope. Only while nothing runs.
struct Inject {
  explicit Inject(const Faults& f) {
    g_f = f;
    g_created_count = 0;
    g_joins = 0;
    g_joins_of_unknown = 0;
    g_c = new Counters();
    g_ks_sys.openat = hook_openat;
    g_ks_sys.write = hook_write;
    g_ks_sys.pread = hook_pread;
    g_ks_sys.pwrite = hook_pwrite;
    g_ks_sys.posix_memalign = hook_memalign;
    g_ks_sys.calloc = hook_calloc;
    g_ks_sys.mmap = hook_mmap;
    g_ks_sys.munmap = hook_munmap;
    g_ks_sys.madvise = hook_madvise;
    g_ks_sys.pthread_create = hook_create;
    g_ks_sys.fsync = hook_fsync;
    g_ks_sys.unlinkat = hook_unlinkat;
    g_ks_sys.close = hook_close;
    g_ks_sys.pthread_join = hook_join;
  }
  ~Inject() {
    ks_sys_reset();
    delete g_c;
    g_c = nullptr;
    g_f = Faults{};
  }
  Inject(const Inject&) = delete;
  Inject& operator=(const Inject&) = delete;
  Counters& c() { return *g_c; }
};

// A plan that injects nothing.
Faults none() {
  Faults f{};
  f.victim_fail_after = -1;
  f.others_fail_after = -1;
  return f;
}

// ---------------------------------------------------------------------------
// The driver, run to its end on the calling thread with a short duration
// and a small file, as a session would run it.

struct Outcome {
  int32_t state;
  std::string error;
  int32_t error_errno;
  int32_t test_index;
  double prep_pct;
  uint32_t done_mask;  // bit i: results[i].done
  double iops[KS_TESTS];
  double mbps[KS_TESTS];
  // The detail of each test: transfers, failed workers, earliest errno.
  uint64_t ops[KS_TESTS];
  int32_t worker_errors[KS_TESTS];
  int32_t worker_errno[KS_TESTS];
  bool file_left;
};

Outcome run_driver(const std::string& dir, uint64_t size, uint32_t mask,
                   uint32_t duration_ms = 1) {
  auto s = std::make_unique<bench_session>();
  snprintf(s->dir, sizeof s->dir, "%s", dir.c_str());
  compose_path(dir.c_str(), s->path, sizeof s->path);
  s->file_size = size;
  s->file_size_mb = static_cast<int32_t>(size / kMiB);
  s->test_mask = mask;
  ks_rows_from_mask(mask, s->rows, &s->row_count);
  s->duration_ms = duration_ms;
  s->test_index.store(-1);
  ks_test_file_init(&s->file, dir.c_str());
  bench_thread(s.get());
  ks_test_file_release(&s->file);
  Outcome o{};
  o.state = s->state.load();
  o.error = s->error;
  o.error_errno = s->error_errno.load();
  o.test_index = s->test_index.load();
  o.prep_pct = s->prep_pct.load();
  for (int i = 0; i < KS_TESTS; ++i) {
    if (s->results[i].done.load() != 0) o.done_mask |= 1u << i;
    o.iops[i] = s->results[i].iops.load();
    o.mbps[i] = s->results[i].mbps.load();
    o.ops[i] = s->details[i].ops.load();
    o.worker_errors[i] = s->details[i].worker_errors;
    o.worker_errno[i] = s->details[i].worker_errno;
  }
  o.file_left = kt::exists(s->path);
  return o;
}

std::string test_path(const kt::TempDir& d) { return d.file(KESTRUM_TEST_FILE_NAME); }

// ---------------------------------------------------------------------------
// The fill: every failure ends in state 5 with the fill's text, no test run
// and no file; the percent keeps the last chunk written.

struct FillCase {
  const char* what;
  Faults faults;
  double want_pct;
  int32_t want_fill;      // the fill's own result, -errno
  bool fill_leaves_file;  // the fill alone leaves it; the driver deletes it
};

Faults fill_write_fails(int chunk, int err) {
  Faults f = none();
  f.write_fail_at = chunk;
  f.write_errno = err;
  return f;
}

TEST(FillFaults, EveryFailureEndsTheRunWithTheFillTextAndNoFile) {
  Faults no_buffer = none();
  no_buffer.memalign_size = 4194304;
  no_buffer.memalign_from = 1;
  no_buffer.memalign_to = 1;
  Faults no_flush = none();
  no_flush.fsync_fail_at = 1;
  Faults no_create = none();
  no_create.open_rules[0] = {O_CREAT, 0, EACCES};
  no_create.open_rule_count = 1;
  const FillCase kCases[] = {
      {"write EIO on the first chunk", fill_write_fails(1, EIO), 0.0, -EIO, false},
      {"write ENOSPC in the middle (chunk 5 of 8)", fill_write_fails(5, ENOSPC), 50.0,
       -ENOSPC, false},
      {"write EIO on the last chunk", fill_write_fails(8, EIO), 87.5, -EIO, false},
      {"short write in the middle (chunk 3 of 8)", fill_write_fails(3, 0), 25.0, -EIO,
       false},
      {"fill buffer cannot be allocated", no_buffer, 0.0, -ENOMEM, true},
      {"fsync fails after the last chunk", no_flush, 100.0, -EIO, false},
      {"the file cannot be created", no_create, 0.0, -EACCES, false},
  };
  for (const FillCase& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    const int fds = kt::open_fd_count();
    Outcome o;
    {
      Inject inject(c.faults);
      o = run_driver(dir.path, 32 * kMiB, KESTRUM_ALL_TESTS);
      EXPECT_EQ(inject.c().creates.load(), 0) << "no worker may start";
    }
    EXPECT_EQ(o.state, KESTRUM_STATE_ERROR);
    EXPECT_EQ(o.error, kFillError);
    EXPECT_EQ(o.error_errno, -c.want_fill) << "the session keeps the fill's errno";
    EXPECT_EQ(o.test_index, -1);
    EXPECT_DOUBLE_EQ(o.prep_pct, c.want_pct);
    EXPECT_EQ(o.done_mask, 0u);
    EXPECT_FALSE(o.file_left);
    EXPECT_EQ(kt::open_fd_count(), fds);
    // The fill on its own: the file gone unless it could not even take its
    // buffer (then it stays, empty).
    {
      Inject inject(c.faults);
      kt::HeldFile held(dir.path);
      std::atomic<double> pct{0.0};
      EXPECT_EQ(ks_file_fill(&held.f, 32 * kMiB, nullptr, &pct), c.want_fill);
      EXPECT_DOUBLE_EQ(pct.load(), c.want_pct);
      EXPECT_EQ(held.f.held_fd >= 0, c.fill_leaves_file) << "held while it stays";
    }
    EXPECT_EQ(kt::exists(test_path(dir)), c.fill_leaves_file);
    if (c.fill_leaves_file) {
      EXPECT_EQ(kt::file_size(test_path(dir)), 0);
    }
    EXPECT_EQ(kt::open_fd_count(), fds);
  }
}

// ---------------------------------------------------------------------------
// The tests: allocation, thread start and transfer failures inside a test,
// and open failures before it.

struct RunCase {
  const char* what;
  uint32_t mask;
  Faults faults;
  int32_t want_state;
  const char* want_error;  // "" for none
  uint32_t want_done;      // rows measured
  int32_t want_index;
  int32_t want_errno;      // kept by the session; 0 for none
};

Faults transfers_fail(int victim_after, int others_after, int err) {
  Faults f = none();
  f.victim_fail_after = victim_after;
  f.others_fail_after = others_after;
  f.transfer_errno = err;
  return f;
}

Faults memalign_fails(size_t size, int from, int to) {
  Faults f = none();
  f.memalign_size = size;
  f.memalign_from = from;
  f.memalign_to = to;
  return f;
}

Faults calloc_fails(int n) {
  Faults f = none();
  f.calloc_fail_at = n;
  return f;
}

Faults mmap_fails(int n) {
  Faults f = none();
  f.mmap_fail_at = n;
  return f;
}

Faults madvise_fails(int err) {
  Faults f = none();
  f.madvise_errno = err;
  return f;
}

Faults create_fails(int n) {
  Faults f = none();
  f.create_fail_at = n;
  return f;
}

Faults open_fails(OpenRule a, OpenRule b = {0, 0, 0}) {
  Faults f = none();
  f.open_rules[0] = a;
  f.open_rules[1] = b;
  f.open_rule_count = b.err != 0 ? 2 : 1;
  return f;
}

constexpr int kAnyWrite = O_WRONLY;
constexpr int kTestOpen = O_CREAT;  // as must_not_have: not the fill's open

TEST(RunFaults, EachFailureGivesItsStateTextAndMeasuredRows) {
  const RunCase kCases[] = {
      // Transfers.
      {"every pwrite fails with EIO on its first transfer", 0x02,
       transfers_fail(0, 0, EIO), KESTRUM_STATE_ERROR,
       "I/O error during SEQ1M Q8T1 Write", 0, 1, EIO},
      {"every pwrite fails with ENOSPC on its first transfer", 0x20,
       transfers_fail(0, 0, ENOSPC), KESTRUM_STATE_ERROR,
       "I/O error during RND4K Q32T1 Write", 0, 5, ENOSPC},
      {"every pread fails with EIO on its first transfer", 0x10,
       transfers_fail(0, 0, EIO), KESTRUM_STATE_ERROR,
       "I/O error during RND4K Q32T1 Read", 0, 4, EIO},
      {"every pread is short", 0x04, transfers_fail(0, 0, 0), KESTRUM_STATE_ERROR,
       "I/O error during SEQ1M Q1T1 Read", 0, 2, EIO},
      {"one worker of 32 fails on its third pwrite", 0x20,
       transfers_fail(2, -1, EIO), KESTRUM_STATE_DONE, "", 0x20, 5, 0},
      {"one worker of 8 fails on its first pread", 0x01,
       transfers_fail(0, -1, EIO), KESTRUM_STATE_DONE, "", 0x01, 0, 0},
      {"seven workers of 8 fail on their first pread, one goes on", 0x01,
       transfers_fail(-1, 0, EIO), KESTRUM_STATE_DONE, "", 0x01, 0, 0},
      {"every worker fails, one after five transfers", 0x10, transfers_fail(5, 0, EIO),
       KESTRUM_STATE_ERROR, "I/O error during RND4K Q32T1 Read", 0, 4, EIO},
      {"the read passes, every write fails", 0x03,
       [] {
         Faults f = transfers_fail(0, 0, EIO);
         f.writes_only = true;
         return f;
       }(),
       KESTRUM_STATE_ERROR, "I/O error during SEQ1M Q8T1 Write", 0x01, 1, EIO},
      // Allocations inside the run.
      {"the worker table cannot be allocated (8 workers)", 0x01,
       memalign_fails(8 * KS_WORKER_RECORD_SIZE, 1, 1), KESTRUM_STATE_ERROR,
       "I/O error during SEQ1M Q8T1 Read", 0, 0, ENOMEM},
      {"the thread ids cannot be allocated", 0x40, calloc_fails(2), KESTRUM_STATE_ERROR,
       "I/O error during RND4K Q1T1 Read", 0, 6, ENOMEM},
      {"the arena of eight 1 MiB buffers cannot be mapped", 0x02, mmap_fails(1),
       KESTRUM_STATE_ERROR, "I/O error during SEQ1M Q8T1 Write", 0, 1, ENOMEM},
      {"the second test's arena cannot be mapped", 0x0C, mmap_fails(2),
       KESTRUM_STATE_ERROR, "I/O error during SEQ1M Q1T1 Write", 0x04, 3, ENOMEM},
      {"the only worker's 4 KiB arena cannot be mapped", 0x80, mmap_fails(1),
       KESTRUM_STATE_ERROR, "I/O error during RND4K Q1T1 Write", 0, 7, ENOMEM},
      {"huge pages refused: the tests run on ordinary pages", 0x0F, madvise_fails(EINVAL),
       KESTRUM_STATE_DONE, "", 0x0F, 3, 0},
      {"worker 4 of 8 cannot be started", 0x01, create_fails(4), KESTRUM_STATE_ERROR,
       "I/O error during SEQ1M Q8T1 Read", 0, 0, EAGAIN},
      {"the second test's first worker cannot be started", 0x0C, create_fails(2),
       KESTRUM_STATE_ERROR, "I/O error during SEQ1M Q1T1 Write", 0x04, 3, EAGAIN},
      // Opens.
      {"the file handle cannot be allocated", 0x01, calloc_fails(1),
       KESTRUM_STATE_ERROR, "open failed for SEQ1M Q8T1 Read (os error 0)", 0, 0, ENOMEM},
      {"direct open refused with EINVAL: buffered fallback", 0x0C,
       open_fails({O_DIRECT, 0, EINVAL}), KESTRUM_STATE_DONE, "", 0x0C, 3, 0},
      {"EINVAL, then the buffered retry fails with EACCES", 0x40,
       open_fails({O_DIRECT, 0, EINVAL}, {0, O_DIRECT | kTestOpen, EACCES}),
       KESTRUM_STATE_ERROR, "open failed for RND4K Q1T1 Read (os error 13)", 0, 6, EACCES},
      {"direct open fails with EACCES", 0x01, open_fails({O_DIRECT, 0, EACCES}),
       KESTRUM_STATE_ERROR, "open failed for SEQ1M Q8T1 Read (os error 13)", 0, 0, EACCES},
      {"direct open fails with EMFILE", 0x10, open_fails({O_DIRECT, 0, EMFILE}),
       KESTRUM_STATE_ERROR, "open failed for RND4K Q32T1 Read (os error 24)", 0, 4, EMFILE},
      {"direct open fails with ENOENT", 0x80, open_fails({O_DIRECT, 0, ENOENT}),
       KESTRUM_STATE_ERROR, "open failed for RND4K Q1T1 Write (os error 2)", 0, 7, ENOENT},
      {"the write test's open fails with EROFS after the read", 0x0C,
       open_fails({kAnyWrite, kTestOpen, EROFS}), KESTRUM_STATE_ERROR,
       "open failed for SEQ1M Q1T1 Write (os error 30)", 0x04, 3, EROFS},
      {"the open fails with ENOMEM", 0x20, open_fails({O_DIRECT, 0, ENOMEM}),
       KESTRUM_STATE_ERROR, "open failed for RND4K Q32T1 Write (os error 12)", 0, 5, ENOMEM},
  };
  for (const RunCase& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    const int fds = kt::open_fd_count();
    const int threads = kt::baseline_threads();
    Outcome o;
    int started = 0;
    int finished = 0;
    int mapped = 0;
    int unmapped = 0;
    {
      Inject inject(c.faults);
      o = run_driver(dir.path, 8 * kMiB, c.mask);
      started = inject.c().started.load();
      finished = inject.c().finished.load();
      mapped = inject.c().mapped.load();
      unmapped = inject.c().unmapped.load();
    }
    EXPECT_EQ(o.state, c.want_state);
    EXPECT_EQ(o.error, c.want_error);
    EXPECT_EQ(o.error_errno, c.want_errno);
    EXPECT_EQ(o.done_mask, c.want_done);
    EXPECT_EQ(o.test_index, c.want_index);
    EXPECT_DOUBLE_EQ(o.prep_pct, 100.0);
    EXPECT_EQ(started, finished) << "every started worker ended before the run";
    EXPECT_EQ(unmapped, mapped) << "every buffer arena released";
    EXPECT_FALSE(o.file_left);
    EXPECT_EQ(kt::open_fd_count(), fds);
    EXPECT_EQ(kt::settled_threads(threads), threads);
  }
}

// A test is measured only while some worker still works. When every worker
// failed, the test fails with the errno of the earliest failure, even when
// transfers completed; when only some failed, it is measured with every
// completed transfer, the failed workers' included. Either way the detail
// counts the transfers and the failed workers.
TEST(RunFaults, TestFailsWhenEveryWorkerFailedAndCountsFailuresOtherwise) {
  struct Case {
    const char* what;
    uint32_t mask;
    Faults faults;
    int32_t want_state;
    int32_t want_errno;     // of the session
    int32_t want_failed;    // workers
    int32_t worker_errno;
  };
  const Case kCases[] = {
      {"all 32 fail, one after five transfers", 0x10, transfers_fail(5, 0, EIO),
       KESTRUM_STATE_ERROR, EIO, 32, EIO},
      {"all 8 read short after three transfers each", 0x01, transfers_fail(3, 3, 0),
       KESTRUM_STATE_ERROR, EIO, 8, EIO},
      {"all 32 writes fail at once with ENOSPC", 0x20, transfers_fail(0, 0, ENOSPC),
       KESTRUM_STATE_ERROR, ENOSPC, 32, ENOSPC},
      {"31 of 32 fail after two transfers, one never", 0x10, transfers_fail(-1, 2, EIO),
       KESTRUM_STATE_DONE, 0, 31, EIO},
      {"one of 8 fails with ENOSPC on its first write", 0x02, transfers_fail(0, -1, ENOSPC),
       KESTRUM_STATE_DONE, 0, 1, ENOSPC},
      {"none fails", 0x40, none(), KESTRUM_STATE_DONE, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    Inject inject(c.faults);
    const double t0 = ks_now_ms();
    const Outcome o = run_driver(dir.path, 8 * kMiB, c.mask, 300);
    const double wall_s = (ks_now_ms() - t0) / 1000.0;
    const int t = std::countr_zero(c.mask);
    EXPECT_EQ(o.state, c.want_state) << o.error;
    EXPECT_EQ(o.error_errno, c.want_errno);
    EXPECT_EQ(o.worker_errors[t], c.want_failed);
    EXPECT_EQ(o.worker_errno[t], c.worker_errno);
    EXPECT_EQ(o.ops[t], static_cast<uint64_t>(inject.c().ok_transfers.load()));
    if (c.want_state == KESTRUM_STATE_ERROR) {
      EXPECT_EQ(o.done_mask, 0u);
      EXPECT_EQ(o.iops[t], 0.0);
      continue;
    }
    // iops = ops / elapsed, where the elapsed time lies between the test's
    // duration and the whole run.
    ASSERT_GT(o.ops[t], 0u);
    const double ops = static_cast<double>(o.ops[t]);
    EXPECT_GE(o.iops[t], ops / wall_s);
    EXPECT_LE(o.iops[t], ops / 0.3);
  }
}

// The fallback keeps every other flag of the refused direct open.
TEST(RunFaults, BufferedFallbackRetriesOnceWithTheSameFlagsWithoutDirect) {
  kt::TempDir dir;
  Inject inject(open_fails({O_DIRECT, 0, EINVAL}));
  const Outcome o = run_driver(dir.path, 8 * kMiB, 0x0C);
  ASSERT_EQ(o.state, KESTRUM_STATE_DONE) << o.error;
  const Counters& c = inject.c();
  ASSERT_EQ(c.opens.load(), 5);  // the fill, then two per test
  EXPECT_NE(c.open_flags[0] & O_CREAT, 0);
  for (int t = 0; t < 2; ++t) {
    const int direct = c.open_flags[1 + 2 * t];
    const int plain = c.open_flags[2 + 2 * t];
    EXPECT_NE(direct & O_DIRECT, 0);
    EXPECT_EQ(plain, direct & ~O_DIRECT);
    EXPECT_EQ(plain & O_ACCMODE, t == 0 ? O_RDONLY : O_WRONLY);
    EXPECT_NE(plain & O_NOFOLLOW, 0);
    EXPECT_NE(plain & O_CLOEXEC, 0);
    EXPECT_NE(plain & O_NONBLOCK, 0);
    EXPECT_EQ(plain & (O_CREAT | O_TRUNC), 0);
  }
}

// Any error but EINVAL is final: one open, and the system's number.
TEST(RunFaults, OtherOpenErrorsAreNotRetried) {
  const int kErrors[] = {EACCES, ENOENT, EMFILE, ENFILE, EPERM, ELOOP, EIO, EROFS};
  for (int err : kErrors) {
    SCOPED_TRACE(err);
    kt::TempDir dir;
    kt::HeldFile held(dir.path);
    ASSERT_EQ(ks_file_fill(&held.f, 8 * kMiB, nullptr, nullptr), 0);
    Inject inject(open_fails({O_DIRECT, 0, err}));
    int32_t os_error = -7;
    EXPECT_EQ(ks_file_open(&held.f, 0, 1, &os_error), nullptr);
    EXPECT_EQ(os_error, err);
    EXPECT_EQ(inject.c().opens.load(), 1);
  }
}

// ---------------------------------------------------------------------------
// Worker k of n cannot be started: the run joins exactly the k that did
// start (never a thread id that was not filled in), releases everything
// and fails at once instead of measuring with fewer workers.

TEST(RunFaults, WorkerThatCannotStartStopsTheRunAfterJoiningTheStartedOnes) {
  struct Case {
    int32_t threads;
    int started_before_failure;
  };
  const Case kCases[] = {{1, 0}, {8, 0}, {8, 1}, {8, 4}, {8, 7},
                         {32, 31}, {64, 0}, {64, 33}, {64, 63}};
  kt::TempDir dir;
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 8 * kMiB, nullptr, nullptr), 0);
  for (const Case& c : kCases) {
    for (int32_t is_read : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "worker " << c.started_before_failure
                                      << " of " << c.threads << " read " << is_read);
      const int threads = kt::baseline_threads();
      ks_file* f = ks_file_open(&held.f, is_read == 0, 1, nullptr);
      ASSERT_NE(f, nullptr);
      const test_spec spec = {is_read, 1, 4096, c.threads, 1000};
      test_result result;
      std::atomic<double> live{-1.0};
      int32_t r;
      int started;
      int finished;
      {
        Inject inject(create_fails(c.started_before_failure + 1));
        r = ks_run_test(f, 8 * kMiB, &spec, nullptr, &live, &result);
        started = inject.c().started.load();
        finished = inject.c().finished.load();
        EXPECT_EQ(inject.c().creates.load(), c.started_before_failure + 1)
            << "no start is attempted after the failure";
        EXPECT_EQ(g_joins.load(), c.started_before_failure);
        EXPECT_EQ(g_joins_of_unknown.load(), 0) << "joined a worker that never started";
      }
      ks_file_close(f);
      EXPECT_EQ(r, -EAGAIN) << "the error of the failed start";
      EXPECT_EQ(started, c.started_before_failure);
      EXPECT_EQ(finished, c.started_before_failure);
      EXPECT_EQ(kt::settled_threads(threads), threads);
      EXPECT_EQ(result.done.load(), 0);
      EXPECT_EQ(result.mbps.load(), 0.0);
      EXPECT_EQ(live.load(), -1.0) << "no sampling pass ran: the run stopped at once";
    }
  }
}

// ---------------------------------------------------------------------------
// Faults at the API: the driver thread, and deletions that fail.

struct StartCase {
  const char* what;
  Faults faults;
};

TEST(StartFaults, DriverThatCannotStartGivesMinus3AndLeavesTheSlotFree) {
  const StartCase kCases[] = {
      {"pthread_create fails", create_fails(1)},
      {"the thread handle cannot be allocated", calloc_fails(1)},
  };
  for (const StartCase& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    const int threads = kt::baseline_threads();
    {
      Inject inject(c.faults);
      EXPECT_EQ(kestrum_start(dir.path.c_str(), 64, 1, 1000), KESTRUM_E_THREAD);
      EXPECT_EQ(inject.c().opens.load(), 0) << "nothing touched the directory";
    }
    EXPECT_FALSE(kt::exists(test_path(dir)));
    EXPECT_EQ(kt::settled_threads(threads), threads);
    for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) {
      EXPECT_EQ(kestrum_status(id), -1) << id;
    }
    // The slot and the directory are free: the next start takes slot 0.
    const int32_t id = kestrum_start(dir.path.c_str(), 64, 1, 1000);
    EXPECT_EQ(id, 0);
    kestrum_free(id);
    EXPECT_FALSE(kt::exists(test_path(dir)));
  }
}

// Every deletion on the driver's thread is refused (the fill's clean-up and
// the driver's own); free's deletion is the one that removes the file.
TEST(StartFaults, FreeRemovesTheFileWhenTheDriversDeletionFailed) {
  kt::TempDir dir;
  Faults f = none();
  f.unlink_fails_off_host = true;
  f.host = pthread_self();
  Inject inject(f);
  const int32_t id = kestrum_start(dir.path.c_str(), 64, 1, 1000);
  ASSERT_GE(id, 0);
  kestrum_cancel(id);
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_CANCELLED);
  const int by_driver = inject.c().unlinks.load();
  EXPECT_GE(by_driver, 1);
  EXPECT_TRUE(kt::exists(test_path(dir)));
  kestrum_free(id);
  EXPECT_EQ(inject.c().unlinks.load(), by_driver + 1);
  EXPECT_FALSE(kt::exists(test_path(dir)));
}

// An injected failure reaches the host as the result report's error text.
TEST(StartFaults, InjectedIoErrorReachesTheResultReport) {
  kt::TempDir dir;
  Inject inject(transfers_fail(0, 0, EIO));
  const int32_t id = kestrum_start(dir.path.c_str(), 64, 0x41, 1000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  EXPECT_STREQ(kestrum_result(id),
               "{\"state\":5,\"error\":\"I/O error during SEQ1M Q8T1 Read\"}");
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(test_path(dir)));
}

// close reporting EIO is not examined; Linux has released the descriptor,
// so the run completes and nothing leaks.
TEST(StartFaults, CloseReportingAnErrorChangesNothing) {
  kt::TempDir dir;
  const int fds = kt::open_fd_count();
  Faults f = none();
  f.close_reports_eio = true;
  Inject inject(f);
  const Outcome o = run_driver(dir.path, 8 * kMiB, 0x41);
  EXPECT_EQ(o.state, KESTRUM_STATE_DONE) << o.error;
  EXPECT_EQ(o.done_mask, 0x41u);
  EXPECT_EQ(kt::open_fd_count(), fds);
}

// ---------------------------------------------------------------------------
// The clock: the only check is the cancel flag when time does not advance.

int frozen_clock(clockid_t, struct timespec* ts) {
  ts->tv_sec = 100;
  ts->tv_nsec = 0;
  return 0;
}

TEST(ClockFaults, FrozenClockStillEndsOnCancelAndGuardsTheDivision) {
  kt::TempDir dir;
  kt::HeldFile held(dir.path);
  ASSERT_EQ(ks_file_fill(&held.f, 8 * kMiB, nullptr, nullptr), 0);
  ks_file* f = ks_file_open(&held.f, 0, 1, nullptr);
  ASSERT_NE(f, nullptr);
  kt::SysGuard guard;
  g_ks_sys.clock_gettime = frozen_clock;
  test_result result;
  std::atomic<double> live{0.0};
  // No deadline is ever reached: cancellation ends the test at a pass.
  {
    std::atomic<int32_t> cancel{0};
    const test_spec spec = {1, 1, 4096, 4, 1000};
    pthread_t canceller;
    ASSERT_EQ(pthread_create(
                  &canceller, nullptr,
                  [](void* p) -> void* {
                    usleep(300000);
                    static_cast<std::atomic<int32_t>*>(p)->store(1);
                    return nullptr;
                  },
                  &cancel),
              0);
    EXPECT_EQ(ks_run_test(f, 8 * kMiB, &spec, &cancel, &live, &result), KS_CANCELLED);
    pthread_join(canceller, nullptr);
    EXPECT_EQ(live.load(), 0.0) << "no time passed between two samples";
  }
  // A zero duration ends at once; zero elapsed time is taken as 1 ms.
  {
    const test_spec spec = {1, 1, 4096, 1, 0};
    EXPECT_EQ(ks_run_test(f, 8 * kMiB, &spec, nullptr, &live, &result), 0);
    EXPECT_EQ(result.done.load(), 1);
    EXPECT_EQ(result.lat_us.load(), 0.0);
    EXPECT_NEAR(result.iops.load(), std::round(result.iops.load() / 1000.0) * 1000.0,
                1e-6)
        << "operations divided by 0.001 s";
  }
  ks_file_close(f);
}

// ---------------------------------------------------------------------------
// Real file systems failing at a chosen moment: a read-only bind mount, a
// mount made read-only during the run, and the directory removed while the
// session runs. The hooks only pick the moment; the failures are the
// kernel's.

bool bind_mount(const std::string& from, const std::string& to, bool read_only) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  if (!read_only) return true;
  return mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
               nullptr) == 0;
}

bool remount_read_only(const std::string& at) {
  return mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
               nullptr) == 0;
}

TEST(RealFaults, ReadOnlyBindMountFailsTheFillAndLeavesNothing) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir source;
  kt::TempDir target;
  ASSERT_TRUE(bind_mount(source.path, target.path, true));
  const int32_t id = kestrum_start(target.path.c_str(), 64, KESTRUM_ALL_TESTS, 1000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_ERROR);
  EXPECT_STREQ(kestrum_result(id), "{\"state\":5,\"error\":\"failed to create test "
                                   "file (disk full or access denied)\"}");
  EXPECT_EQ(g_sessions[id].error_errno.load(), EROFS) << "the kernel's cause is kept";
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(source.file(KESTRUM_TEST_FILE_NAME)));
  umount2(target.path.c_str(), MNT_DETACH);
}

std::string g_moment_dir;  // the directory a moment acts on

// The file system turns read-only after the fill, before the write test
// opens the file: the open fails with the kernel's EROFS. The read-only
// directory also refuses the deletion, so the file can only go once the
// mount is writable again; the library has no way around that.
TEST(RealFaults, MountTurnedReadOnlyBeforeTheWriteTestFailsItsOpen) {
  KT_REQUIRE_MOUNTS();
  kt::TempDir source;
  kt::TempDir target;
  ASSERT_TRUE(bind_mount(source.path, target.path, false));
  g_moment_dir = target.path;
  Faults f = none();
  f.moment = [](Call call, int, int flags) {
    if (call == Call::kOpen && (flags & O_ACCMODE) == O_WRONLY &&
        (flags & O_CREAT) == 0) {
      remount_read_only(g_moment_dir);
    }
  };
  Outcome o;
  {
    Inject inject(f);
    o = run_driver(target.path, 8 * kMiB, 0x0C);
  }
  EXPECT_EQ(o.state, KESTRUM_STATE_ERROR);
  EXPECT_EQ(o.error, "open failed for SEQ1M Q1T1 Write (os error 30)");
  EXPECT_EQ(o.error_errno, EROFS);
  EXPECT_EQ(o.done_mask, 0x04u);
  EXPECT_TRUE(kt::exists(source.file(KESTRUM_TEST_FILE_NAME)))
      << "a read-only directory refuses the deletion";
  umount2(target.path.c_str(), MNT_DETACH);
}

// Runs `body` while a watchdog waits for it; if it has not returned after
// 10 s, the watchdog calls `unblock` until it does, so that a blocked call
// fails the test instead of hanging it. Returns true when it had to.
bool needed_unblocking(void (*body)(), void (*unblock)()) {
  static std::atomic<int> finished;
  static std::atomic<int> unblocked;
  static void (*s_unblock)();
  finished = 0;
  unblocked = 0;
  s_unblock = unblock;
  pthread_t watchdog;
  pthread_create(
      &watchdog, nullptr,
      [](void*) -> void* {
        const double t0 = ks_now_ms();
        while (finished.load() == 0) {
          if (ks_now_ms() - t0 > 10000) {
            unblocked = 1;
            s_unblock();
          }
          usleep(10000);
        }
        return nullptr;
      },
      nullptr);
  body();
  finished = 1;
  pthread_join(watchdog, nullptr);
  return unblocked.load() != 0;
}

std::string g_fifo;

// A FIFO at the test path, planted before the run or swapped in before a
// test's open. Opening a FIFO waits for the other end: the driver, and with
// it kestrum_free and the unload, would never return. The run must end on
// its own with an error instead. A planted FIFO is not the library's and
// stays.
TEST(RealFaults, FifoAtTheTestPathEndsTheRunInsteadOfBlockingIt) {
  kt::TempDir dir;
  g_fifo = test_path(dir);
  ASSERT_EQ(mkfifo(g_fifo.c_str(), 0644), 0);
  static int32_t s_id;
  s_id = kestrum_start(dir.path.c_str(), 64, 1, 1000);
  ASSERT_GE(s_id, 0);
  const bool blocked = needed_unblocking(
      [] {
        kt::wait_for_state(s_id, KESTRUM_STATE_DONE);
      },
      [] {  // the missing reader: take everything the fill writes
        const int fd = open(g_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        static char sink[65536];
        while (fd >= 0 && read(fd, sink, sizeof sink) != 0) usleep(100);
        if (fd >= 0) close(fd);
      });
  EXPECT_FALSE(blocked) << "the fill's open waited for a reader";
  EXPECT_EQ(kestrum_status(s_id), KESTRUM_STATE_ERROR);
  kestrum_free(s_id);
  struct stat st;
  EXPECT_TRUE(lstat(g_fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  ASSERT_EQ(unlink(g_fifo.c_str()), 0);

  // Swapped in after the fill, before the read test opens the file.
  Faults f = none();
  f.moment = [](Call call, int, int flags) {
    if (call == Call::kOpen && (flags & O_CREAT) == 0) {
      unlink(g_fifo.c_str());
      mkfifo(g_fifo.c_str(), 0644);
    }
  };
  static Outcome s_o;
  {
    Inject inject(f);
    const bool blocked_open = needed_unblocking(
        [] { s_o = run_driver(g_fifo.substr(0, g_fifo.rfind('/')), 8 * kMiB, 0x01); },
        [] {  // the missing writer
          const int fd = open(g_fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        });
    EXPECT_FALSE(blocked_open) << "the test's open waited for a writer";
  }
  // Not the file the fill made: refused before any transfer, and not ours
  // to delete.
  EXPECT_EQ(s_o.state, KESTRUM_STATE_ERROR);
  EXPECT_EQ(s_o.error, "test file replaced during the run");
  EXPECT_EQ(s_o.error_errno, ESTALE);
  EXPECT_TRUE(s_o.file_left);
  EXPECT_TRUE(lstat(g_fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  unlink(g_fifo.c_str());
}

// ---------------------------------------------------------------------------
// Several host threads: a free that waits for its driver must not hold up
// the other threads' starts and frees. A gate holds the first session's
// transfers, so its free stays blocked for as long as the test wants.

std::atomic<int> g_gate_closed{0};
std::atomic<int> g_held{0};

TEST(HostThreads, StartAndFreeDoNotWaitForAnotherThreadsFree) {
  kt::TempDir dir_a;
  kt::TempDir dir_b;
  kt::TempDir dir_c;
  g_gate_closed = 1;
  g_held = 0;
  Faults f = none();
  f.moment = [](Call call, int, int) {
    if (call != Call::kTransfer || g_gate_closed.load() == 0) return;
    g_held.fetch_add(1);
    while (g_gate_closed.load() != 0) usleep(1000);
  };
  Inject inject(f);
  // Session C has ended (cancelled) and only waits for its free.
  const int32_t c = kestrum_start(dir_c.path.c_str(), 64, 1, 1000);
  ASSERT_GE(c, 0);
  kestrum_cancel(c);
  kt::wait_for_state(c, KESTRUM_STATE_DONE);
  // Session A is held inside a transfer.
  static int32_t s_a;
  s_a = kestrum_start(dir_a.path.c_str(), 64, 1, 1000);
  ASSERT_GE(s_a, 0);
  while (g_held.load() == 0) usleep(1000);
  pthread_t freer;
  ASSERT_EQ(pthread_create(
                &freer, nullptr,
                [](void*) -> void* {
                  kestrum_free(s_a);
                  return nullptr;
                },
                nullptr),
            0);
  while (g_sessions[s_a].cancel.load() == 0) usleep(1000);
  usleep(20000);  // let the free reach its join
  static const char* s_dir_b;
  static int32_t s_b;
  static int32_t s_c;
  s_dir_b = dir_b.path.c_str();
  s_c = c;
  const bool waited = needed_unblocking(
      [] {
        s_b = kestrum_start(s_dir_b, 64, 1, 1000);
        kestrum_free(s_c);
      },
      [] { g_gate_closed = 0; });
  EXPECT_FALSE(waited) << "another thread's free held up this start and free";
  EXPECT_GE(s_b, 0);
  EXPECT_NE(s_b, s_a) << "the slot being freed is still taken";
  EXPECT_EQ(kestrum_status(s_c), -1);
  g_gate_closed = 0;
  pthread_join(freer, nullptr);
  kestrum_free(s_b);
  EXPECT_EQ(kestrum_status(s_a), -1);
  EXPECT_FALSE(kt::exists(test_path(dir_a)));
  EXPECT_FALSE(kt::exists(test_path(dir_b)));
  EXPECT_FALSE(kt::exists(test_path(dir_c)));
}

// A host that forks while a session runs, and whose child ends with exit():
// the library's unload runs in the child too, where the parent's session
// is only a copy of the table. It must leave the parent's test file and
// session alone.
int g_forked_child = 0;

}  // namespace

// LeakSanitizer's check at exit cannot work in a child forked from a
// multi-threaded process (the parent's threads are missing, and stopping
// the world can hang); the child turns it off.
extern "C" int __lsan_is_turned_off() { return g_forked_child; }

namespace {

TEST(HostThreads, ForkedChildThatExitsLeavesTheParentsSessionAlone) {
  kt::TempDir dir;
  const int32_t id = kestrum_start(dir.path.c_str(), 64, 0x03, 1000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_RUNNING);
  ASSERT_EQ(kestrum_status(id), KESTRUM_STATE_RUNNING);
  const pid_t child = fork();
  if (child == 0) {
    g_forked_child = 1;
    exit(0);  // an ordinary exit: unload handlers run
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_RUNNING) << "the first test still runs";
  EXPECT_TRUE(kt::exists(test_path(dir))) << "the child deleted the parent's file";
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  EXPECT_EQ(kestrum_status(id), KESTRUM_STATE_DONE) << kestrum_result(id);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(test_path(dir)));
}

// A host under a file-size limit (RLIMIT_FSIZE, `ulimit -f`) below the
// test file's size, set before the run or lowered while a write test runs.
// The write past it raises SIGXFSZ, whose default action ends the host;
// the library's threads block it, so the write fails with EFBIG and the run
// ends cleanly, its file deleted. Each row runs in a child process, whose
// limit and fate are its own.
struct FsizeOutcome {
  int32_t state;
  int32_t error_errno;
  int32_t file_left;
  char error[256];
};

// Lowers the file-size limit to g_lowered_limit just before the test's 64th
// write, so the limit certainly changes while the write test runs (a fixed
// sleep after the state turned RUNNING can outlast a loaded test).
rlim_t g_lowered_limit = 0;
std::atomic<int> g_writes_before_limit{0};

ssize_t limit_lowering_pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (g_writes_before_limit.fetch_add(1) == 64) {
    const struct rlimit limit = {g_lowered_limit, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  return ::pwrite(fd, buf, n, off);
}

TEST(RealFaults, WriteBeyondTheFileSizeLimitFailsTheRunInsteadOfKillingTheHost) {
  struct Case {
    const char* what;
    uint32_t mask;
    rlim_t limit;
    bool lowered_during_test;
  };
  const Case kCases[] = {
      {"limit at a fill chunk's end (16 MiB)", KESTRUM_SEQ1M_Q8T1_READ, 16 * kMiB, false},
      {"limit inside a fill chunk (10 MiB)", KESTRUM_SEQ1M_Q8T1_READ, 10 * kMiB, false},
      {"limit lowered to 16 MiB during a write test", KESTRUM_RND4K_Q32T1_WRITE, 16 * kMiB,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir dir;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
      g_forked_child = 1;
      close(out[0]);
      const struct rlimit limit = {c.limit, RLIM_INFINITY};
      if (!c.lowered_during_test) setrlimit(RLIMIT_FSIZE, &limit);
      g_lowered_limit = c.limit;
      if (c.lowered_during_test) g_ks_sys.pwrite = limit_lowering_pwrite;
      const int32_t id = kestrum_start(dir.path.c_str(), 64, c.mask, 1000);
      kt::wait_for_state(id, KESTRUM_STATE_DONE);
      kestrum_free(id);
      FsizeOutcome o{};
      o.state = g_sessions[id].state.load();
      o.error_errno = g_sessions[id].error_errno.load();
      o.file_left = kt::exists(test_path(dir)) ? 1 : 0;
      snprintf(o.error, sizeof o.error, "%s", g_sessions[id].error);
      _exit(write(out[1], &o, sizeof o) == sizeof o ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    close(out[1]);
    FsizeOutcome o{};
    const ssize_t got = read(out[0], &o, sizeof o);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the host died of signal " << WTERMSIG(status);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof o));
    EXPECT_EQ(o.state, KESTRUM_STATE_ERROR);
    EXPECT_EQ(o.error_errno, EFBIG);
    EXPECT_STREQ(o.error, c.lowered_during_test ? "I/O error during RND4K Q32T1 Write"
                                                : kFillError);
    EXPECT_EQ(o.file_left, 0);
  }
}

void remove_dir(const std::string& dir) {
  unlink((dir + "/" + KESTRUM_TEST_FILE_NAME).c_str());
  rmdir(dir.c_str());
}

struct RemovedCase {
  const char* what;
  Call when;
  int at;  // call number
  uint32_t mask;
  int32_t want_state;
  const char* want_error;
  uint32_t want_done;
};

TEST(RealFaults, DirectoryRemovedWhileTheSessionRuns) {
  const RemovedCase kCases[] = {
      {"during the fill", Call::kWrite, 2, 0x03, KESTRUM_STATE_ERROR,
       "open failed for SEQ1M Q8T1 Read (os error 2)", 0},
      {"during the first of two tests", Call::kTransfer, 1, 0x30, KESTRUM_STATE_ERROR,
       "open failed for RND4K Q32T1 Write (os error 2)", 0x10},
      {"during the last test", Call::kTransfer, 1, 0x80, KESTRUM_STATE_DONE, "", 0x80},
  };
  for (const RemovedCase& c : kCases) {
    SCOPED_TRACE(c.what);
    kt::TempDir parent;
    const std::string dir = parent.path + "/victim";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    g_moment_dir = dir;
    static Call s_when;
    static int s_at;
    static std::atomic<int> s_done;
    s_when = c.when;
    s_at = c.at;
    s_done = 0;
    Faults f = none();
    f.moment = [](Call call, int n, int) {
      if (call == s_when && n == s_at && s_done.exchange(1) == 0) {
        remove_dir(g_moment_dir);
      }
    };
    const int fds = kt::open_fd_count();
    Outcome o;
    {
      Inject inject(f);
      o = run_driver(dir, 8 * kMiB, c.mask);
    }
    EXPECT_EQ(s_done.load(), 1);
    EXPECT_FALSE(kt::exists(dir));
    EXPECT_EQ(o.state, c.want_state);
    EXPECT_EQ(o.error, c.want_error);
    EXPECT_EQ(o.done_mask, c.want_done);
    EXPECT_EQ(kt::open_fd_count(), fds);
  }
}

// The same through the interface, with the directory removed at whatever
// moment the host happens to act: the run ends, free returns, nothing leaks.
TEST(RealFaults, DirectoryRemovedUnderARunningSessionAtTheInterface) {
  kt::TempDir parent;
  const std::string dir = parent.path + "/victim";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const int fds = kt::open_fd_count();
  const int threads = kt::baseline_threads();
  const int32_t id = kestrum_start(dir.c_str(), 64, 0x03, 1000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_RUNNING);
  remove_dir(dir);
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  const int32_t state = kestrum_status(id);
  EXPECT_TRUE(state == KESTRUM_STATE_ERROR || state == KESTRUM_STATE_DONE) << state;
  if (state == KESTRUM_STATE_ERROR) {
    EXPECT_NE(strstr(kestrum_result(id), "(os error 2)"), nullptr) << kestrum_result(id);
  }
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(dir));
  EXPECT_EQ(kt::open_fd_count(), fds);
  EXPECT_EQ(kt::settled_threads(threads), threads);
}

// Cuts the file at g_truncated_path to nothing, through a descriptor of its
// own as another process would, just before the test's 8th read, so the
// cut certainly falls inside the read test (a fixed sleep after the state
// turned RUNNING can outlast a loaded test).
std::string g_truncated_path;
std::atomic<int> g_reads_before_cut{0};
std::atomic<int> g_cut_done{0};

ssize_t truncating_pread(int fd, void* buf, size_t n, off_t off) {
  if (g_reads_before_cut.fetch_add(1) == 8) {
    const int other = open(g_truncated_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (other >= 0 && ftruncate(other, 0) == 0) g_cut_done = 1;
    if (other >= 0) close(other);
  }
  return ::pread(fd, buf, n, off);
}

// The test file cut to nothing by someone else during a read test, after
// its first transfers: every worker stops on a short read long before the
// deadline, so the test was not measured and the run fails with the cause,
// instead of reporting the figure of the time before the cut as the test's.
TEST(RealFaults, FileTruncatedDuringAReadTestFailsTheRun) {
  kt::TempDir dir;
  kt::SysGuard guard;
  g_truncated_path = test_path(dir);
  g_reads_before_cut = 0;
  g_cut_done = 0;
  g_ks_sys.pread = truncating_pread;
  const int32_t id = kestrum_start(dir.path.c_str(), 64, KESTRUM_SEQ1M_Q8T1_READ, 2000);
  ASSERT_GE(id, 0);
  kt::wait_for_state(id, KESTRUM_STATE_DONE);
  ASSERT_EQ(g_cut_done.load(), 1) << "the file was not cut during the test";
  EXPECT_STREQ(kestrum_result(id),
               "{\"state\":5,\"error\":\"I/O error during SEQ1M Q8T1 Read\"}");
  EXPECT_EQ(g_sessions[id].error_errno.load(), EIO) << "a short read";
  EXPECT_EQ(g_sessions[id].results[0].done.load(), 0);
  kestrum_free(id);
  EXPECT_FALSE(kt::exists(test_path(dir)));
}

// ---------------------------------------------------------------------------
// The two engines under the same faults. A transfer of the threads engine
// fails in its pread; one of the io_uring engine in the completion that the
// ring hands back (its result rewritten after the real wait, before the
// engine reads it), so the same row leaves the same result, failed count
// and errno on either. The ring's own calls (setup, registration, enable,
// submission) fail through the seam as well.

struct RingFaults {
  int setup_errno;        // every ring setup fails with it; 0 none
  bool setup_refuses_flags;  // setup with any flag fails with EINVAL
  int enable_errno;       // enabling a ring fails with it
  int buffers_errno;      // buffer registration fails with it
  int files_errno;        // file registration fails with it
  int submit_fail_at;     // 1-based submission that fails...
  int submit_errno;       // ...with this
};

RingFaults g_rf;
std::atomic<int> g_submits{0};
std::atomic<int> g_rings_made{0};
std::atomic<int> g_rings_exited{0};

// The completions already judged: the engine reaps every one after each
// wait, so a ring's completions from its head on are new, except those a
// failed submission left for the wait that follows.
struct RingSeen {
  io_uring* ring;
  unsigned tail;
};
RingSeen g_seen[KESTRUM_MAX_THREADS];
std::atomic<int> g_seen_count{0};
// Per transfer slot (a ring's slots are numbered alike; the rows below have
// one ring): completions that passed, and whether it is the victim.
int g_slot_done[KESTRUM_MAX_IN_FLIGHT];
int g_slot_role[KESTRUM_MAX_IN_FLIGHT];

unsigned* seen_tail(io_uring* ring) {
  const int n = g_seen_count.load();
  for (int i = 0; i < n; ++i) {
    if (g_seen[i].ring == ring) return &g_seen[i].tail;
  }
  const int i = g_seen_count.fetch_add(1);
  g_seen[i] = {ring, *ring->cq.khead};
  return &g_seen[i].tail;
}

// Judges the completions that arrived since the last look, with the
// transfer rules of g_f applied per slot as the threads engine applies
// them per worker.
void judge_completions(io_uring* ring) {
  unsigned* tail = seen_tail(ring);
  const unsigned ktail = io_uring_smp_load_acquire(ring->cq.ktail);
  for (unsigned head = std::max(*tail, *ring->cq.khead); head != ktail; ++head) {
    io_uring_cqe* cqe = &ring->cq.cqes[head & ring->cq.ring_mask];
    const int slot = static_cast<int>(io_uring_cqe_get_data64(cqe));
    g_c->transfers.fetch_add(1);
    if (cqe->res <= 0) continue;
    if (g_slot_role[slot] == 0) g_slot_role[slot] = g_c->victim_taken.exchange(1) == 0 ? 1 : 2;
    const int limit = g_slot_role[slot] == 1 ? g_f.victim_fail_after : g_f.others_fail_after;
    if (limit >= 0 && g_slot_done[slot] >= limit) {
      cqe->res = g_f.transfer_errno == 0 ? cqe->res / 2 : -g_f.transfer_errno;
      continue;
    }
    ++g_slot_done[slot];
    g_c->ok_transfers.fetch_add(1);
  }
  *tail = ktail;
}

int hook_ring_init(unsigned entries, io_uring* ring, io_uring_params* params) {
  if (g_rf.setup_errno != 0) return -g_rf.setup_errno;
  if (g_rf.setup_refuses_flags && params->flags != 0) return -EINVAL;
  const int r = ::io_uring_queue_init_params(entries, ring, params);
  if (r == 0) g_rings_made.fetch_add(1);
  return r;
}

int hook_ring_enable(io_uring* ring) {
  if (g_rf.enable_errno != 0) return -g_rf.enable_errno;
  return ::io_uring_enable_rings(ring);
}

int hook_ring_buffers(io_uring* ring, const iovec* iov, unsigned n) {
  if (g_rf.buffers_errno != 0) return -g_rf.buffers_errno;
  return ::io_uring_register_buffers(ring, iov, n);
}

int hook_ring_files(io_uring* ring, const int* fds, unsigned n) {
  if (g_rf.files_errno != 0) return -g_rf.files_errno;
  return ::io_uring_register_files(ring, fds, n);
}

int hook_ring_submit(io_uring* ring, unsigned wait_nr) {
  const int n = g_submits.fetch_add(1) + 1;
  if (n == g_rf.submit_fail_at) return -g_rf.submit_errno;
  const int r = ::io_uring_submit_and_wait(ring, wait_nr);
  judge_completions(ring);
  return r;
}

int hook_ring_wait(io_uring* ring, io_uring_cqe** cqe) {
  const int r = ::io_uring_wait_cqe(ring, cqe);
  judge_completions(ring);
  return r;
}

void hook_ring_exit(io_uring* ring) {
  g_rings_exited.fetch_add(1);
  ::io_uring_queue_exit(ring);
}

// Inject's hooks, and the ring's on top of them.
struct RingInject {
  RingInject(const Faults& f, const RingFaults& rf) : inject(f) {
    g_rf = rf;
    g_submits = 0;
    g_rings_made = 0;
    g_rings_exited = 0;
    g_seen_count = 0;
    memset(g_slot_done, 0, sizeof g_slot_done);
    memset(g_slot_role, 0, sizeof g_slot_role);
    g_ks_sys.io_uring_queue_init_params = hook_ring_init;
    g_ks_sys.io_uring_enable_rings = hook_ring_enable;
    g_ks_sys.io_uring_register_buffers = hook_ring_buffers;
    g_ks_sys.io_uring_register_files = hook_ring_files;
    g_ks_sys.io_uring_submit_and_wait = hook_ring_submit;
    g_ks_sys.io_uring_wait_cqe = hook_ring_wait;
    g_ks_sys.io_uring_queue_exit = hook_ring_exit;
  }
  ~RingInject() { g_rf = RingFaults{}; }
  Inject inject;
};

// One test of 8 transfers in flight, run on `engine` over a fresh 8 MiB
// file: 8 workers of one transfer on threads, one ring of 8 on io_uring.
struct EngineOutcome {
  int32_t r;
  int32_t done;
  uint64_t ops;
  int32_t failed;
  int32_t worker_errno;
  ks_engine_figures engine;
  int ok_transfers;
};

EngineOutcome run_engine(const std::string& dir, int32_t engine, const Faults& f,
                         const RingFaults& rf, int32_t is_read = 1) {
  kt::HeldFile held(dir);
  EXPECT_EQ(ks_file_fill(&held.f, 8 * kMiB, nullptr, nullptr), 0);
  test_spec spec{};
  spec.is_read = is_read;
  spec.is_random = 1;
  spec.block_size = 4096;
  spec.threads = engine == KESTRUM_ENGINE_THREADS ? 8 : 1;
  spec.in_flight = engine == KESTRUM_ENGINE_THREADS ? 1 : 8;
  spec.duration_ms = 300;
  spec.read_pct = is_read != 0 ? 100 : 0;
  spec.engine = engine;
  int32_t os_error = 0;
  ks_file* file = ks_file_open(&held.f, is_read != 0 ? 0 : 1, 1, &os_error, spec.block_size);
  EXPECT_NE(file, nullptr) << os_error;
  EngineOutcome o{};
  if (file == nullptr) return o;
  auto result = std::make_unique<test_result>();
  auto detail = std::make_unique<test_detail>();
  {
    RingInject inject(f, rf);
    o.r = ks_run_test(file, 8 * kMiB, &spec, nullptr, nullptr, result.get(), detail.get());
    o.ok_transfers = static_cast<int>(inject.inject.c().ok_transfers.load());
    EXPECT_EQ(inject.inject.c().unmapped.load(), inject.inject.c().mapped.load())
        << "every buffer arena released";
    EXPECT_EQ(g_rings_exited.load(), g_rings_made.load()) << "every ring made was exited";
  }
  ks_file_close(file);
  ks_file_delete(&held.f);
  o.done = result->done.load();
  o.ops = detail->ops.load();
  o.failed = detail->worker_errors;
  o.worker_errno = detail->worker_errno;
  o.engine = detail->engine;
  return o;
}

TEST(EngineFaults, BothEnginesLeaveTheSameOutcomeForTheSameTransferFault) {
  struct Case {
    const char* what;
    Faults faults;
    int32_t is_read;
    int32_t want_r;       // 0 measured, else -errno
    int32_t want_failed;  // workers or transfer slots that ended on a failure
    int32_t want_errno;   // the detail's earliest failure
  };
  const Case kCases[] = {
      {"every read fails with EIO at once", transfers_fail(0, 0, EIO), 1, -EIO, 8, EIO},
      {"every read answers EAGAIN", transfers_fail(0, 0, EAGAIN), 1, -EAGAIN, 8, EAGAIN},
      {"every read is short", transfers_fail(0, 0, 0), 1, -EIO, 8, EIO},
      {"every write fails with ENOSPC", transfers_fail(0, 0, ENOSPC), 0, -ENOSPC, 8, ENOSPC},
      {"all fail, one after five transfers", transfers_fail(5, 0, EIO), 1, -EIO, 8, EIO},
      {"one of 8 fails on its first read, the rest go on", transfers_fail(0, -1, EIO), 1, 0,
       1, EIO},
      {"seven of 8 fail after two transfers, one never", transfers_fail(-1, 2, EIO), 1, 0, 7,
       EIO},
      {"one of 8 reads short after three transfers", transfers_fail(3, -1, 0), 1, 0, 1, EIO},
      {"none fails", none(), 1, 0, 0, 0},
  };
  const int32_t kEngines[] = {KESTRUM_ENGINE_THREADS, KESTRUM_ENGINE_IO_URING};
  kt::TempDir dir;
  for (const Case& c : kCases) {
    for (int32_t engine : kEngines) {
      SCOPED_TRACE(std::string(c.what) +
                   (engine == KESTRUM_ENGINE_THREADS ? ", threads" : ", io_uring"));
      const int fds = kt::open_fd_count();
      const int threads = kt::baseline_threads();
      const EngineOutcome o = run_engine(dir.path, engine, c.faults, RingFaults{}, c.is_read);
      EXPECT_EQ(o.r, c.want_r);
      EXPECT_EQ(o.done, c.want_r == 0 ? 1 : 0);
      EXPECT_EQ(o.failed, c.want_failed);
      EXPECT_EQ(o.worker_errno, c.want_errno);
      EXPECT_EQ(o.ops, static_cast<uint64_t>(o.ok_transfers)) << "counted as they passed";
      EXPECT_EQ(o.engine.engine, engine);
      EXPECT_EQ(kt::open_fd_count(), fds);
      EXPECT_EQ(kt::settled_threads(threads), threads);
    }
  }
}

TEST(EngineFaults, RingCallsThatFailEndTheTestOrFallBackAsTheyMust) {
  struct Case {
    const char* what;
    RingFaults rf;
    int32_t want_r;
    int32_t want_engine;     // the engine that ran
    int32_t want_fallback;   // errno of io_uring's refusal
    int32_t want_buffers;    // buffers_registered
    int32_t want_file;       // file_registered
  };
  const Case kCases[] = {
      {"setup forbidden (EPERM): threads run", {EPERM, false, 0, 0, 0, 0, 0}, 0,
       KESTRUM_ENGINE_THREADS, EPERM, 0, 0},
      {"no io_uring in the kernel (ENOSYS): threads run", {ENOSYS, false, 0, 0, 0, 0, 0}, 0,
       KESTRUM_ENGINE_THREADS, ENOSYS, 0, 0},
      {"setup without memory fails the test", {ENOMEM, false, 0, 0, 0, 0, 0}, -ENOMEM,
       KESTRUM_ENGINE_IO_URING, 0, 0, 0},
      {"every ring flag refused: a ring without flags", {0, true, 0, 0, 0, 0, 0}, 0,
       KESTRUM_ENGINE_IO_URING, 0, 1, 1},
      {"buffers refused (RLIMIT_MEMLOCK): unregistered", {0, false, 0, ENOMEM, 0, 0, 0}, 0,
       KESTRUM_ENGINE_IO_URING, 0, 0, 1},
      {"file refused: transfers name the descriptor", {0, false, 0, 0, EMFILE, 0, 0}, 0,
       KESTRUM_ENGINE_IO_URING, 0, 1, 0},
      {"the ring cannot be enabled", {0, false, EBADFD, 0, 0, 0, 0}, -EBADFD,
       KESTRUM_ENGINE_IO_URING, 0, 1, 1},
      {"the first submission fails", {0, false, 0, 0, 0, 1, EIO}, -EIO,
       KESTRUM_ENGINE_IO_URING, 0, 1, 1},
      {"the third submission fails with transfers in flight", {0, false, 0, 0, 0, 3, ENXIO},
       -ENXIO, KESTRUM_ENGINE_IO_URING, 0, 1, 1},
  };
  kt::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int fds = kt::open_fd_count();
    const int threads = kt::baseline_threads();
    const EngineOutcome o = run_engine(dir.path, KESTRUM_ENGINE_IO_URING, none(), c.rf);
    EXPECT_EQ(o.r, c.want_r);
    EXPECT_EQ(o.engine.engine, c.want_engine);
    EXPECT_EQ(o.engine.fallback_errno, c.want_fallback);
    if (c.want_r == 0 && c.want_engine == KESTRUM_ENGINE_IO_URING) {
      EXPECT_EQ(o.engine.buffers_registered, c.want_buffers);
      EXPECT_EQ(o.engine.file_registered, c.want_file);
      EXPECT_GT(o.ops, 0u);
      if (c.rf.setup_refuses_flags) {
        EXPECT_EQ(o.engine.ring_flags, 0u);
      }
    }
    if (c.want_r != 0) {
      EXPECT_EQ(o.done, 0);
    }
    EXPECT_EQ(kt::open_fd_count(), fds);
    EXPECT_EQ(kt::settled_threads(threads), threads);
  }
}

}  // namespace
