// Runs sessions of the library back to back and turns every signal that
// would end the process into a cancel: the session is always freed, which
// joins its thread and deletes the test file, before the process exits.
#ifndef KESTRUM_HOST_RUN_RUNNER_H_
#define KESTRUM_HOST_RUN_RUNNER_H_

#include <array>
#include <string>
#include <vector>

#include "run/device_counters.h"
#include "model/error.h"
#include "model/host_effects.h"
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

// What a host shows while a session runs. The runner calls it on the
// polling thread only: update() after every poll until a cancel is asked
// for, clear() once when a signal asks for it.
class ProgressSink {
 public:
  virtual void update(const Progress& p, double now_ms) = 0;
  virtual void clear() = 0;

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

// How a session that ran ended, with the library's result report (also a
// partial one, or its error report in `failed`).
struct RunOutcome {
  enum Kind { done, cancelled, failed } kind = done;
  RunReport report;
  // The library's detail report of the run, as it wrote it.
  std::string detail;
  std::string where;   // cancelled: "while preparing the test file", "during ..."
  // Per measured test (indexed like kPlan), how long the process was
  // stopped or starved while it ran; its figures are low by that much.
  std::array<double, kTestCount> paused_ms{};
  // Per measured test, whether the block device's counters saw its data.
  std::array<ServedFrom, kTestCount> served{};
  // What the host did to the figures, from the detail report.
  HostEffects effects;
  // The measured 1 MiB tests whose transfer buffers were on ordinary pages.
  uint32_t scattered_buffers = 0;
};

// One session of `plan` on the canonical `dir`; polls the progress into
// `view` (and `witness`, which may be null) until the run ends or a
// signal arrives, then frees it. Fails, without a report, when the library
// refuses the start or its reports cannot be read.
Result<RunOutcome> run_session(const RunPlan& plan, const std::string& dir,
                               ProgressSink* view, DeviceWitness* witness = nullptr);

double now_ms();


}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_RUNNER_H_
