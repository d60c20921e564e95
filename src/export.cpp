#include "export.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kestrum.h"
#include "kestrum_version.h"

namespace {

const char kBadId[] = "{\"error\":\"bad id\"}";
const char kPreparing[] = "Preparing test file";
const char kFillError[] = "failed to create test file (disk full or access denied)";

// Guards the claim of a slot in start and its release in free, so hosts
// that call from several threads never get one slot twice.
ks_mutex g_slot_lock = KS_MUTEX_INIT;

constexpr size_t kDirScratch = 4096;   // 1023 bytes at 3 bytes each, and NUL
constexpr size_t kErrorScratch = 1024;  // 255 bytes at 3 bytes each, and NUL

bench_session* session_of(int32_t id) {
  if (id < 0 || id >= KESTRUM_MAX_SESSIONS) return nullptr;
  bench_session* s = &g_sessions[id];
  if (s->in_use.load(std::memory_order_acquire) == 0) return nullptr;
  return s;
}

void reset_session(bench_session* s) {
  s->in_use.store(0, std::memory_order_relaxed);
  s->state.store(KESTRUM_STATE_PENDING, std::memory_order_relaxed);
  s->cancel.store(0, std::memory_order_relaxed);
  memset(s->dir, 0, sizeof s->dir);
  memset(s->path, 0, sizeof s->path);
  s->file_size = 0;
  s->file_size_mb = 0;
  s->test_mask = 0;
  s->duration_ms = 0;
  s->test_index.store(0, std::memory_order_relaxed);
  s->live_mbps.store(0.0, std::memory_order_relaxed);
  s->prep_pct.store(0.0, std::memory_order_relaxed);
  for (test_result& r : s->results) {
    r.done.store(0, std::memory_order_relaxed);
    r.mbps.store(0.0, std::memory_order_relaxed);
    r.iops.store(0.0, std::memory_order_relaxed);
    r.lat_us.store(0.0, std::memory_order_relaxed);
  }
  memset(s->error, 0, sizeof s->error);
  s->error_errno.store(0, std::memory_order_relaxed);
  memset(s->progress_json, 0, sizeof s->progress_json);
  memset(s->result_json, 0, sizeof s->result_json);
  s->thread = nullptr;
  s->active.store(0, std::memory_order_relaxed);
  s->file_owned = 0;
  s->dir_id = ks_dir_id{0, 0, 0};
  s->owner_pid = 0;
}

// True when a session other than `self` may still create, fill or delete
// the test file at `path` or in the directory `id`. Called with
// g_slot_lock held.
bool dir_busy(const bench_session* self, const char* path, const ks_dir_id& id) {
  for (const bench_session& s : g_sessions) {
    if (&s == self || s.in_use.load(std::memory_order_relaxed) == 0) continue;
    if (s.active.load(std::memory_order_acquire) == 0) continue;
    if (strcmp(s.path, path) == 0) return true;
    if (id.known != 0 && s.dir_id.known != 0 && s.dir_id.dev == id.dev &&
        s.dir_id.ino == id.ino) {
      return true;
    }
  }
  return false;
}

// Length of the valid UTF-8 sequence (2 to 4 bytes) that starts at `s`, or 0
// when the bytes there are not one (stray continuation, overlong form,
// surrogate, above U+10FFFF, or cut short).
size_t utf8_length(const unsigned char* s) {
  const unsigned char c = s[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(s[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

// Runs the session's selected tests; returns the final state. Every error
// text and its errno are complete before the state that announces them is
// stored.
int32_t run_plan(bench_session* s) {
  for (int32_t i = 0; i < KS_TESTS; ++i) {
    if ((s->test_mask & (1u << i)) == 0) continue;
    if (s->cancel.load(std::memory_order_relaxed) != 0) return KESTRUM_STATE_CANCELLED;
    s->test_index.store(i, std::memory_order_relaxed);
    s->live_mbps.store(0.0, std::memory_order_relaxed);
    test_spec spec = KS_PLAN[i].spec;
    spec.duration_ms = static_cast<int32_t>(s->duration_ms);
    int32_t os_error = 0;
    ks_file* f = ks_file_open(s->path, s->file_size, spec.is_read == 0 ? 1 : 0,
                              1, &os_error);
    if (f == nullptr) {
      // The text keeps 0 for a handle that could not be allocated.
      snprintf(s->error, sizeof s->error, "open failed for %s (os error %d)",
               KS_PLAN[i].label, os_error);
      s->error_errno.store(os_error != 0 ? os_error : ENOMEM, std::memory_order_relaxed);
      return KESTRUM_STATE_ERROR;
    }
    const int32_t r = ks_run_test(f, s->file_size, &spec, &s->cancel,
                                  &s->live_mbps, &s->results[i]);
    ks_file_close(f);
    if (r == KS_CANCELLED) return KESTRUM_STATE_CANCELLED;
    if (r != 0) {
      snprintf(s->error, sizeof s->error, "I/O error during %s", KS_PLAN[i].label);
      s->error_errno.store(-r, std::memory_order_relaxed);
      return KESTRUM_STATE_ERROR;
    }
  }
  return KESTRUM_STATE_DONE;
}

// Ends the slot's driver and releases the slot. The join runs without
// g_slot_lock, so other host threads' starts and frees never wait for this
// driver to wind down; the slot stays taken until its file is gone, so no
// start can claim it before. The caller owns the id (no other call on it).
void release_slot(bench_session* s) {
  s->cancel.store(1, std::memory_order_relaxed);
  if (s->thread != nullptr) {
    ks_thread_join(s->thread);
    s->thread = nullptr;
  }
  if (s->file_owned != 0) ks_file_delete(s->path);
  ks_mutex_lock(&g_slot_lock);
  s->in_use.store(0, std::memory_order_release);
  ks_mutex_unlock(&g_slot_lock);
}

// Unloading the library (dlclose or process exit) while sessions run must
// not leave a thread executing unmapped code or a test file behind. A child
// forked from the host that exits leaves the parent's sessions alone: it
// has none of their threads, and their files are the parent's.
__attribute__((destructor)) void end_all_sessions() {
  const int32_t self = ks_process_id();
  for (bench_session& s : g_sessions) {
    if (s.in_use.load(std::memory_order_acquire) != 0 && s.owner_pid == self) {
      release_slot(&s);
    }
  }
}

}  // namespace

bench_session g_sessions[KESTRUM_MAX_SESSIONS];

void compose_path(const char* dir, char* out, size_t cap) {
  const size_t n = strlen(dir);
  const char* sep = (n > 0 && dir[n - 1] == '/') ? "" : "/";
  snprintf(out, cap, "%s%s%s", dir, sep, KESTRUM_TEST_FILE_NAME);
}

void json_escape(const char* src, char* dst, size_t cap) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t w = 0;
  while (*s != 0) {
    const unsigned char c = *s;
    size_t in = 1;
    size_t out = 1;
    const char* from = reinterpret_cast<const char*>(s);
    if (c < 0x20) {
      out = 0;
    } else if (c == '"' || c == '\\') {
      out = 2;
    } else if (c >= 0x80) {
      in = utf8_length(s);
      if (in == 0) {
        in = 1;
        out = 3;
        from = kReplacement;
      } else {
        out = in;
      }
    }
    // Room for the widest piece (at least an escaped pair) and the NUL.
    if (w + (out > 2 ? out : 2) >= cap) break;
    if (out == 2 && in == 1) {
      dst[w++] = '\\';
      dst[w++] = static_cast<char>(c);
    } else if (out != 0) {
      memcpy(dst + w, from, out);
      w += out;
    }
    s += in;
  }
  dst[w] = '\0';
}

void bench_thread(void* arg) {
  bench_session* s = static_cast<bench_session*>(arg);
  s->test_index.store(-1, std::memory_order_relaxed);
  s->state.store(KESTRUM_STATE_PREPARING, std::memory_order_release);
  int32_t created = 0;
  const int32_t fill =
      ks_file_fill(s->path, s->file_size, &s->cancel, &s->prep_pct, &created);
  s->file_owned = created;
  if (fill == KS_CANCELLED) {
    s->state.store(KESTRUM_STATE_CANCELLED, std::memory_order_release);
  } else if (fill != 0) {
    snprintf(s->error, sizeof s->error, "%s", kFillError);
    s->error_errno.store(-fill, std::memory_order_relaxed);
    s->state.store(KESTRUM_STATE_ERROR, std::memory_order_release);
  } else {
    s->state.store(KESTRUM_STATE_RUNNING, std::memory_order_release);
    const int32_t end = run_plan(s);
    s->state.store(end, std::memory_order_release);
  }
  // Once the file is gone (or was removed by someone else), free must not
  // delete whatever may appear at the path later.
  if (s->file_owned != 0) {
    const int32_t gone = ks_file_delete(s->path);
    if (gone == 0 || gone == -ENOENT) s->file_owned = 0;
  }
  s->active.store(0, std::memory_order_release);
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
  int32_t id = 0;
  while (id < KESTRUM_MAX_SESSIONS && g_sessions[id].in_use.load(std::memory_order_relaxed) != 0) {
    ++id;
  }
  if (id == KESTRUM_MAX_SESSIONS) {
    ks_mutex_unlock(&g_slot_lock);
    return KESTRUM_E_FULL;
  }
  bench_session* s = &g_sessions[id];
  // Two sessions in one directory would truncate and delete each other's
  // test file, and each would measure the other's load.
  if (dir_busy(s, path, dir_id)) {
    ks_mutex_unlock(&g_slot_lock);
    return KESTRUM_E_ARG;
  }
  if (s->thread != nullptr) {
    ks_thread_join(s->thread);
    s->thread = nullptr;
  }
  reset_session(s);
  s->file_size_mb = file_size_mb;
  s->file_size = static_cast<uint64_t>(file_size_mb) * 1048576u;
  s->test_mask = test_mask;
  s->duration_ms = duration_ms;
  s->test_index.store(-1, std::memory_order_relaxed);
  snprintf(s->dir, sizeof s->dir, "%s", dir);
  memcpy(s->path, path, sizeof path);
  s->dir_id = dir_id;
  s->owner_pid = ks_process_id();
  s->active.store(1, std::memory_order_relaxed);
  s->in_use.store(1, std::memory_order_release);
  s->thread = ks_thread_start(bench_thread, s);
  if (s->thread == nullptr) {
    s->active.store(0, std::memory_order_relaxed);
    s->in_use.store(0, std::memory_order_release);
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
  bench_session* s = session_of(id);
  if (s != nullptr) release_slot(s);
}

KESTRUM_API const char* kestrum_version(void) { return KESTRUM_VERSION_TEXT; }

KESTRUM_API const char* kestrum_progress(int32_t id) {
  bench_session* s = session_of(id);
  if (s == nullptr) return kBadId;
  const int32_t state = s->state.load(std::memory_order_acquire);
  int32_t total = 0;
  int32_t done = 0;
  for (int32_t i = 0; i < KS_TESTS; ++i) {
    if ((s->test_mask & (1u << i)) == 0) continue;
    ++total;
    if (s->results[i].done.load(std::memory_order_acquire) != 0) ++done;
  }
  const int32_t index = s->test_index.load(std::memory_order_relaxed);
  const char* current = "";
  if (state == KESTRUM_STATE_PREPARING) {
    current = kPreparing;
  } else if (index >= 0 && index < KS_TESTS) {
    current = KS_PLAN[index].label;
  }
  const double prep = s->prep_pct.load(std::memory_order_relaxed);
  double percent;
  if (state == KESTRUM_STATE_PREPARING) {
    percent = prep * 0.1;
  } else if (state == KESTRUM_STATE_DONE) {
    percent = 100.0;
  } else if (total > 0) {
    percent = 10.0 + (static_cast<double>(done) * 90.0) / static_cast<double>(total);
  } else {
    percent = 0.0;
  }
  snprintf(s->progress_json, sizeof s->progress_json,
           "{\"state\":%d,\"current_test\":\"%s\",\"test_index\":%d,"
           "\"tests_total\":%d,\"tests_done\":%d,\"live_mbps\":%.1f,"
           "\"prep_pct\":%.1f,\"percent\":%.1f}",
           state, current, index, total, done,
           s->live_mbps.load(std::memory_order_relaxed), prep, percent);
  return s->progress_json;
}

KESTRUM_API const char* kestrum_result(int32_t id) {
  bench_session* s = session_of(id);
  if (s == nullptr) return kBadId;
  char* out = s->result_json;
  constexpr size_t kCap = sizeof s->result_json;
  const int32_t state = s->state.load(std::memory_order_acquire);
  if (state == KESTRUM_STATE_ERROR) {
    char escaped[kErrorScratch];
    json_escape(s->error, escaped, sizeof escaped);
    snprintf(out, kCap, "{\"state\":%d,\"error\":\"%s\"}", state, escaped);
    return out;
  }
  char escaped[kDirScratch];
  json_escape(s->dir, escaped, sizeof escaped);
  int n = snprintf(out, kCap,
                   "{\"state\":%d,\"version\":\"%s\",\"file_size_mb\":%d,"
                   "\"duration_ms\":%d,\"dir\":\"%s\",\"results\":[",
                   state, KESTRUM_VERSION_TEXT, s->file_size_mb,
                   static_cast<int>(s->duration_ms), escaped);
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t k = 0; k < KS_TESTS / 2 && len < kCap; ++k) {
    const test_result& rd = s->results[2 * k];
    const test_result& wr = s->results[2 * k + 1];
    const int32_t rd_done = rd.done.load(std::memory_order_acquire);
    const int32_t wr_done = wr.done.load(std::memory_order_acquire);
    n = snprintf(out + len, kCap - len,
                 "{\"test\":\"%s\",\"read_done\":%d,\"read_mbps\":%.2f,"
                 "\"read_iops\":%.1f,\"read_lat_us\":%.1f,\"write_done\":%d,"
                 "\"write_mbps\":%.2f,\"write_iops\":%.1f,\"write_lat_us\":%.1f}",
                 KS_PLAN[2 * k].row_name, rd_done, rd.mbps.load(std::memory_order_relaxed),
                 rd.iops.load(std::memory_order_relaxed),
                 rd.lat_us.load(std::memory_order_relaxed), wr_done,
                 wr.mbps.load(std::memory_order_relaxed),
                 wr.iops.load(std::memory_order_relaxed),
                 wr.lat_us.load(std::memory_order_relaxed));
    len += n > 0 ? static_cast<size_t>(n) : 0;
    if (len > kCap - 9 || k == KS_TESTS / 2 - 1) break;
    out[len++] = ',';
    out[len] = '\0';
  }
  if (len < kCap) snprintf(out + len, kCap - len, "]}");
  return out;
}

}  // extern "C"
