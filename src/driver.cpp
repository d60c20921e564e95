// The driver of a session: fills the test file, runs the selected tests of
// the plan and deletes the file, publishing state, progress and the cause of
// a failure in the session record. Calls io_posix (file and runner) and the
// C library's formatting; takes no lock.
#include "driver.h"

#include <errno.h>
#include <stdio.h>

#include "io_posix.h"
#include "kestrum.h"
#include "plan.h"
#include "session.h"

namespace {

const char kFillError[] = "failed to create test file (disk full or access denied)";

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
    ks_file* f = ks_file_open(s->path, spec.is_read == 0 ? 1 : 0, 1, &os_error);
    if (f == nullptr) {
      // The text keeps 0 for a handle that could not be allocated.
      snprintf(s->error, sizeof s->error, "open failed for %s (os error %d)",
               KS_PLAN[i].label, os_error);
      s->error_errno.store(os_error != 0 ? os_error : ENOMEM, std::memory_order_relaxed);
      return KESTRUM_STATE_ERROR;
    }
    const int32_t r = ks_run_test(f, s->file_size, &spec, &s->cancel,
                                  &s->live_mbps, &s->results[i], &s->details[i]);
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

}  // namespace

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
