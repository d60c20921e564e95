// One session of the library, polled without blocking, and the signals
// that a host may turn into a stop: with the handlers installed, every
// signal that would end the process becomes a cancel, so the session is
// always freed (its thread joined, its test file deleted) before the
// process exits. run/run_loop.h runs a plan's sessions back to back.
#ifndef KESTRUM_HOST_RUN_RUNNER_H_
#define KESTRUM_HOST_RUN_RUNNER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/device_counters.h"
#include "model/error.h"
#include "model/outcome.h"
#include "model/plan.h"
#include "model/run_report.h"

namespace kcli {

// The library's progress report as data.
struct Progress {
  int state = 0;  // KESTRUM_STATE_*
  std::string current_test;
  int test_index = -1;
  int tests_total = 0;
  int tests_done = 0;
  double live_mbps = 0;
  double prep_pct = 0;
  double percent = 0;
};

// Fails when the text is not a progress report.
Result<Progress> parse_progress(const std::string& json);

// What a host shows while a run goes on. The run loop calls it on the
// polling thread only: begin_run() before each session of a plan starts,
// update() after every poll until a cancel is asked for, clear() once when
// a stop asks for it, end_run() once the session has ended.
class ProgressSink {
 public:
  virtual void begin_run(int run, double now_ms) = 0;
  virtual void update(const Progress& p, double now_ms) = 0;
  virtual void clear() = 0;
  virtual void end_run() = 0;

 protected:
  ~ProgressSink() = default;
};

// The signals that end a process by default and can be caught, less the
// ones a fault raises (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) and SIGPIPE:
// HUP, INT, QUIT, TERM, USR1, USR2, ALRM, VTALRM, PROF, XCPU, XFSZ, IO,
// PWR, STKFLT and the real-time signals.
std::vector<int> stopping_signals();

// Installs the handlers for stopping_signals() (the first asks for a
// cancel, later ones only say that the stop is under way), with SA_RESTART,
// and ignores SIGPIPE, so that a closed pipe or terminal cannot end the
// process before the session is freed (writes then fail with EPIPE).
void install_signal_handlers(bool stderr_is_terminal);

// The first stopping signal received, or 0.
int pending_signal();

// "SIGQUIT", "SIGRTMIN+3".
std::string signal_name(int sig);

// 128 + the signal, as a shell reports a process it ended; SIGHUP gives
// 130 like SIGINT.
int signal_exit_code(int sig);

// How a host asks the run loop to stop. The loop asks before each poll and
// once more as each session ends, on the polling thread; the first answer
// that is not empty cancels the session under way and starts no other.
class StopSource {
 public:
  // Empty while no stop is asked for; else who asked, as the outcome names
  // it ("cancelled by SIGINT ..."): "SIGINT", "the user".
  virtual std::string stop_requested_by() = 0;

 protected:
  ~StopSource() = default;
};

// The stop that the stopping signals ask for once install_signal_handlers
// has run: the first signal's name. Without the handlers it never asks.
class SignalStop final : public StopSource {
 public:
  std::string stop_requested_by() override;
};

// A stop that the host asks for itself (a window's button, a binding's
// call), on the polling thread.
class StopRequest final : public StopSource {
 public:
  void request(std::string by) { by_ = std::move(by); }
  std::string stop_requested_by() override { return by_; }

 private:
  std::string by_;
};

// One session of the library, polled step by step on the host's thread:
// start(), then poll() until it says that the session ended, then finish().
// Nothing here sleeps; only finish() (and the destructor of a session that
// was never finished) blocks, while the library joins the run's thread.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Frees a session still held: the run is cancelled, its thread joined
  // and its test file deleted.
  ~Session();

  // Starts a session of `plan` on the canonical `dir`; its progress goes to
  // `view` (not null) and `witness` (may be null), which outlive the
  // session. Fails, holding nothing, when the library refuses the start.
  Result<> start(const RunPlan& plan, const std::string& dir, ProgressSink* view,
                 DeviceWitness* witness);

  // One poll at `now_ms` (monotonic milliseconds, from the host's clock);
  // `stop` asks for a cancel, the first time it is true. True once the run
  // has ended or its progress cannot be read: then finish(). A gap between
  // polls far longer than wait_ms() counts as a pause of the test under way.
  bool poll(double now_ms, bool stop);

  // How long the host should wait before the next poll: shorter once the
  // run is cancelled, so that its end is seen soon.
  long wait_ms() const;

  // Fetches the reports and frees the session. `stopped`: a stop was asked
  // for by now, also after the last poll, which makes a run that was not
  // failed a cancelled one. Fails, without a report, when the reports
  // cannot be read.
  Result<RunOutcome> finish(bool stopped);

 private:
  // `p` with its test index turned from the session's row into the plan's.
  Progress plan_indexed(Progress p) const;
  int32_t id_ = -1;
  RunPlan plan_;
  ProgressSink* view_ = nullptr;
  DeviceWitness* witness_ = nullptr;
  Progress last_;
  // What was under way when the cancel was asked for: the polls after it
  // see the run winding down (a test already stopped reads as between
  // tests), so they cannot say where it was stopped.
  Progress at_cancel_;
  bool cancelled_ = false;
  int state_ = 0;
  std::optional<Error> unreadable_;
  std::array<double, kMaxTests> paused_ms_{};
  // A plan session: the plan's index of each row the library was given.
  std::vector<int> slots_;
  double polled_ = -1;
};

double now_ms();


}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_RUNNER_H_
