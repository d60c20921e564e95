// How much a write that fills a file system may take of it: the free space
// this user may fill, as the sustained profile sizes its file from.
#ifndef KESTRUM_HOST_RUN_FILL_ROOM_H_
#define KESTRUM_HOST_RUN_FILL_ROOM_H_

#include <cstdint>
#include <string>

#include "model/error.h"

namespace kcli {

// The bytes a test file in `dir` may fill: what statvfs gives this user
// (f_bavail blocks), plus the blocks of a test file an earlier run left
// there, which the run replaces; on a memory file system (tmpfs, ramfs or
// an overlay on one) no more than the memory left, so that the file never
// pushes the machine into swap. UINT64_MAX for a file system that reports
// no size and is not memory. Fails with the precheck's words when `dir`
// could hold no test file at all (missing, read-only, not a file system a
// test runs on, or too small for the smallest file).
Result<uint64_t> fill_room(const std::string& dir);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_FILL_ROOM_H_
