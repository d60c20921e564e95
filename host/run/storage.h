// What the CLI finds out about a directory before it starts a run: the
// checks that would otherwise fail half-way (missing, unwritable, full), the
// file system and the block device behind it, and whether it is memory.
#ifndef KESTRUM_HOST_RUN_STORAGE_H_
#define KESTRUM_HOST_RUN_STORAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "model/plan.h"
#include "model/storage_info.h"

namespace kcli {

// One line of /proc/self/mountinfo, with the octal escapes of the mount
// point and the source (\040 for a blank, ...) decoded.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;           // the directory of the file system mounted there
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::string super_options;  // "rw,lowerdir=...,upperdir=..." (escapes kept)
};

// Nullopt for a line that does not have the mountinfo layout.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// The mount that holds the absolute, canonical `path`, given the whole text
// of a mountinfo file: the entry whose mount point is the longest
// whole-component prefix of the path; of equal ones the last, since a later
// mount hides an earlier one on the same point.
std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& path);

// A mounted file system that a run could target, as a chooser lists it.
struct MountTarget {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  std::optional<DeviceInfo> device;  // the block device behind it, when one is
  uint64_t size_bytes = 0;           // 0 when the file system reports no size (ramfs)
  uint64_t free_bytes = 0;           // what this user may fill
  bool memory = false;               // tmpfs or ramfs
  bool read_only = false;
  bool writable = false;             // this user may create a file at the mount point
};

// The file systems of the text of a mountinfo file that can hold files (no
// proc, sysfs and the like; of mounts on one point the last), each with its
// size, free space and block device as statvfs and sysfs give them now.
// A mount point that cannot be looked at is left out.
std::vector<MountTarget> mounted_targets(std::string_view mountinfo);

// The block device behind a file system (model/storage_info.h), from the
// sysfs tree below `sys_root` ("/sys").
std::optional<DeviceInfo> block_device_info(unsigned major, unsigned minor,
                                            const std::string& sys_root);

// Names a block device from its number, reading the sysfs tree below
// `sys_root` (normally "/sys"): "/dev/vda1 on vda (256.0 GiB, rotational)".
// Sets `*memory` when the disk is RAM-backed (zram, brd). Empty when the
// number has no block device behind it.
std::string describe_block_device(unsigned major, unsigned minor, const std::string& sys_root,
                                  bool* memory);

// Resolves `dir` as every host names it: it exists, is a directory, and its
// canonical path (the Storage's path, nothing else set) is within the
// library's length limit. Fails with the reason worded for the user.
Result<Storage> resolve_dir(const std::string& dir);

// Checks that `dir` can hold the test file of `plan`: it exists, is a
// directory, is writable and not on a read-only mount, its canonical path is
// within the library's length limit, any test file left there is a plain
// file of its own, and the file system has room. Returns the canonical path
// and the storage description.
Result<Storage> precheck_dir(const std::string& dir, const RunPlan& plan);

// The value of `key` in a mount's comma-separated super options, with its
// octal escapes decoded ("upperdir" of an overlay); nullopt when absent.
std::optional<std::string> mount_option(std::string_view options, std::string_view key);

// MemAvailable from the text of /proc/meminfo, in bytes.
std::optional<uint64_t> parse_mem_available(std::string_view meminfo);

// The memory this process may still fill: MemAvailable, and the room
// (limit minus usage) of its memory cgroup and every ancestor of it, v2
// (memory.max, memory.current) or v1 (memory.limit_in_bytes,
// memory.usage_in_bytes); the least of them, with what set it.
struct MemoryRoom {
  uint64_t bytes = UINT64_MAX;
  std::string limit;  // "MemAvailable", "the memory cgroup /a/b"
};
MemoryRoom memory_room();

// The login name of `uid` from the user database; empty when it has none.
std::string user_name_of(unsigned uid);

// The process that holds an flock on the file `dev`/`ino`, from the text of
// /proc/locks (waiting requests, "->", are not holders); nullopt when the
// text names none, or only a process outside this PID namespace.
std::optional<long> flock_holder_pid(const std::string& proc_locks, uint64_t dev, uint64_t ino);

// Who holds the lock on the test file in `dir_fd`, as far as the system
// tells: "held by process 1234 of user other", "held by process 1234"
// when its owner cannot be read, or empty when nothing says. `proc_root`
// is where procfs is mounted.
std::string test_file_holder(int dir_fd, const std::string& proc_root = "/proc");

// Opens the directory at `path` as an O_PATH descriptor: it stays on the
// same directory when that is renamed or moved during the run. -1 when it
// cannot be opened.
int open_dir_handle(const std::string& path);

// What a name in a directory stands for: its device and inode.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of whatever is at the test file's name in the directory
// held by `dir_fd` (not following a link); nullopt when nothing is.
std::optional<FileId> test_name_id(int dir_fd);

// The current path of the test file when one is still in the directory
// held by `dir_fd` after a run; nullopt when it is gone (or `dir_fd` is
// -1). `before` is what was at the name when the run began: a file still
// there unchanged is not one the run made (the library leaves a file that
// is not its own alone), so it is not reported as left.
std::optional<std::string> test_file_left(int dir_fd, const std::optional<FileId>& before);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_STORAGE_H_
