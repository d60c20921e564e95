// Where the report goes: stdout, or the -o file. A regular file (or a new
// name) gets a temporary file beside it that is renamed over it only when
// the run succeeded; a symlink to a regular file is written through, also
// only at the end; a character device (/dev/null, a terminal) is written in
// place. So a failed or interrupted run leaves a previous report untouched.
// Refused before anything starts: the test file by any name, a block
// device, a FIFO, a socket, a directory, and a symlink in a sticky
// world-writable directory that belongs neither to the caller nor to the
// directory's owner.
#ifndef KESTRUM_HOST_RUN_OUTPUT_H_
#define KESTRUM_HOST_RUN_OUTPUT_H_

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/error.h"

namespace kcli {

struct Output {
  FILE* file = stdout;
  std::string path;   // as given; empty for stdout
  int dir_fd = -1;    // the directory that holds the name `path` ends in
  std::string name;   // that name, in dir_fd
  std::string temp;   // the temporary in dir_fd renamed over `name`; empty otherwise
  // `name` is a symlink: the report is kept in an unnamed file until the
  // end, then written through the link into the regular file it names.
  bool through_link = false;
  bool link_target_existed = false;  // the link named a file at the start
  dev_t target_dev = 0;              // that file, held by identity
  ino_t target_ino = 0;
  mode_t new_mode = 0644;            // for a file the link's end creates
  std::vector<std::pair<dev_t, ino_t>> links;  // every link followed, checked again at the end
};

// Opens the destination for `path` (empty or "-": stdout) before the run,
// so that a path that cannot be written is refused before anything starts.
// `dir` is the canonical directory of the run: a path naming its test file,
// by any name (symlink, hard link, relative path, "..") is refused. Never
// opens anything that could block (a FIFO) or act on an open.
Result<Output> open_output(const std::string& path, const std::string& dir);

// Ends the output: when `keep`, flushes it and puts it in place (rename,
// or the write through the link); otherwise removes the temporary and
// leaves FILE as it was. Fails when the report cannot be written or put in
// place, or when what the link names changed since open_output.
Result<> close_output(Output* out, bool keep);

// Writes `text` whole into `out` and closes it: the one way every command
// writes an output. The file that -o named gets the text only when `keep`
// and all of it was written (an empty text writes nothing); otherwise it is
// left as it was. Fails with "cannot write WHAT: reason" when the text
// could not be written, or with close_output's reason.
Result<> write_output(Output* out, const std::string& text, bool keep, const char* what);

// True when close_output(out, false) leaves FILE as it was found: the
// report would have replaced it, not been written into it as it went.
bool output_deferred(const Output& out);

// A name for the temporary of `base` in its directory: "." + base + "."
// + `suffix`, with `base` cut (at a UTF-8 character boundary) so that the
// whole stays within NAME_MAX bytes however long `base` is.
std::string temporary_name(const std::string& base, const std::string& suffix);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_OUTPUT_H_
