// The free space of a directory as a file that fills it sees it.
#include "run/fill_room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kestrum.h"
#include "model/plan.h"
#include "run/storage.h"

namespace kcli {

Result<uint64_t> fill_room(const std::string& dir) {
  // The smallest file's precheck: every reason a run could not start at all.
  RunPlan smallest;
  smallest.size_mb = KESTRUM_MIN_SIZE_MB;
  Result<Storage> storage = precheck_dir(dir, smallest);
  if (!storage) return storage.error();
  struct statvfs vfs;
  if (statvfs(storage->path.c_str(), &vfs) != 0) {
    const int err = errno;
    return Error{dir + ": " + strerror(err), err};
  }
  uint64_t room = UINT64_MAX;
  if (vfs.f_blocks != 0) {
    room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::string left =
        storage->path + (storage->path == "/" ? "" : "/") + KESTRUM_TEST_FILE_NAME;
    struct stat st;
    // precheck_dir has refused a name that is not a plain file of one link.
    if (lstat(left.c_str(), &st) == 0) room += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  if (!storage->memory_fs.empty()) room = std::min(room, memory_room().bytes);
  return room;
}

}  // namespace kcli
