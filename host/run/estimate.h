// Where a plan's runs stand in time as the polls see them: the time since
// the first run began, the share of all runs done, the phase and its rate,
// and an estimate of the time left. Every host's progress view (the
// command line's live line, a window's status line) reads the one
// estimate, fed the same polls.
#ifndef KESTRUM_HOST_RUN_ESTIMATE_H_
#define KESTRUM_HOST_RUN_ESTIMATE_H_

#include <string>
#include <utility>

#include "model/plan.h"
#include "run/runner.h"

namespace kcli {

// "1:05" for 65 seconds, "1:02:03" from an hour on.
std::string clock_text(double seconds);

class RunClock {
 public:
  explicit RunClock(const RunPlan& plan) : plan_(plan) {}

  // As ProgressSink's calls of the same names: before each run, and after
  // every poll of it, with the host's monotonic milliseconds.
  void begin_run(int run, double now_ms);
  void update(const Progress& p, double now_ms);

  int run() const { return run_; }  // 0-based, of plan.runs
  // Since the first run began; 0 before it.
  double elapsed_ms(double now_ms) const { return first_start_ < 0 ? 0 : now_ms - first_start_; }
  // The time the runs still take: the fill (measured once a run has
  // filled, else guessed from the file's size), the tests left, the runs
  // after this one.
  double remaining_ms(const Progress& p, double now_ms) const;
  // The share of all runs done, in 0..1; it moves during a test too.
  double overall(const Progress& p, double now_ms) const;
  // The phase's name ("Preparing test file", "Flushing test file", the
  // test's label) and its rate in MB/s: the library's live rate in a test,
  // the share of the file written per second during the fill.
  std::pair<std::string, double> phase_and_rate(const Progress& p, double now_ms);

 private:
  RunPlan plan_;
  int run_ = 0;
  double first_start_ = -1;
  double fill_start_ = -1;
  double fill_written_ = -1;  // when the fill had written the whole file
  double fill_ms_ = -1;       // measured fill time of an earlier run
  double test_start_ = 0;
  int seen_index_ = -1;
};

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_ESTIMATE_H_
