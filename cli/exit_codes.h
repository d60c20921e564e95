// The exit status of every kestrum command, one table for the run and the
// subcommands alike (the manual page's EXIT STATUS). A signal that stopped
// a run gives 128 + the signal instead (run/runner.h, signal_exit_code).
#ifndef KESTRUM_CLI_EXIT_CODES_H_
#define KESTRUM_CLI_EXIT_CODES_H_

namespace kcli {

// Every run finished; the subcommand did what was asked.
inline constexpr int kExitDone = 0;
// A run failed, or the report could not be written; for compare
// --fail-slower, a document holds a failed run whose tests cannot be judged.
inline constexpr int kExitFailed = 1;
// A usage error, a failed check of the directory before the run, or an
// input that is not a readable result document.
inline constexpr int kExitUsage = 2;
// compare --fail-slower: a test is slower by more than the threshold.
inline constexpr int kExitSlower = 3;

}  // namespace kcli

#endif  // KESTRUM_CLI_EXIT_CODES_H_
