// Runs sessions of the library back to back and turns SIGINT, SIGTERM and
// SIGHUP into a cancel: the session is always freed, which joins its thread
// and deletes the test file, before the process goes on to exit.
#ifndef KESTRUM_CLI_RUNNER_H_
#define KESTRUM_CLI_RUNNER_H_

#include <string>

#include "error.h"
#include "options.h"
#include "progress.h"
#include "report.h"

namespace kcli {

// Installs the handlers (first signal asks for a cancel, later ones only
// say that the stop is under way) and ignores SIGPIPE, so that a closed
// pipe or terminal cannot end the process before the session is freed.
void install_signal_handlers(bool stderr_is_terminal);

// The first stopping signal received, or 0.
int pending_signal();

const char* signal_name(int sig);

// How a session that ran ended, with the library's result report (also a
// partial one, or its error report in `failed`).
struct RunOutcome {
  enum Kind { done, cancelled, failed } kind = done;
  RunReport report;
  std::string where;   // cancelled: "while preparing the test file", "during ..."
};

// One session on the canonical `dir` with `settings`; polls the progress
// into `view` until the run ends or a signal arrives, then frees it. Fails,
// without a report, when the library refuses the start or its reports
// cannot be read.
Result<RunOutcome> run_session(const Settings& settings, const std::string& dir,
                               ProgressView* view);

double now_ms();

// The cause of a failed run in words, from the errno of the failure that
// ended it: "cannot create threads (resource limit)" for EAGAIN, "out of
// memory", "no such directory", ...; strerror's text for the others. The
// library's report keeps its own text; this is what the CLI prints beside
// it once the library passes the errno on.
std::string failure_cause(int err);

}  // namespace kcli

#endif  // KESTRUM_CLI_RUNNER_H_
