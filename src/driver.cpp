// The driver of a session: fills the test file, runs the selected rows of
// its plan (with the pause between them) and deletes the file, publishing state, progress and the cause of
// a failure in the session record. Calls test_file and timed_run,
// platform (its signal mask, the CPUs it may use), cpu_quota (the CPU
// quota of its group), device_share (other sessions on the device) and the
// C library's formatting; takes no lock.
#include "driver.h"

#include <errno.h>
#include <stdio.h>

#include "cpu_quota.h"
#include "device_share.h"
#include "kestrum.h"
#include "plan.h"
#include "platform.h"
#include "session.h"
#include "test_file.h"
#include "timed_run.h"

namespace {

const char kFillError[] = "failed to create test file (disk full or access denied)";
const char kReplacedError[] = "test file replaced during the run";
const char kInUseError[] = "test file in use by another run";
const char kForeignError[] = "a file that is not ours is at the test path";

// The text of a failed fill: a file found at the name and left alone says
// why; every other failure keeps the established text.
const char* fill_error(const ks_test_file& f) {
  if (f.refused == KS_REFUSED_IN_USE) return kInUseError;
  if (f.refused == KS_REFUSED_FOREIGN) return kForeignError;
  return kFillError;
}

// Waits the session's pause before a row, looking at the cancel flag at
// least every KS_SAMPLE_MS. True when cancelled.
bool pause_cancelled(const bench_session* s) {
  const double end = ks_now_ms() + static_cast<double>(s->pause_ms);
  for (;;) {
    if (s->cancel.load(std::memory_order_relaxed) != 0) return true;
    const double left = end - ks_now_ms();
    if (left <= 0.0) return false;
    ks_sleep_ms(left >= KS_SAMPLE_MS ? KS_SAMPLE_MS : static_cast<int32_t>(left) + 1);
  }
}

// What the wait for a row's slot of a schedule found.
enum class slot_wait { kRun, kLate, kCancelled };

// Waits until `slot_start` (CLOCK_REALTIME ns), looking at the cancel flag
// at least every KS_SAMPLE_MS. kLate, without waiting, when a test of
// `duration_ms` begun now would end after its slot of `slot_ns`; then
// *late_by_ns holds how far into its slot the driver was.
slot_wait wait_for_slot(const bench_session* s, int64_t slot_start, int32_t duration_ms,
                        int64_t* late_by_ns) {
  const int64_t now = ks_realtime_ns();
  const int64_t duration_ns = static_cast<int64_t>(duration_ms) * 1000000;
  if (now - slot_start > static_cast<int64_t>(s->slot_ns) - duration_ns) {
    *late_by_ns = now - slot_start;
    return slot_wait::kLate;
  }
  for (;;) {
    if (s->cancel.load(std::memory_order_relaxed) != 0) return slot_wait::kCancelled;
    const int64_t left = slot_start - ks_realtime_ns();
    if (left <= 0) return slot_wait::kRun;
    const int64_t left_ms = left / 1000000 + 1;
    ks_sleep_ms(left_ms >= KS_SAMPLE_MS ? KS_SAMPLE_MS : static_cast<int32_t>(left_ms));
  }
}

// How a row's test opens the file: a mix reads and writes.
int32_t access_of(const test_spec& spec) {
  if (spec.read_pct > 0 && spec.read_pct < 100) return KS_OPEN_READ_WRITE;
  return spec.is_read == 0 ? KS_OPEN_WRITE : KS_OPEN_READ;
}

// Runs the session's selected rows in order; returns the final state. Every
// error text and its errno are complete before the state that announces
// them is stored.
int32_t run_plan(bench_session* s) {
  bool first = true;
  int64_t slot = 0;  // the selected rows so far: this row's slot of a schedule
  for (int32_t i = 0; i < s->row_count; ++i) {
    const ks_session_row& row = s->rows[i];
    if (row.selected == 0) continue;
    if (s->cancel.load(std::memory_order_relaxed) != 0) return KESTRUM_STATE_CANCELLED;
    if (s->start_at_ns > 0) {
      // A schedule: the row starts at its slot, the wait takes the pause's
      // place, and a row that no longer fits in its slot is skipped.
      s->test_index.store(i, std::memory_order_relaxed);
      s->live_mbps.store(0.0, std::memory_order_relaxed);
      const int64_t slot_start = s->start_at_ns + slot * static_cast<int64_t>(s->slot_ns);
      ++slot;
      int64_t late_by = 0;
      const slot_wait w = wait_for_slot(s, slot_start, row.spec.duration_ms, &late_by);
      if (w == slot_wait::kCancelled) return KESTRUM_STATE_CANCELLED;
      if (w == slot_wait::kLate) {
        test_detail* late = &s->details[i];
        snprintf(late->late_reason, sizeof late->late_reason,
                 "ready %.2f s after its slot began, too late to run %.2f s in it",
                 static_cast<double>(late_by) / 1e9,
                 static_cast<double>(row.spec.duration_ms) / 1000.0);
        late->late.store(1, std::memory_order_release);
        first = false;
        continue;
      }
    } else if (!first && s->pause_ms > 0) {
      // The progress report names the row that the pause waits for.
      s->test_index.store(i, std::memory_order_relaxed);
      s->live_mbps.store(0.0, std::memory_order_relaxed);
      if (pause_cancelled(s)) return KESTRUM_STATE_CANCELLED;
    }
    first = false;
    s->test_index.store(i, std::memory_order_relaxed);
    s->live_mbps.store(0.0, std::memory_order_relaxed);
    test_spec spec = row.spec;
    // The eight tests of a mask take the session's duration.
    if (s->is_plan == 0) spec.duration_ms = static_cast<int32_t>(s->duration_ms);
    spec.data = static_cast<int32_t>(s->data);
    // Each row stamps its own id, so two rows that write the same blocks
    // with the same workers never write the same content.
    spec.run_id = s->run_id + static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    int32_t os_error = 0;
    ks_file* f = ks_file_open(&s->file, access_of(spec), 1, &os_error, spec.block_size);
    if (f == nullptr) {
      if (os_error == ESTALE) {
        // Another file at the name: not ours to read, write or delete.
        snprintf(s->error, sizeof s->error, "%s", kReplacedError);
      } else {
        // The text keeps 0 for a handle that could not be allocated.
        snprintf(s->error, sizeof s->error, "open failed for %s (os error %d)", row.label,
                 os_error);
      }
      s->error_errno.store(os_error != 0 ? os_error : ENOMEM, std::memory_order_relaxed);
      return KESTRUM_STATE_ERROR;
    }
    // What the host does to the figures: the workers inherit this thread's
    // CPU affinity, and another session on the device shares its load.
    test_detail* d = &s->details[i];
    d->cpus = ks_cpus_allowed();
    // A CPU quota of the process's group, read at both ends of the test.
    const ks_cpu_quota quota = ks_cpu_test_begin(d);
    const ks_share_mark mark = ks_share_begin(s->slot);
    d->shared_device.store(mark.shared, std::memory_order_relaxed);
    const int32_t r = ks_run_test(f, s->file_size, &spec, &s->cancel,
                                  &s->live_mbps, &s->results[i], d);
    if (ks_share_end(s->slot, mark)) d->shared_device.store(1, std::memory_order_relaxed);
    ks_cpu_test_end(d, quota);
    ks_file_close(f);
    if (r == KS_CANCELLED) return KESTRUM_STATE_CANCELLED;
    if (r != 0) {
      snprintf(s->error, sizeof s->error, "I/O error during %s", row.label);
      s->error_errno.store(-r, std::memory_order_relaxed);
      return KESTRUM_STATE_ERROR;
    }
  }
  return KESTRUM_STATE_DONE;
}

// Whether every selected row writes the file in one pass from its start:
// then the file is created empty and the first pass is its fill. A fill
// before it would spend the device's write cache (and the time of a whole
// pass) before the figures that show where that cache ends.
bool passes_only(const bench_session* s) {
  bool any = false;
  for (int32_t i = 0; i < s->row_count; ++i) {
    const ks_session_row& row = s->rows[i];
    if (row.selected == 0) continue;
    if (row.spec.one_pass == 0) return false;
    any = true;
  }
  return any;
}

}  // namespace

void bench_thread(void* arg) {
  bench_session* s = static_cast<bench_session*>(arg);
  // Before the fill and the workers, which inherit the mask: a write past
  // the host's file-size limit fails the run with EFBIG instead of
  // killing the host and leaving the file.
  ks_block_file_size_signal();
  s->test_index.store(-1, std::memory_order_relaxed);
  s->state.store(KESTRUM_STATE_PREPARING, std::memory_order_release);
  const int32_t fill = ks_file_fill(&s->file, passes_only(s) ? 0 : s->file_size, &s->cancel,
                                    &s->prep_pct, static_cast<int32_t>(s->data), s->run_id);
  if (fill == KS_CANCELLED) {
    s->state.store(KESTRUM_STATE_CANCELLED, std::memory_order_release);
  } else if (fill != 0) {
    snprintf(s->error, sizeof s->error, "%s", fill_error(s->file));
    s->error_errno.store(-fill, std::memory_order_relaxed);
    s->state.store(KESTRUM_STATE_ERROR, std::memory_order_release);
  } else {
    s->state.store(KESTRUM_STATE_RUNNING, std::memory_order_release);
    const int32_t end = run_plan(s);
    s->state.store(end, std::memory_order_release);
  }
  // Deletes the file only while its name still names it; once it is gone,
  // or replaced by another, the record holds nothing that free could touch.
  if (s->file.held_fd >= 0) ks_file_delete(&s->file);
  s->file_owned.store(s->file.held_fd >= 0 ? 1 : 0, std::memory_order_release);
  ks_share_leave(s->slot);
  s->active.store(0, std::memory_order_release);
}
