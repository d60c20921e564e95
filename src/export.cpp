// The exported kestrum_* calls and the session table they share: the
// claim of a slot, its release, and the unload that ends every session.
// Calls platform (threads, the slot lock, the process id), io_posix
// (directory identity, deletion), the driver and the reports.
#include "export.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "driver.h"
#include "io_posix.h"
#include "kestrum.h"
#include "kestrum_version.h"
#include "platform.h"
#include "report.h"
#include "thread_annotations.h"

namespace {

bench_session* session_of(int32_t id) {
  if (id < 0 || id >= KESTRUM_MAX_SESSIONS) return nullptr;
  if (g_in_use[id].load(std::memory_order_acquire) == 0) return nullptr;
  return &g_sessions[id];
}

// True when a session other than slot `self` may still create, fill or
// delete the test file at `path` or in the directory `id`.
bool dir_busy(int32_t self, const char* path, const ks_dir_id& id)
    KS_REQUIRES(g_slot_lock) {
  for (int32_t i = 0; i < KESTRUM_MAX_SESSIONS; ++i) {
    const bench_session& s = g_sessions[i];
    if (i == self || g_in_use[i].load(std::memory_order_relaxed) == 0) continue;
    if (s.active.load(std::memory_order_acquire) == 0) continue;
    if (strcmp(s.path, path) == 0) return true;
    if (id.known != 0 && s.dir_id.known != 0 && s.dir_id.dev == id.dev &&
        s.dir_id.ino == id.ino) {
      return true;
    }
  }
  return false;
}

// The lowest free slot, or KESTRUM_MAX_SESSIONS when every slot is taken.
int32_t free_slot() KS_REQUIRES(g_slot_lock) {
  int32_t id = 0;
  while (id < KESTRUM_MAX_SESSIONS && g_in_use[id].load(std::memory_order_relaxed) != 0) {
    ++id;
  }
  return id;
}

// Makes free slot `id` a fresh session for the given settings and takes it.
// The record is value-initialised, so no field of an earlier run survives.
void claim_slot(int32_t id, const char* dir, const char* path, const ks_dir_id& dir_id,
                int32_t file_size_mb, uint32_t test_mask, uint32_t duration_ms)
    KS_REQUIRES(g_slot_lock) {
  bench_session* s = &g_sessions[id];
  if (s->thread != nullptr) ks_thread_join(s->thread);
  std::construct_at(s);
  s->file_size_mb = file_size_mb;
  s->file_size = static_cast<uint64_t>(file_size_mb) * 1048576u;
  s->test_mask = test_mask;
  s->duration_ms = duration_ms;
  snprintf(s->dir, sizeof s->dir, "%s", dir);
  snprintf(s->path, sizeof s->path, "%s", path);
  s->dir_id = dir_id;
  s->owner_pid = ks_process_id();
  s->active.store(1, std::memory_order_relaxed);
  g_in_use[id].store(1, std::memory_order_release);
}

// Ends the slot's driver and releases the slot. The join runs without
// g_slot_lock, so other host threads' starts and frees never wait for this
// driver to wind down; the slot stays taken until its file is gone, so no
// start can claim it before. The caller owns the id (no other call on it).
void release_slot(int32_t id) KS_EXCLUDES(g_slot_lock) {
  bench_session* s = &g_sessions[id];
  s->cancel.store(1, std::memory_order_relaxed);
  if (s->thread != nullptr) {
    ks_thread_join(s->thread);
    s->thread = nullptr;
  }
  if (s->file_owned != 0) ks_file_delete(s->path);
  ks_mutex_lock(&g_slot_lock);
  g_in_use[id].store(0, std::memory_order_release);
  ks_mutex_unlock(&g_slot_lock);
}

// Unloading the library (dlclose or process exit) while sessions run must
// not leave a thread executing unmapped code or a test file behind. A child
// forked from the host that exits leaves the parent's sessions alone: it
// has none of their threads, and their files are the parent's.
__attribute__((destructor)) void end_all_sessions() {
  const int32_t self = ks_process_id();
  for (int32_t id = 0; id < KESTRUM_MAX_SESSIONS; ++id) {
    if (g_in_use[id].load(std::memory_order_acquire) != 0 &&
        g_sessions[id].owner_pid == self) {
      release_slot(id);
    }
  }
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

  char path[sizeof g_sessions[0].path];
  compose_path(dir, path, sizeof path);
  const ks_dir_id dir_id = ks_dir_identity(dir);

  ks_mutex_lock(&g_slot_lock);
  const int32_t id = free_slot();
  if (id == KESTRUM_MAX_SESSIONS) {
    ks_mutex_unlock(&g_slot_lock);
    return KESTRUM_E_FULL;
  }
  // Two sessions in one directory would truncate and delete each other's
  // test file, and each would measure the other's load.
  if (dir_busy(id, path, dir_id)) {
    ks_mutex_unlock(&g_slot_lock);
    return KESTRUM_E_ARG;
  }
  claim_slot(id, dir, path, dir_id, file_size_mb, test_mask, duration_ms);
  bench_session* s = &g_sessions[id];
  s->thread = ks_thread_start(bench_thread, s);
  if (s->thread == nullptr) {
    s->active.store(0, std::memory_order_relaxed);
    g_in_use[id].store(0, std::memory_order_release);
    ks_mutex_unlock(&g_slot_lock);
    return KESTRUM_E_THREAD;
  }
  ks_mutex_unlock(&g_slot_lock);
  return id;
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
  if (session_of(id) != nullptr) release_slot(id);
}

KESTRUM_API const char* kestrum_version(void) { return KESTRUM_VERSION_TEXT; }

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
