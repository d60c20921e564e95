// Where the report goes: stdout, or the -o file, which is written to a
// temporary file beside it and renamed over it only when the run succeeded,
// so that a failed or interrupted run leaves a previous report untouched.
// A path that is, or resolves to, the test file is refused.
#ifndef KESTRUM_CLI_OUTPUT_H_
#define KESTRUM_CLI_OUTPUT_H_

#include <cstdio>
#include <string>

#include "error.h"

namespace kcli {

struct Output {
  FILE* file = stdout;
  std::string path;    // as given; empty for stdout
  std::string target;  // the file the report replaces, symlinks followed
  std::string temp;    // the temporary beside `target`; empty when written in place
};

// Opens the destination for `path` (empty: stdout) before the run, so that
// a path that cannot be written is refused before anything starts. `dir`
// is the canonical directory of the run: a path naming its test file, by
// any name (symlink, hard link, relative path, "..") is refused. A device,
// FIFO or socket (/dev/null, a pipe) is written in place.
Result<Output> open_output(const std::string& path, const std::string& dir);

// Ends the output: when `keep`, flushes it and renames the temporary over
// the target; otherwise removes the temporary and leaves the target as it
// was. Fails when the report cannot be written or renamed.
Result<> close_output(Output* out, bool keep);

}  // namespace kcli

#endif  // KESTRUM_CLI_OUTPUT_H_
