// The words the CLI prints for the cause of a failed run.
#include "run/runner.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kcli {
namespace {

TEST(FailureCause, NamesTheCauseOfEachErrno) {
  struct Case {
    int err;
    const char* want;
  };
  const Case kCases[] = {
      {EAGAIN, "cannot create threads (resource limit)"},
      {ENOMEM, "out of memory"},
      {ENOENT, "no such directory"},
      {ENOTDIR, "not a directory"},
      {ENOSPC, "disk full"},
      {EDQUOT, "disk quota exceeded"},
      {EROFS, "read-only file system"},
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in the system"},
      {EFBIG, "file too large for the limit (ulimit -f)"},
      {EIO, "I/O error or a transfer cut short"},
      {EXDEV, "Invalid cross-device link"},  // strerror's text for the rest
      {0, "unknown cause"},
      {-5, "unknown cause"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(failure_cause(c.err), c.want);
  }
}

}  // namespace
}  // namespace kcli
