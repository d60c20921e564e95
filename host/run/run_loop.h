// The run loop that every host drives: the runs of a plan back to back, as
// a step that never blocks but when a session ends (the library joins its
// thread). Each step polls the session under way once, updates what the
// runs found (figures, warnings, notes, how they ended) and says whether
// all is done; it starts the plan's next run itself. The command line
// drives it with sleeps (run_to_end), a window from a timer, a binding from
// its own loop; each prints or shows the events the loop hands back.
#ifndef KESTRUM_HOST_RUN_RUN_LOOP_H_
#define KESTRUM_HOST_RUN_RUN_LOOP_H_

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/plan.h"
#include "model/run_findings.h"
#include "model/run_report.h"
#include "model/served.h"
#include "model/storage_info.h"
#include "run/device_counters.h"
#include "run/runner.h"
#include "run/storage.h"

namespace kcli {

// What the user has to hear as it happens, in the order it happened; the
// command line prints "kestrum: " and the text on stderr.
struct RunEvent {
  enum Kind {
    file_left,   // "the test file ... was not removed; remove it by hand"
    run_failed,  // "run failed: ..."
    cancelled,   // the cancel's outcome, and whether the test file is gone
    stopped,     // "stopped by ... after 1 of 3 runs"
  } kind;
  std::string text;
};

// The runs of a plan and how they ended.
struct Runs {
  // Per run that gave a report, in order: its result report, its detail
  // report (or empty) and the device's witness of its tests.
  std::vector<RunReport> reports;
  std::vector<std::string> details;
  std::vector<std::array<ServedFrom, kMaxTests>> served;
  RunFindings findings;    // the words and marks beyond the figures
  bool failed = false;     // a run failed, or could not be started or read
  bool file_left = false;  // a test file outlived its session
  std::string stopped_by;  // who asked for a stop; empty when none did
};

class RunLoop {
 public:
  // `storage`: the precheck of the plan's directory (its canonical path,
  // its device); `dir_fd`: a handle of it (open_dir_handle), through which
  // a test file left behind is found, or -1. `view` and `stop` are not
  // null and outlive the loop. Nothing starts before the first step.
  RunLoop(const RunPlan& plan, const Storage& storage, int dir_fd, ProgressSink* view,
          StopSource* stop);

  // One step at `now_ms` (the host's monotonic clock, as now_ms() gives
  // it): starts the next run when none is under way, polls it once, and
  // when it has ended takes its outcome. True once every run is over;
  // later steps do nothing. Blocks only while a session that ended is
  // freed.
  bool step(double now_ms);

  bool done() const { return done_; }

  // How long the host should wait before the next step: 0 when the next
  // run is to start.
  long wait_ms() const { return active_ ? session_.wait_ms() : 0; }

  // The events since the last call, oldest first.
  std::vector<RunEvent> take_events();

  // What the runs gave so far; complete once done().
  const Runs& runs() const { return runs_; }

 private:
  // Starts run `next_run_`; false (and done) when the library refused it.
  bool begin_run(double now_ms);
  // Takes the outcome of the session that ended; false when no run follows.
  bool end_run();
  void finish();
  void event(RunEvent::Kind kind, std::string text);

  RunPlan plan_;
  Storage storage_;
  int dir_fd_;
  ProgressSink* view_;
  StopSource* stop_;
  std::vector<std::string> devices_;  // whose counters witness the runs
  std::optional<DeviceWitness> witness_;
  std::optional<FileId> before_;      // at the test file's name as a run began
  Session session_;
  bool first_ = true;
  bool active_ = false;  // a session is under way
  bool done_ = false;
  int next_run_ = 0;
  std::vector<RunEvent> events_;
  Runs runs_;
};

// Drives `loop` to its end from the caller's thread, sleeping between the
// steps (a signal ends a sleep early), and hands each event to `on_event`
// as it comes. For a host without a loop of its own.
void run_to_end(RunLoop* loop, const std::function<void(const RunEvent&)>& on_event);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_RUN_LOOP_H_
