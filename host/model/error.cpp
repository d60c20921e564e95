// Failures in words.
#include "model/error.h"

#include <cerrno>
#include <cstring>

namespace kcli {

std::string failure_cause(int err) {
  switch (err) {
    case EAGAIN: return "cannot create threads (resource limit)";
    case ENOMEM: return "out of memory";
    case ENOENT: return "no such directory";
    case ENOTDIR: return "not a directory";
    case ENOSPC: return "disk full";
    case EDQUOT: return "disk quota exceeded";
    case EROFS: return "read-only file system";
    case EACCES:
    case EPERM: return "permission denied";
    case EMFILE: return "too many open files";
    case ENFILE: return "too many open files in the system";
    case EFBIG: return "file too large for the limit (ulimit -f)";
    // The library reports a transfer cut short (a file that shrank) as EIO.
    case EIO: return "I/O error or a transfer cut short";
    default: break;
  }
  if (err <= 0) return "unknown cause";
  // The untranslated text, like the library's reports: never the locale's.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "errno " + std::to_string(err);
}

}  // namespace kcli
