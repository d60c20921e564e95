// What a sequence of runs says beyond its figures, worded once for every
// format and every host: the warnings under the table, the notes under
// them, how the runs ended, and the marks in the table (served from a
// cache, failed). The run loop (run/run_loop.h) gathers them run by run;
// a host prints or shows the words as they are.
#ifndef KESTRUM_HOST_MODEL_RUN_FINDINGS_H_
#define KESTRUM_HOST_MODEL_RUN_FINDINGS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/outcome.h"
#include "model/plan.h"
#include "model/run_report.h"
#include "model/storage_info.h"

namespace kcli {

struct RunFindings {
  std::vector<std::string> warnings;  // in the order the runs gave them
  std::vector<std::string> notes;     // shown under the warnings
  std::string outcome;                // empty while every run completed
  // Tests (indexed like `rows`) that a run served from a cache, and the
  // test a run failed in.
  std::array<bool, kMaxTests> cached{};
  std::array<bool, kMaxTests> failed{};
  // The rows the runs ran, as their reports name them.
  std::vector<Row> rows = seed_rows();
  // Gathered for the closing notes (close_findings): the measured tests
  // that the device's counters could not judge, and the 1 MiB tests whose
  // transfer buffers were on ordinary pages.
  uint32_t unjudged = 0;
  uint32_t scattered = 0;
};

// The note for a run with no block device whose counters can witness it:
// "no block device behind tmpfs: whether the figures come from a cache is
// unknown", or "the counters of vda1 (...) cannot be read: ...".
std::string no_witness_note(const Storage& storage);

// "test SEQ1M Q8T1 Read was paused for 2.5 s[ in run 2]; its figures are
// low", for the test labelled `label` of run `run` (0-based) of `runs`.
std::string pause_warning(const std::string& label, double paused_ms, int run, int runs);

// Adds what run `run` of `runs` found: a pause warning per test that was
// stopped or starved, the worker warnings, the host's effects (each said
// once however many runs saw it; `online_cpus` is the machine's), and,
// when `witnessed` (the run had a device to ask), a cache warning and mark
// per measured test that a cache served.
void add_run_findings(const RunOutcome& o, int run, int runs, bool witnessed, int online_cpus,
                      RunFindings* f);

// Whether a failed run's library refused a test file that another run
// holds: the host then names the holder (run/storage.h test_file_holder).
bool held_by_another_run(const RunReport& r);

// The reason a failed run gives: failure_text, and "; " and `holder` when
// one is named. Printable.
std::string failure_reason(const RunReport& r, const std::string& holder);

// "run failed: " and the reason, as a host prints it.
std::string run_failed_text(const std::string& reason);

// Marks the test that run `run` of `runs` failed in and says so as the
// outcome: "run failed: ...[ in run 2]".
void add_failure(const RunOutcome& o, int run, int runs, RunFindings* f);

// The outcome of run `run` cancelled by `by` ("SIGINT"): "cancelled by
// SIGINT during SEQ1M Q1T1 Read[ in run 2 of 3]; 2 of 8 tests finished[ in
// that run]".
std::string cancel_text(const std::string& by, const RunOutcome& o, int run, const RunPlan& plan);

// Said after the cancel when the session's test file is gone, as it should.
inline constexpr const char kTestFileRemoved[] = "; the test file is removed";

// The outcome of a stop by `by` between runs: "stopped by SIGTERM after 1
// of 3 runs".
std::string stopped_text(const std::string& by, int runs_done, int runs);

// "the test file PATH was not removed; remove it by hand". Printable.
std::string left_file_text(const std::string& path);

// Adds the notes that close the runs: the scattered buffers, and the tests
// whose cache verdict is unknown.
void close_findings(RunFindings* f);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_RUN_FINDINGS_H_
