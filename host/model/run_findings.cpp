// The words of the warnings, notes and outcomes of a sequence of runs.
#include "model/run_findings.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "model/buffers.h"
#include "model/host_effects.h"
#include "model/served.h"
#include "model/text.h"

namespace kcli {

namespace {

// The library's error text when another run holds the test file's lock.
constexpr const char kInUseText[] = "test file in use by another run";

// " in run 2" when there are several runs to tell apart.
std::string in_run(int run, int runs) {
  // `run` counts from 0 and the text from 1, so run 1 of 3 gives " in run 2"; a single run gives
  // an empty string.
  return runs > 1 ? " in run " + std::to_string(run + 1) : std::string();
}

void add_pause_warnings(const RunOutcome& o, int run, int runs, RunFindings* f) {
  for (int i = 0; i < kMaxTests && i < static_cast<int>(o.report.rows.size()); ++i) {
    if (o.paused_ms[i] > 0) {
      f->warnings.push_back(
          pause_warning(row_label(o.report.rows[static_cast<size_t>(i)]), o.paused_ms[i], run, runs));
    }
  }
}

// The CPU affinity and sessions sharing the device, each said once however
// many runs saw it.
void add_host_warnings(const RunOutcome& o, int online_cpus, RunFindings* f) {
  // Bit i is set when test i has figures, so that host_warnings is told which tests this run
  // measured.
  uint32_t measured = 0;
  for (int i = 0; i < kMaxTests; ++i) measured |= o.report.tests[i].done ? 1u << i : 0u;
  for (const std::string& w : host_warnings(o.effects, measured, online_cpus, &o.report.rows)) {
    // The whole text is compared with the warnings gathered so far: a repeat from a later run is
    // dropped, while a text that differs at all gets its own line.
    if (std::find(f->warnings.begin(), f->warnings.end(), w) == f->warnings.end()) {
      f->warnings.push_back(w);
    }
  }
}

// Marks and warns for each test that the device did not see, and keeps the
// measured tests that it could not judge.
void add_cache_warnings(const RunOutcome& o, int run, int runs, RunFindings* f) {
  for (int i = 0; i < kMaxTests && i < static_cast<int>(o.report.rows.size()); ++i) {
    const ServedFrom& s = o.served[i];
    if (!o.report.tests[i].done) continue;
    // The bit stays set once one run leaves the test unjudged, even if another run could judge it;
    // close_findings turns the mask into a single note.
    if (s.verdict == Served::unknown) f->unjudged |= 1u << i;
    if (s.verdict != Served::cache) continue;
    f->cached[i] = true;
    const Row& row = o.report.rows[static_cast<size_t>(i)];
    const std::string label = row_label(row) + in_run(run, runs);
    f->warnings.push_back(cache_warning(label.c_str(), row.write(), s));
  }
}

}  // namespace

std::string no_witness_note(const Storage& storage) {
  const std::string fs = printable(storage.fs_type);
  // A dev_major of 0 is taken as no block device. The file system type then names the place, or
  // the path when the type is empty.
  const std::string what = storage.dev_major != 0
                               ? "the counters of " + printable(storage.device) + " cannot be read"
                               : "no block device behind " +
                                     (fs.empty() ? printable(storage.path) : fs);
  return what + ": whether the figures come from a cache is unknown";
}

std::string pause_warning(const std::string& label, double paused_ms, int run, int runs) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", paused_ms / 1000.0);
  return "test " + label + " was paused for " + seconds + " s" +
         in_run(run, runs) + "; its figures are low";
}

void add_run_findings(const RunOutcome& o, int run, int runs, bool witnessed, int online_cpus,
                      RunFindings* f) {
  // The rows are replaced by those of the latest run while the masks and marks build up over the
  // runs, so bit i and mark i are read against row i of the last report added.
  f->rows = o.report.rows;
  f->scattered |= o.scattered_buffers;
  add_pause_warnings(o, run, runs, f);
  // The returned vector lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (std::string& w : worker_warnings(o.report, run, runs)) f->warnings.push_back(std::move(w));
  for (std::string& w : engine_warnings(o.report, run, runs)) f->warnings.push_back(std::move(w));
  add_host_warnings(o, online_cpus, f);
  if (witnessed) add_cache_warnings(o, run, runs, f);
}

// The comparison is exact: an error text with anything added before or after it does not count as
// a held file.
bool held_by_another_run(const RunReport& r) { return r.error == kInUseText; }

std::string failure_reason(const RunReport& r, const std::string& holder) {
  std::string why = failure_text(r);
  if (!holder.empty()) why += "; " + holder;
  return printable(why);
}

std::string run_failed_text(const std::string& reason) { return "run failed: " + reason; }

void add_failure(const RunOutcome& o, int run, int runs, RunFindings* f) {
  // The report still shows what the run measured, and where it failed.
  const std::string test = failed_test(o.report);
  // failed_test gives only a label, so the loop looks for its row again, with the same condition
  // (started but not done) as well as the label. When no test is known the label is empty and
  // nothing is marked, but the outcome below is still set.
  for (int i = 0; i < kMaxTests && i < static_cast<int>(o.report.rows.size()); ++i) {
    if (!test.empty() && row_label(o.report.rows[static_cast<size_t>(i)]) == test &&
        o.report.detail.tests[i].present && !o.report.detail.tests[i].done) {
      f->failed[i] = true;
      break;
    }
  }
  f->outcome = printable(failure_outcome(o.report)) + in_run(run, runs);
}

std::string cancel_text(const std::string& by, const RunOutcome& o, int run, const RunPlan& plan) {
  int finished = 0;
  // A bool adds 0 or 1; slots that the report did not fill keep `done` false and add nothing.
  for (const Figures& t : o.report.tests) finished += t.done;
  std::string what = "cancelled by " + by + " " + o.where;
  if (plan.runs > 1) {
    what += " in run " + std::to_string(run + 1) + " of " + std::to_string(plan.runs);
  }
  // The total counts the selected tests, with the mask first cut to the bits that all_mask allows.
  what += "; " + std::to_string(finished) + " of " +
          std::to_string(count_tests(plan.mask & plan.all_mask())) +
          " tests finished";
  if (plan.runs > 1) what += " in that run";
  return what;
}

// `runs_done` is a count of completed runs, not a 0-based index like `run` in the functions above.
std::string stopped_text(const std::string& by, int runs_done, int runs) {
  return "stopped by " + by + " after " + std::to_string(runs_done) + " of " +
         std::to_string(runs) + " runs";
}

std::string left_file_text(const std::string& path) {
  return "the test file " + printable(path) + " was not removed; remove it by hand";
}

// Call it once, after the last run was added: each call appends its notes again.
void close_findings(RunFindings* f) {
  if (f->scattered != 0) f->notes.push_back(kScatteredBuffersNote);
  if (f->unjudged != 0) {
    // This plan exists only to name tests: describe_tests gets the gathered rows and a mask of the
    // unjudged ones.
    RunPlan unjudged;
    unjudged.rows = f->rows;
    unjudged.mask = f->unjudged;
    f->notes.push_back("the device's counters could not be read during " +
                       describe_tests(unjudged) +
                       ": whether those figures come from a cache is unknown");
  }
}

}  // namespace kcli
