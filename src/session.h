// The session record: all that one session holds, from the settings the
// host gave to the texts of its reports. Data only; calls nothing.
#ifndef KESTRUM_SRC_SESSION_H_
#define KESTRUM_SRC_SESSION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kestrum.h"
#include "plan.h"
#include "platform.h"
#include "test_file.h"
#include "thread_annotations.h"
#include "timed_run.h"

// The lock of the session table (defined with it in export.cpp). Guards
// the claim of a slot in start and its release in free, so hosts that call
// from several threads never get one slot twice, and the directory
// identities that start compares between sessions.
extern ks_mutex g_slot_lock;

// The result report's buffer: a plan's header and sixteen rows of both
// directions, each figure below 10^12, take under 8 KiB; the 1.0 report
// takes under 2 KiB.
constexpr size_t KS_RESULT_JSON_CAP = 12288;

// All state of one session; a value-initialised record is a fresh session.
// The controlling thread writes the settings (dir .. duration_ms, thread)
// before the driver starts and `cancel` while it runs; the driver writes
// state, test_index, live_mbps, prep_pct, results, details, error and
// error_errno.
// `state` is stored with release order after the error text, its errno or
// the results it announces; readers load it with acquire order.
struct bench_session {
  std::atomic<int32_t> state{KESTRUM_STATE_PENDING};
  std::atomic<int32_t> cancel{0};
  char dir[1024] = {};
  // The test file's path as the host spelled the directory: compared
  // between sessions when a directory cannot be opened; never opened.
  char path[1200] = {};
  uint64_t file_size = 0;
  int32_t file_size_mb = 0;
  uint32_t test_mask = 0;
  uint32_t duration_ms = 0;
  // 1 for a session of kestrum_start_plan: its reports are those of a
  // plan (schema 2), its rows those of the host's plan. 0 for
  // kestrum_start: the rows are the eight tests of KS_PLAN at their bits,
  // `selected` by the mask, and the reports keep their 1.0 texts.
  int32_t is_plan = 0;
  int32_t row_count = 0;
  ks_session_row rows[KS_MAX_ROWS] = {};
  // A plan's settings: its file size in MiB (no 32 GiB cap), the pause
  // before each row but the first, the test data and the engine.
  uint64_t size_mb = 0;
  uint32_t pause_ms = 0;
  uint32_t data = KESTRUM_DATA_SEED;
  uint32_t engine = KESTRUM_ENGINE_THREADS;
  // A plan's schedule: row k starts at start_at_ns + k x slot_ns on
  // CLOCK_REALTIME; 0 and 0 without one.
  int64_t start_at_ns = 0;
  uint64_t slot_ns = 0;
  // Tells this session's unique data from every other run's (the clock at
  // start, the process and the slot).
  uint64_t run_id = 0;
  // The row that runs or ran last, or that the pause before it waits for;
  // -1 before the first.
  std::atomic<int32_t> test_index{-1};
  std::atomic<double> live_mbps{0.0};
  std::atomic<double> prep_pct{0.0};
  test_result results[KS_MAX_ROWS] = {};
  // Indexed like results; each publishes itself as test_detail says.
  test_detail details[KS_MAX_ROWS] = {};
  char error[256] = {};
  // The errno of the failure that ended the run in KESTRUM_STATE_ERROR
  // (ENOMEM when the test file's handle could not be allocated), else 0.
  std::atomic<int32_t> error_errno{0};
  char progress_json[8192] = {};
  // A plan's sixteen rows with both directions' figures fit (see report.h).
  char result_json[KS_RESULT_JSON_CAP] = {};
  ks_thread* thread = nullptr;
  // 1 from start until the driver has ended (its last store).
  std::atomic<int32_t> active{0};
  // 1 while the driver has ended but still holds a test file that it
  // created and could not delete (a read-only remount): free tries again.
  // Stored by the driver with release order before `active`, and by free.
  // While `active` or this is set, no other session may start on the same
  // directory, named by the same path text or by the same dir_id: its fill
  // would take over the file that this session's free then deletes.
  std::atomic<int32_t> file_owned{0};
  // The directory and the test file, held by identity. Opened by start on
  // the host's thread, used by the driver, deleted and closed by free.
  ks_test_file file;
  ks_dir_id dir_id KS_GUARDED_BY(g_slot_lock) = {0, 0, 0};
  // The process that started the session: in a child forked from it, the
  // session is only a copy without its threads, and belongs to the parent.
  int32_t owner_pid = 0;
  // The session's slot in the table, for the device table of
  // device_share.h; -1 for a record outside the table (a test's own).
  int32_t slot = -1;
};

static_assert(sizeof(bench_session::dir) > KESTRUM_MAX_DIR_LEN,
              "the longest directory start accepts fits with its NUL");

#endif  // KESTRUM_SRC_SESSION_H_
