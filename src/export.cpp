// The exported kestrum_* calls and the session table they share: the
// claim of a slot, its release, and the unload that ends every session.
// Calls platform (threads, the slot lock, the clock, sleep, the process
// id, the fork handler), test_file (the directory's open and identity,
// deletion), device_share (which session runs on which device), the driver
// and the reports.
#include "export.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>

#include "device_share.h"
#include "driver.h"
#include "interface_version.h"
#include "io_shared.h"
#include "kestrum.h"
#include "plan.h"
#include "platform.h"
#include "report.h"
#include "test_file.h"
#include "thread_annotations.h"

namespace {

bench_session* session_of(int32_t id) {
  if (id < 0 || id >= KESTRUM_MAX_SESSIONS) return nullptr;
  if (g_in_use[id].load(std::memory_order_acquire) == 0) return nullptr;
  return &g_sessions[id];
}

// How the sessions other than slot `self` use a directory.
enum class dir_use {
  kFree,    // none may create, fill or delete the test file there
  kEnding,  // only drivers that have set a final state and delete their file
  kBusy,    // a session there runs, or has ended still owning its file
};

// How the sessions other than slot `self` (-1: none) use the directory
// that `path` (the text) and `id` (the identity) name.
dir_use dir_in_use(int32_t self, const char* path, const ks_dir_id& id)
    KS_REQUIRES(g_slot_lock) {
  dir_use use = dir_use::kFree;
  for (int32_t i = 0; i < KESTRUM_MAX_SESSIONS; ++i) {
    const bench_session& s = g_sessions[i];
    if (i == self || g_in_use[i].load(std::memory_order_relaxed) == 0) continue;
    const bool running = s.active.load(std::memory_order_acquire) != 0;
    if (!running && s.file_owned.load(std::memory_order_acquire) == 0) continue;
    const bool same_dir =
        strcmp(s.path, path) == 0 || (id.known != 0 && s.dir_id.known != 0 &&
                                      s.dir_id.dev == id.dev && s.dir_id.ino == id.ino);
    if (!same_dir) continue;
    // The driver stores the final state before it deletes the file.
    if (!running || s.state.load(std::memory_order_acquire) < KESTRUM_STATE_DONE) {
      return dir_use::kBusy;
    }
    use = dir_use::kEnding;
  }
  return use;
}

// Waits while the only sessions in the directory are drivers that have
// ended and delete their file, a second at most, so that a host which
// starts again as soon as it sees a final state is not refused.
void wait_for_ending_drivers(const char* path, const ks_dir_id& id)
    KS_EXCLUDES(g_slot_lock) {
  constexpr int32_t kMaxWaitMs = 1000;
  const double t0 = ks_now_ms();
  for (int32_t i = 0; i < kMaxWaitMs && ks_now_ms() - t0 < kMaxWaitMs; ++i) {
    ks_mutex_lock(&g_slot_lock);
    const dir_use use = dir_in_use(-1, path, id);
    ks_mutex_unlock(&g_slot_lock);
    if (use != dir_use::kEnding) return;
    ks_sleep_ms(1);
  }
}

// The lowest free slot, or KESTRUM_MAX_SESSIONS when every slot is taken.
int32_t free_slot() KS_REQUIRES(g_slot_lock) {
  int32_t id = 0;
  while (id < KESTRUM_MAX_SESSIONS && g_in_use[id].load(std::memory_order_relaxed) != 0) {
    ++id;
  }
  return id;
}

// What a start asks of its session: the eight tests of a mask, or a plan.
struct start_settings {
  int32_t file_size_mb;  // kestrum_start's
  uint32_t test_mask;
  uint32_t duration_ms;
  const ks_plan_copy* plan;  // kestrum_start_plan's, else null
};

// Starts told apart in unique data: one more for every claim.
uint64_t g_starts KS_GUARDED_BY(g_slot_lock) = 0;

// A run id that no other run shares: the real-time clock in nanoseconds,
// the process, the slot and the count of starts, mixed by the generator.
uint64_t make_run_id(int32_t id) KS_REQUIRES(g_slot_lock) {
  timespec ts = {};
  (void)g_ks_sys.clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  x ^= (static_cast<uint64_t>(static_cast<uint32_t>(ks_process_id())) << 32) ^
       (static_cast<uint64_t>(id) << 28) ^ (++g_starts * 0x9E3779B97F4A7C15ull);
  if (x == 0) x = 1;
  (void)ks_xorshift(&x);
  return x;
}

// Makes free slot `id` a fresh session for the given settings and takes it.
// The record is value-initialised, so no field of an earlier run survives.
void claim_slot(int32_t id, const char* dir, const char* path, const ks_test_file& file,
                const ks_dir_id& dir_id, const start_settings& how) KS_REQUIRES(g_slot_lock) {
  bench_session* s = &g_sessions[id];
  if (s->thread != nullptr) ks_thread_join(s->thread);
  std::construct_at(s);
  if (how.plan == nullptr) {
    s->file_size_mb = how.file_size_mb;
    s->file_size = static_cast<uint64_t>(how.file_size_mb) * 1048576u;
    s->test_mask = how.test_mask;
    s->duration_ms = how.duration_ms;
    ks_rows_from_mask(how.test_mask, s->rows, &s->row_count);
  } else {
    const ks_plan_copy& p = *how.plan;
    s->is_plan = 1;
    s->size_mb = p.size_mb;
    s->file_size = p.size_mb << 20;
    s->row_count = p.row_count;
    for (int32_t i = 0; i < p.row_count; ++i) s->rows[i] = p.rows[i];
    s->pause_ms = p.pause_ms;
    s->data = p.data;
    s->engine = p.engine;
    s->start_at_ns = p.start_at_ns;
    s->slot_ns = p.slot_ns;
  }
  s->run_id = make_run_id(id);
  snprintf(s->dir, sizeof s->dir, "%s", dir);
  snprintf(s->path, sizeof s->path, "%s", path);
  s->file = file;
  s->dir_id = dir_id;
  s->owner_pid = ks_process_id();
  s->slot = id;
  s->active.store(1, std::memory_order_relaxed);
  g_in_use[id].store(1, std::memory_order_release);
}

// Per slot: 1 while a free (or the unload) ends the slot's driver and
// deletes its file, and the number of releases completed so far, which
// tells a caller that waited for that free that it is over even when a new
// start has taken the slot since. Beside the records, which start
// value-initialises.
int32_t g_freeing[KESTRUM_MAX_SESSIONS] KS_GUARDED_BY(g_slot_lock);
uint32_t g_releases[KESTRUM_MAX_SESSIONS] KS_GUARDED_BY(g_slot_lock);
// Broadcast at the end of every release.
ks_cond g_released = KS_COND_INIT;

// Ends the slot's driver and releases the slot, or waits for the free that
// already does. Exactly one caller takes the driver's handle under
// g_slot_lock and joins it; a second free, or the unload, waits for that
// join and the deletion to finish and changes nothing. The join runs
// without the lock, so other host threads' starts and frees never wait for
// this driver to wind down; the slot stays taken until its file is gone,
// so no start can claim it before. A slot that is free, or holds a session
// of another process (a copy made by fork), is left alone.
//
// Returns true when it waited for another caller's free.
bool release_slot(int32_t id) KS_EXCLUDES(g_slot_lock) {
  bench_session* s = &g_sessions[id];
  ks_mutex_lock(&g_slot_lock);
  if (g_in_use[id].load(std::memory_order_relaxed) == 0 ||
      s->owner_pid != ks_process_id()) {
    ks_mutex_unlock(&g_slot_lock);
    return false;
  }
  if (g_freeing[id] != 0) {
    const uint32_t seen = g_releases[id];
    while (g_releases[id] == seen) ks_cond_wait(&g_released, &g_slot_lock);
    ks_mutex_unlock(&g_slot_lock);
    return true;
  }
  g_freeing[id] = 1;
  ks_thread* driver = s->thread;
  s->thread = nullptr;
  s->cancel.store(1, std::memory_order_relaxed);
  ks_mutex_unlock(&g_slot_lock);

  // This caller alone owns the driver's handle and, once it is joined, the
  // file record.
  ks_thread_join(driver);
  if (s->file.held_fd >= 0) ks_file_delete(&s->file);
  ks_test_file_release(&s->file);
  s->file_owned.store(0, std::memory_order_relaxed);

  ks_mutex_lock(&g_slot_lock);
  g_in_use[id].store(0, std::memory_order_release);
  g_freeing[id] = 0;
  ++g_releases[id];
  ks_cond_broadcast(&g_released);
  ks_mutex_unlock(&g_slot_lock);
  return false;
}

// The host threads inside kestrum_free. The unload waits until none is:
// such a thread may be waiting for the release that the unload itself
// carries out, or be past its release and still returning through the
// library. Counted on entry with acq_rel and on the way out with release,
// read by the unload with acquire, so what the free did is seen by it.
std::atomic<int32_t> g_frees_inside{0};

// Once no free is inside, the last one still runs the few instructions
// after its count (the return): the unload gives it a moment more before
// the library's code may be unmapped.
constexpr int32_t kUnloadGraceMs = 20;

// Unloading the library (dlclose or process exit) while sessions run must
// not leave a thread executing unmapped code or a test file behind. A free
// that another thread has under way is waited for. A child forked from the
// host that exits leaves the parent's sessions alone: it has none of their
// threads, and their files are the parent's.
__attribute__((destructor)) void end_all_sessions() {
  bool waited = false;
  for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) waited |= release_slot(id);
  while (g_frees_inside.load(std::memory_order_acquire) != 0) {
    waited = true;
    ks_sleep_ms(1);
  }
  if (waited) ks_sleep_ms(kUnloadGraceMs);
}

// In the child of a fork the sessions in the table are the parent's: their
// threads are not there, and their files belong to the parent. The child
// drops them from its copy of the table, so that its calls treat their ids
// as bad ones and its own starts have every slot, and makes the lock new:
// another thread of the parent may have held it at the fork, and would
// never give it back here. The copies of the sessions' descriptors stay
// open in the child (they are close-on-exec): one of them may be in the
// middle of being replaced, and closing the wrong number would close one
// of the host's files. The handler allocates and frees nothing: another
// thread of the parent may have held an allocator's lock at the fork (a
// sanitizer's does not recover from that); the copies of the drivers'
// handles, which must never be joined here, are kept aside instead.
ks_thread* g_parents_drivers[KESTRUM_MAX_SESSIONS];

void forget_parent_sessions() KS_NO_THREAD_SAFETY_ANALYSIS {
  ks_fork_reset(&g_slot_lock, &g_released);
  ks_share_forget_all();
  // The frees of the parent's other threads are not in the child.
  g_frees_inside.store(0, std::memory_order_relaxed);
  for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) {
    g_freeing[id] = 0;
    if (g_in_use[id].load(std::memory_order_relaxed) == 0) continue;
    g_parents_drivers[id] = g_sessions[id].thread;
    g_sessions[id].thread = nullptr;
    g_in_use[id].store(0, std::memory_order_relaxed);
  }
}

__attribute__((constructor)) void watch_forks() { ks_at_fork_child(forget_parent_sessions); }

// Claims a slot for `how` in `dir` (checked) and starts its driver: the
// rest of kestrum_start and kestrum_start_plan, with their results.
int32_t start_session(const char* dir, const start_settings& how) KS_EXCLUDES(g_slot_lock) {
  char path[sizeof g_sessions[0].path];
  compose_path(dir, path, sizeof path);
  // The directory is opened here, on the host's thread, so a relative dir
  // means the working directory of this call, whatever the host does next.
  // A directory that cannot be opened does not fail the start: the run
  // reports it (state 5, with the open's errno), as for any other fill.
  ks_test_file file;
  ks_test_file_init(&file, dir);
  const ks_dir_id dir_id = ks_dir_identity(&file);
  wait_for_ending_drivers(path, dir_id);

  ks_mutex_lock(&g_slot_lock);
  const int32_t id = free_slot();
  if (id == KESTRUM_MAX_SESSIONS) {
    ks_mutex_unlock(&g_slot_lock);
    ks_test_file_release(&file);
    return KESTRUM_E_FULL;
  }
  // Two sessions in one directory would truncate and delete each other's
  // test file, and each would measure the other's load.
  if (dir_in_use(id, path, dir_id) != dir_use::kFree) {
    ks_mutex_unlock(&g_slot_lock);
    ks_test_file_release(&file);
    return KESTRUM_E_ARG;
  }
  claim_slot(id, dir, path, file, dir_id, how);
  // A directory that cannot be examined fails the run before any test.
  if (dir_id.known != 0) ks_share_enter(id, dir_id.dev);
  bench_session* s = &g_sessions[id];
  s->thread = ks_thread_start(bench_thread, s);
  if (s->thread == nullptr) {
    ks_share_leave(id);
    s->active.store(0, std::memory_order_relaxed);
    ks_test_file_release(&s->file);
    g_in_use[id].store(0, std::memory_order_release);
    ks_mutex_unlock(&g_slot_lock);
    return KESTRUM_E_THREAD;
  }
  ks_mutex_unlock(&g_slot_lock);
  return id;
}

}  // namespace

ks_mutex g_slot_lock = KS_MUTEX_INIT;
bench_session g_sessions[KESTRUM_MAX_SESSIONS];
std::atomic<int32_t> g_in_use[KESTRUM_MAX_SESSIONS];
char g_detail_json[KESTRUM_MAX_SESSIONS][KS_DETAIL_JSON_CAP];

void compose_path(const char* dir, char* out, size_t cap) {
  const size_t n = strlen(dir);
  const char* sep = (n > 0 && dir[n - 1] == '/') ? "" : "/";
  snprintf(out, cap, "%s%s%s", dir, sep, KESTRUM_TEST_FILE_NAME);
}

extern "C" {

KESTRUM_API int32_t kestrum_start(const char* dir, int32_t file_size_mb,
                                  uint32_t test_mask, uint32_t duration_ms) {
  if (dir == nullptr || dir[0] == '\0') return KESTRUM_E_ARG;
  if (file_size_mb < KESTRUM_MIN_SIZE_MB || file_size_mb > KESTRUM_MAX_SIZE_MB) {
    return KESTRUM_E_ARG;
  }
  if (test_mask == 0 || test_mask > KESTRUM_ALL_TESTS) return KESTRUM_E_ARG;
  if (duration_ms < KESTRUM_MIN_DURATION_MS || duration_ms > KESTRUM_MAX_DURATION_MS) {
    return KESTRUM_E_ARG;
  }
  if (strnlen(dir, KESTRUM_MAX_DIR_LEN + 1) > KESTRUM_MAX_DIR_LEN) return KESTRUM_E_ARG;
  return start_session(dir, start_settings{file_size_mb, test_mask, duration_ms, nullptr});
}

KESTRUM_API int32_t kestrum_start_plan(const char* dir, const struct kestrum_plan* plan) {
  if (dir == nullptr || dir[0] == '\0') return KESTRUM_E_ARG;
  if (strnlen(dir, KESTRUM_MAX_DIR_LEN + 1) > KESTRUM_MAX_DIR_LEN) return KESTRUM_E_ARG;
  ks_plan_copy copy;
  if (ks_plan_check(plan, ks_buffer_limit_bytes(), &copy) != 0) return KESTRUM_E_ARG;
  return start_session(dir, start_settings{0, 0, 0, &copy});
}

KESTRUM_API int32_t kestrum_status(int32_t id) {
  const bench_session* s = session_of(id);
  return s == nullptr ? -1 : s->state.load(std::memory_order_acquire);
}

KESTRUM_API void kestrum_cancel(int32_t id) {
  bench_session* s = session_of(id);
  if (s != nullptr) s->cancel.store(1, std::memory_order_relaxed);
}

KESTRUM_API void kestrum_free(int32_t id) {
  g_frees_inside.fetch_add(1, std::memory_order_acq_rel);
  if (id >= 0 && id < KESTRUM_MAX_SESSIONS) release_slot(id);
  g_frees_inside.fetch_sub(1, std::memory_order_release);
}

KESTRUM_API const char* kestrum_version(void) { return KS_VERSION_TEXT; }

KESTRUM_API const char* kestrum_progress(int32_t id) {
  bench_session* s = session_of(id);
  return s == nullptr ? KS_BAD_ID_TEXT : ks_report_progress(s);
}

KESTRUM_API const char* kestrum_result(int32_t id) {
  bench_session* s = session_of(id);
  return s == nullptr ? KS_BAD_ID_TEXT : ks_report_result(s);
}

KESTRUM_API const char* kestrum_detail(int32_t id) {
  bench_session* s = session_of(id);
  return s == nullptr ? KS_BAD_ID_TEXT
                      : ks_report_detail(s, g_detail_json[id], sizeof g_detail_json[id]);
}

}  // extern "C"
