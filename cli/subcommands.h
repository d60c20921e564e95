// The subcommands that read result documents instead of running the
// library: `kestrum merge FILE...`, `kestrum compare BASE NEW` and
// `kestrum report FILE` (the HTML page).
#ifndef KESTRUM_CLI_SUBCOMMANDS_H_
#define KESTRUM_CLI_SUBCOMMANDS_H_

#include <string>
#include <string_view>

namespace kcli {

// True for "merge", "compare" and "report": the first word of a
// subcommand's line.
bool is_subcommand(std::string_view word);

// Runs the subcommand named by argv[0] with the arguments after it; returns
// the exit code: 0, 2 for a usage error or a document that cannot be read
// (one line on stderr that names the file, nothing on stdout), or, for
// compare with --fail-slower, 3 when a test got slower by more than that.
int run_subcommand(int argc, char** argv, const std::string& version_text);

}  // namespace kcli

#endif  // KESTRUM_CLI_SUBCOMMANDS_H_
