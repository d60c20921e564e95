// The directory pre-check, mountinfo and sysfs parsing, and who holds the
// test file's lock.
#include "run/storage.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <vector>

#include "kestrum.h"
#include "model/read_file.h"
#include "run/sysfs.h"

namespace kcli {

namespace {

// Decides before a run whether its test file may be written in a directory, and finds out what
// storage lies beneath it. precheck_dir resolves the path, fills a Storage from statfs, mountinfo
// and sysfs, then runs the checks in order and returns the first error. The mountinfo parsing also
// serves the cgroup memory lookup and the list of mounted targets. The lock and leftover lookups
// know the test file by device and inode, reached through a directory handle rather than a path.
// No state is kept between calls.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

// Undoes the kernel's escapes in mountinfo fields: `\040` becomes 0*64 + 4*8 + 0 = 32, a blank.
// The first digit stops at 3, so the value fits a byte (`\377` is 255); a backslash without three
// such digits is copied as it stands.
std::string decode_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs of blanks count as one separator, so no field is empty. The views point into `line`, which
// must outlive them.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// True when `prefix` is `path` or a whole-component prefix of it.
bool holds(const std::string& prefix, const std::string& path) {
  // The root needs its own case: after the prefix "/" the next character of "/home" is 'h', not a
  // slash.
  if (prefix == "/") return true;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // The character after the prefix decides: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Gives the first line without trailing blanks, or "" when the file is missing or empty; callers
// take "" as "this device has no such attribute".
std::string read_line(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string dir_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/a" has its only slash at 0 and gives "/", not an empty string.
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A block device's directory in sysfs, found from its number, and its
// whole disk's (the same directory unless the device is a partition).
struct SysfsNode {
  std::string node;
  std::string name;
  bool partition = false;
  std::string disk_dir;
  std::string disk;
};

std::optional<SysfsNode> sysfs_node(unsigned major_no, unsigned minor_no,
                                    const std::string& sys_root) {
  std::optional<std::string> dir = block_device_dir(major_no, minor_no, sys_root);
  if (!dir) return std::nullopt;
  SysfsNode n;
  n.node = std::move(*dir);
  n.name = base_name(n.node);
  // The kernel puts a file named `partition` only in a partition's directory, and that directory
  // sits inside its disk's: .../sda/sda1 gives the disk directory .../sda.
  n.partition = exists(n.node + "/partition");
  n.disk_dir = n.partition ? dir_name(n.node) : n.node;
  n.disk = base_name(n.disk_dir);
  return n;
}

std::string gib(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1u << 30));
  return text;
}

std::string mib(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  return text;
}

// Names come in the order readdir gives them. A directory that cannot be opened reads as an empty
// one, as for a disk without `slaves`.
std::string list_dir(const std::string& path) {
  std::string out;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (!out.empty()) out += ", ";
    out += e->d_name;
  }
  closedir(d);
  return out;
}

// Only a fallback for when mountinfo gave no type, hence the coarse names; an unlisted magic gives
// "".
const char* fs_name_of_magic(long magic) {
  switch (static_cast<unsigned long>(magic)) {
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x858458f6: return "ramfs";
    case 0xF2F52010: return "f2fs";
    case 0x2FC12FC1: return "zfs";
    case 0x6969: return "nfs";
    case 0x794c7630: return "overlay";
    case 0x65735546: return "fuse";
    case 0x4d44: return "vfat";
    case 0x2011BAB0: return "exfat";
    default: return "";
  }
}

// The result is both name and flag: a Storage whose `memory_fs` is not empty keeps its files in
// RAM, and check_memory acts on that.
const char* memory_fs_of_magic(long magic) {
  return magic == kTmpfsMagic ? "tmpfs" : magic == kRamfsMagic ? "ramfs" : "";
}

// Fills in the facts that the later checks read. The order matters: the mount entry comes first,
// the magic fills a missing type, and the overlay step may then replace both the type and the
// memory answer.
void describe_storage(Storage* s, dev_t dev, long magic) {
  std::optional<MountEntry> m = find_mount(read_file("/proc/self/mountinfo"), s->path);
  if (m) {
    s->fs_type = m->fs_type;
    s->mount_point = m->mount_point;
    s->source = m->source;
  }
  if (s->fs_type.empty()) s->fs_type = fs_name_of_magic(magic);
  s->memory_fs = memory_fs_of_magic(magic);
  // An overlay writes its files into the upper layer: on tmpfs, that is
  // memory as much as tmpfs itself.
  if (m && m->fs_type == "overlay") {
    if (const std::optional<std::string> upper = mount_option(m->super_options, "upperdir")) {
      struct statfs ufs;
      // If the upper layer cannot be looked at, the overlay keeps the answer from its own magic.
      if (statfs(upper->c_str(), &ufs) == 0) {
        s->memory_fs = memory_fs_of_magic(static_cast<long>(ufs.f_type));
        if (!s->memory_fs.empty()) s->fs_type = "overlay (upper layer on " + s->memory_fs + ")";
      }
    }
  }
  s->memory = !s->memory_fs.empty();

  // Btrfs, and file systems without a disk, give an anonymous number
  // (major 0); the mount's source then names the device, if any.
  unsigned maj = major(dev);
  unsigned min = minor(dev);
  // Only a source under /dev/ that really is a block device replaces the number; for others, such
  // as a network share, the major stays 0 and no device is described.
  if (maj == 0 && s->source.rfind("/dev/", 0) == 0) {
    struct stat st;
    if (::stat(s->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      maj = major(st.st_rdev);
      min = minor(st.st_rdev);
    }
  }
  if (maj != 0) {
    bool ram = false;
    s->device = describe_block_device(maj, min, "/sys", &ram);
    // The number is stored only when sysfs described the device, so a nonzero `dev_major` tells
    // later readers that the lookup worked.
    if (!s->device.empty()) {
      s->dev_major = maj;
      s->dev_minor = min;
    }
    // A RAM disk sets `memory` but not `memory_fs`, so check_memory does not apply to it.
    s->memory = s->memory || ram;
  }
}

// "DIR: no such directory", "DIR: Permission denied": a failed look at the
// directory itself, with its errno.
Error errno_error(const std::string& dir, int err) {
  // The raw errno goes along with the text, so that a caller can tell the cases apart without
  // reading the message.
  return Error{err == ENOENT ? dir + ": no such directory" : dir + ": " + strerror(err), err};
}

// Kernel interfaces that look like directories but hold no files of ours:
// a test file there cannot be created, or is not storage.
bool pseudo_fs(const std::string& fs_type, long magic) {
  // Name and magic are both tried because either may be missing: the type is empty or only derived
  // from the magic when no mount entry was found, and the magic is 0 when statfs failed or the
  // caller has none. A magic of 0 matches no entry below.
  static const char* const kPseudoNames[] = {
      "proc",     "sysfs",      "cgroup", "cgroup2", "devtmpfs", "debugfs",   "securityfs",
      "tracefs",  "devpts",     "mqueue", "bpf",     "pstore",   "configfs",  "efivarfs",
      "selinuxfs", "binfmt_misc", "fusectl", "autofs", "nsfs",    "rpc_pipefs"};
  static const unsigned long kPseudoMagics[] = {
      0x9fa0,     0x62656572, 0x27e0eb,   0x63677270, 0x64626720, 0x73636673,
      0x74726163, 0x1cd1,     0x19800202, 0xcafe4a11, 0x6165676c, 0x62656570,
      0xde5e81e4, 0xf97cff8c, 0x42494e4d, 0x65735543, 0x0187,     0x6e736673};
  bool pseudo = false;
  for (const char* name : kPseudoNames) pseudo = pseudo || fs_type == name;
  for (unsigned long m : kPseudoMagics) pseudo = pseudo || static_cast<unsigned long>(magic) == m;
  return pseudo;
}

Result<> check_regular_fs(const std::string& dir, const Storage& s, long magic) {
  if (!pseudo_fs(s.fs_type, magic)) return {};
  return Error{dir + ": not a regular file system (" +
                   (s.fs_type.empty() ? std::string("magic ") + std::to_string(magic) : s.fs_type) +
                   ")",
               EOPNOTSUPP};
}

Result<> check_writable(const std::string& dir, const Storage& s, const struct statvfs& vfs) {
  // Tested before access(), so that a read-only mount is reported as such and not as a permission
  // problem.
  if ((vfs.f_flag & ST_RDONLY) != 0) return Error{dir + " is on a read-only file system", EROFS};
  // Creating a file in a directory takes both write and search permission on it.
  if (access(s.path.c_str(), W_OK | X_OK) != 0) {
    // Kept at once: building the message may allocate and change errno.
    const int err = errno;
    return Error{dir + " is not writable (" + strerror(err) + ")", err};
  }
  return {};
}

// A test file left by an interrupted run is overwritten; anything else by
// that name (a link, a directory, a file with other names) is not ours.
// Returns the bytes the leftover holds, which the run gets back.
Result<uint64_t> check_test_file_name(const Storage& s) {
  // The root already ends in a slash; "//" is avoided there.
  const std::string file = s.path + (s.path == "/" ? "" : "/") + KESTRUM_TEST_FILE_NAME;
  struct stat fst;
  // lstat looks at the name itself, so a symbolic link is seen as a link and refused below, not
  // followed to its target. Without such a name there is nothing to get back.
  if (lstat(file.c_str(), &fst) != 0) return uint64_t{0};
  // A link count above 1 means that the same data has another name, and overwriting it here would
  // change it there too.
  if (!S_ISREG(fst.st_mode) || fst.st_nlink != 1) {
    return Error{file + " exists and is not a test file left by kestrum; remove it first", EEXIST};
  }
  // st_blocks counts 512-byte units whatever the file system's block size, and only what is
  // allocated: a sparse leftover with 8 blocks gives back 4096 bytes, however long it claims to
  // be.
  return static_cast<uint64_t>(fst.st_blocks) * 512;
}

// A file system that reports no size at all (ramfs) has no limit to check.
Result<> check_room(const std::string& dir, const struct statvfs& vfs, uint64_t need,
                    uint64_t reclaimable) {
  if (vfs.f_blocks == 0) return {};
  // f_bavail leaves out the blocks reserved for root, and is counted in units of f_frsize. With
  // 600 MiB free and a 500 MiB leftover, a 1024 MiB file passes, since 1100 MiB are there once the
  // leftover is overwritten.
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize + reclaimable;
  if (free_bytes >= need) return {};
  return Error{"not enough free space in " + dir + ": the test file needs " + mib(need) + ", " +
                   mib(free_bytes) + " is available",
               ENOSPC};
}

// The fill would be stopped by SIGXFSZ (or EFBIG) at the limit and leave a
// partial file behind.
Result<> check_file_size_limit(uint64_t need) {
  struct rlimit lim;
  // The soft limit is the one the kernel enforces. A limit equal to the need is enough, and a
  // limit that cannot be read does not stop the run.
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= need) {
    return {};
  }
  return Error{"the file size limit (ulimit -f) is " + mib(lim.rlim_cur) + ", below the " +
                   mib(need) + " test file",
               EFBIG};
}

// Files on a memory file system live in RAM: a test file larger than the
// memory left would have the run killed (or the machine swap to a halt)
// with the file still pinned in memory.
Result<> check_memory(const std::string& dir, const Storage& s, uint64_t need) {
  if (s.memory_fs.empty()) return {};
  const MemoryRoom room = memory_room();
  // `room.limit` names whichever bound was the tightest, so the message tells the user what to
  // raise or free.
  if (need <= room.bytes) return {};
  return Error{"the " + mib(need) + " test file does not fit in memory: " + dir + " is on " +
                   s.memory_fs + " and " + mib(room.bytes) + " is available (" + room.limit + ")",
               ENOMEM};
}

// Reads one number of a cgroup file: nullopt for "max" or a missing file.
std::optional<uint64_t> read_number(const std::string& file) {
  const std::string text = read_line(file);
  if (text.empty() || text == "max") return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Text without leading digits is no number; returning 0 for it would look like a limit of zero
  // bytes.
  if (end == text.c_str()) return std::nullopt;
  return v;
}

// The room in the cgroup at `dir` and its ancestors up to `top` (the
// hierarchy's mount point), with limit and usage in the named files.
void add_cgroup_room(std::string dir, const std::string& top, const char* limit_file,
                     const char* usage_file, MemoryRoom* room) {
  // A cgroup is bound by its ancestors' limits too, so each level is looked at and the smallest
  // room wins. With 412 MiB left in the child and 124 MiB in its parent, the room is 124 MiB and
  // the parent is named.
  for (;;) {
    const std::optional<uint64_t> limit = read_number(dir + "/" + limit_file);
    const std::optional<uint64_t> usage = read_number(dir + "/" + usage_file);
    // v1 writes "no limit" as a huge number near 2^63.
    if (limit && usage && *limit < (uint64_t{1} << 62)) {
      // Usage can stand above a limit that was lowered later; the unsigned difference would wrap
      // to a huge room, so it stops at 0.
      const uint64_t left = *limit > *usage ? *limit - *usage : 0;
      if (left < room->bytes) {
        room->bytes = left;
        // The name is the path below the mount point; the mount point itself is "/".
        room->limit = "the memory cgroup " + (dir.size() > top.size() ? dir.substr(top.size()) : "/");
      }
    }
    // `dir` starts at `top` or below it and loses one component per turn, so comparing lengths is
    // enough to end the loop after `top` itself was read.
    if (dir.size() <= top.size()) return;
    dir = dir_name(dir);
  }
}

}  // namespace

// Turns what the user typed into the canonical path that the rest works on. find_mount compares
// plain text, so a path with links or ".." in it could match the wrong mount.
Result<Storage> resolve_dir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno_error(dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error{dir + " is not a directory", ENOTDIR};
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return errno_error(dir, errno);
  Storage out;
  out.path = resolved;
  // Measured on the resolved path, which may be much longer than the one given.
  if (out.path.size() > KESTRUM_MAX_DIR_LEN) {
    return Error{"the path of " + dir + " is longer than " +
                     std::to_string(KESTRUM_MAX_DIR_LEN) + " bytes",
                 ENAMETOOLONG};
  }
  return out;
}

// Finds `key=value` in a comma-separated list: "upperdir" in "rw,lowerdir=/l,upperdir=/u" gives
// "/u". A bare flag such as "rw" has no value and is not found.
std::optional<std::string> mount_option(std::string_view options, std::string_view key) {
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t comma = options.find(',', pos);
    if (comma == std::string_view::npos) comma = options.size();
    const std::string_view item = options.substr(pos, comma - pos);
    // The item must be longer than the key before the character after it is read, and that '='
    // keeps "upperdir2=/x" from matching "upperdir".
    if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=') {
      // Decoded only after the split: a comma inside a path, written `\054`, would otherwise cut
      // the value short.
      return decode_octal(item.substr(key.size() + 1));
    }
    pos = comma + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_mem_available(std::string_view meminfo) {
  const size_t at = meminfo.find("MemAvailable:");
  if (at == std::string_view::npos) return std::nullopt;
  // 13 is the length of "MemAvailable:". The copy gives strtoull a terminated string, which a view
  // does not promise, and 32 characters are ample for the blanks and the number.
  const std::string rest(meminfo.substr(at + 13, 32));
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(rest.c_str(), &end, 10);
  if (end == rest.c_str()) return std::nullopt;
  // The kernel's "kB" here is 1024 bytes: 2048 kB gives 2097152.
  return static_cast<uint64_t>(kib) * 1024;
}

// Starts from the machine's available memory and lets each memory cgroup of this process lower it.
// The cgroup's directory is not given directly: its path has to be joined with the mount that
// shows its hierarchy.
MemoryRoom memory_room() {
  MemoryRoom room;
  if (const std::optional<uint64_t> avail = parse_mem_available(read_file("/proc/meminfo"))) {
    room.bytes = *avail;
    room.limit = "MemAvailable";
  }
  // Each line of /proc/self/cgroup: hierarchy:controllers:path.
  const std::string mountinfo = read_file("/proc/self/mountinfo");
  std::istringstream lines(read_file("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path = line.substr(c2 + 1);
    // The v2 line reads "0::/path": hierarchy 0 and no controllers. On a machine with both
    // versions, v1 and v2 lines can each contribute.
    const bool v2 = line.compare(0, c1, "0") == 0 && controllers.empty();
    // With commas put around the list, only a whole name matches: ",cpu,memory," does, a longer
    // name containing "memory" does not.
    const bool v1 = ("," + controllers + ",").find(",memory,") != std::string::npos;
    if (!v1 && !v2) continue;
    std::istringstream mounts(mountinfo);
    std::string mline;
    while (std::getline(mounts, mline)) {
      const std::optional<MountEntry> m = parse_mountinfo_line(mline);
      if (!m) continue;
      const bool match = v2 ? m->fs_type == "cgroup2"
                            : m->fs_type == "cgroup" &&
                                  ("," + m->super_options + ",").find(",memory,") != std::string::npos;
      // A mount may show only part of the hierarchy, from `root` down, as in a container; it is of
      // use only if this process's cgroup lies inside that part.
      if (!match || !holds(m->root, path)) continue;
      // The part above the mount's root is cut off: with root "/a/b", the path "/a/b/job" becomes
      // "/job", and "/a/b" itself becomes "".
      const std::string rel = m->root == "/" ? path : path.substr(m->root.size());
      const std::string top = m->mount_point;
      // A lone "/" is dropped so that `dir` equals `top`; a trailing slash would make it longer
      // and upset the length test in add_cgroup_room.
      const std::string dir = top + (rel == "/" ? "" : rel);
      add_cgroup_room(dir, top, v2 ? "memory.max" : "memory.limit_in_bytes",
                      v2 ? "memory.current" : "memory.usage_in_bytes", &room);
      // One matching mount is enough: a second one would show the same cgroup's files again.
      break;
    }
  }
  return room;
}

// Gives nullopt for a line that does not have the expected form, which callers skip. Fields are
// split while still escaped and decoded afterwards, so a blank in a mount point does not shift the
// fields behind it.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super
  const std::vector<std::string_view> f = split_blanks(line);
  if (f.size() < 10) return std::nullopt;
  // The number of optional fields varies, so the type is found from the lone "-"; the search
  // starts behind the six fixed fields.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // Without a "-", `dash` equals the size and this fails too; otherwise it makes sure that type
  // and source are there.
  if (dash + 3 > f.size()) return std::nullopt;
  MountEntry e;
  if (sscanf(std::string(f[2]).c_str(), "%u:%u", &e.major, &e.minor) != 2) return std::nullopt;
  e.root = decode_octal(f[3]);
  e.mount_point = decode_octal(f[4]);
  e.fs_type = std::string(f[dash + 1]);
  e.source = decode_octal(f[dash + 2]);
  // Left escaped on purpose: mount_option splits on commas first and decodes the value it finds.
  if (dash + 3 < f.size()) e.super_options = std::string(f[dash + 3]);
  return e;
}

// The deepest mount point that contains the path wins: for "/home/u", an entry "/home" beats "/".
std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& path) {
  std::optional<MountEntry> best;
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::optional<MountEntry> e = parse_mountinfo_line(mountinfo.substr(pos, end - pos));
    pos = end + 1;
    if (!e || !holds(e->mount_point, path)) continue;
    // `>=`, not `>`: of two mounts on the same point the later line is the one on top, and so the
    // one in effect.
    if (!best || e->mount_point.size() >= best->mount_point.size()) best = std::move(e);
  }
  return best;
}

std::optional<DeviceInfo> block_device_info(unsigned major_no, unsigned minor_no,
                                            const std::string& sys_root) {
  const std::optional<SysfsNode> n = sysfs_node(major_no, minor_no, sys_root);
  if (!n) return std::nullopt;
  DeviceInfo d;
  d.name = n->name;
  d.disk = n->disk;
  // Model and rotation are read from the whole disk, since a partition's directory has neither;
  // the name and size are the device's own.
  d.model = read_line(n->disk_dir + "/device/model");
  const std::string sectors = read_line(n->node + "/size");
  // The kernel gives this size in 512-byte units, also for disks with larger sectors: 2097152
  // means 1 GiB. A missing file leads to 0.
  d.size_bytes = std::strtoull(sectors.c_str(), nullptr, 10) * 512;
  const std::string rotational = read_line(n->disk_dir + "/queue/rotational");
  // Left as it was when sysfs says neither, so that unknown is not reported as non-rotational.
  if (rotational == "0" || rotational == "1") d.rotational = rotational == "1";
  return d;
}

// Builds one line for people, such as "/dev/sda1 on sda (MODEL, 465.8 GiB, non-rotational)",
// leaving out what sysfs does not tell. An unknown device gives "" with `*memory` false.
std::string describe_block_device(unsigned major_no, unsigned minor_no,
                                  const std::string& sys_root, bool* memory) {
  *memory = false;
  const std::optional<SysfsNode> n = sysfs_node(major_no, minor_no, sys_root);
  if (!n) return "";
  const std::string& node = n->node;
  const std::string& name = n->name;
  const bool partition = n->partition;
  const std::string& disk_dir = n->disk_dir;
  const std::string& disk = n->disk;

  std::string out = "/dev/" + name;
  if (partition) out += " on " + disk;
  const std::string dm_name = read_line(disk_dir + "/dm/name");
  if (!dm_name.empty()) out += " = " + dm_name;
  // Stacked devices, such as device-mapper and RAID ones, list here the devices they are built on.
  const std::string slaves = list_dir(disk_dir + "/slaves");
  if (!slaves.empty()) out += " over " + slaves;
  const std::string backing = read_line(disk_dir + "/loop/backing_file");
  if (!backing.empty()) out += " backed by " + backing;

  std::vector<std::string> attrs;
  const std::string model = read_line(disk_dir + "/device/model");
  if (!model.empty()) attrs.push_back(model);
  const std::string sectors = read_line(node + "/size");
  if (!sectors.empty()) attrs.push_back(gib(std::strtoull(sectors.c_str(), nullptr, 10) * 512));
  const std::string rotational = read_line(disk_dir + "/queue/rotational");
  if (rotational == "1") attrs.push_back("rotational");
  if (rotational == "0") attrs.push_back("non-rotational");
  // Something must follow "ram", as in "ram0"; zram disks hold their data compressed in memory and
  // count as well.
  if (disk.rfind("zram", 0) == 0 || (disk.rfind("ram", 0) == 0 && disk.size() > 3)) {
    *memory = true;
    attrs.push_back("RAM disk");
  }
  if (!attrs.empty()) {
    out += " (";
    for (size_t i = 0; i < attrs.size(); ++i) out += (i ? ", " : "") + attrs[i];
    out += ")";
  }
  return out;
}

Result<Storage> precheck_dir(const std::string& dir, const RunPlan& plan) {
  Result<Storage> found = resolve_dir(dir);
  if (!found) return found;
  // A reference into `found`: what describe_storage writes here is what the last line returns.
  Storage& storage = *found;
  // Widened before the shift: 4096 MiB is 4294967296 bytes, one more than 32 bits can hold.
  const uint64_t need = static_cast<uint64_t>(plan.size_mb) << 20;
  struct statfs sfs;
  // A failed statfs is no error yet; magic 0 matches nothing, and the type then rests on mountinfo
  // alone.
  const long magic = statfs(storage.path.c_str(), &sfs) == 0 ? static_cast<long>(sfs.f_type) : 0;
  struct stat st;
  if (::stat(storage.path.c_str(), &st) != 0) return errno_error(dir, errno);
  // Has to come before the checks, which read `fs_type` and `memory_fs`.
  describe_storage(&storage, st.st_dev, magic);

  if (Result<> r = check_regular_fs(dir, storage, magic); !r) return r.error();
  struct statvfs vfs;
  if (statvfs(storage.path.c_str(), &vfs) != 0) return errno_error(dir, errno);
  if (Result<> r = check_writable(dir, storage, vfs); !r) return r.error();
  // Runs before check_room, which counts the leftover's bytes as free.
  Result<uint64_t> reclaimable = check_test_file_name(storage);
  if (!reclaimable) return reclaimable.error();
  if (Result<> r = check_room(dir, vfs, need, *reclaimable); !r) return r.error();
  if (Result<> r = check_file_size_limit(need); !r) return r.error();
  if (Result<> r = check_memory(dir, storage, need); !r) return r.error();
  return found;
}

std::string user_name_of(unsigned uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when there is no such user; only `found` tells the two apart. Any
  // failure gives "", and the caller falls back to the number.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return "";
  }
  // pw_name points into `buf`, so the name is copied into the returned string before the buffer
  // goes.
  return pw.pw_name;
}

std::optional<long> flock_holder_pid(const std::string& proc_locks, uint64_t dev, uint64_t ino) {
  std::istringstream lines(proc_locks);
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"; the device as
    // hexadecimal major:minor, the inode in decimal.
    std::istringstream words(line);
    std::string ordinal, type, mode, access, pid, id;
    // A process still waiting for a lock is listed with "->" in place of the type; it holds
    // nothing and must not be named.
    if (!(words >> ordinal >> type) || type == "->" || type != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> id)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long file = 0;
    char tail = 0;
    // Exactly three conversions: fewer means a malformed id, and a fourth means that something
    // follows the inode.
    if (sscanf(id.c_str(), "%x:%x:%llu%c", &maj, &min, &file, &tail) != 3) continue;
    // In "00:2d:5678" the device is major 0, minor 0x2d = 45, and the inode is 5678. Both must
    // agree, as inode numbers repeat across file systems.
    if (makedev(maj, min) != dev || file != ino) continue;
    char* end = nullptr;
    const long p = std::strtol(pid.c_str(), &end, 10);
    // The kernel can list a lock without a usable process number; only a positive one can be
    // looked up under /proc.
    if (end == pid.c_str() || *end != '\0' || p <= 0) continue;
    return p;
  }
  return std::nullopt;
}

// Goes from the test file's identity to the lock's holder and then to its user, and says as much
// as it could find: "" without a holder, the process alone when its status cannot be read.
std::string test_file_holder(int dir_fd, const std::string& proc_root) {
  const std::optional<FileId> id = test_name_id(dir_fd);
  if (!id) return "";
  const std::optional<long> pid =
      flock_holder_pid(read_file(proc_root + "/locks"), id->dev, id->ino);
  if (!pid) return "";
  const std::string held = "held by process " + std::to_string(*pid);
  std::ifstream status(proc_root + "/" + std::to_string(*pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned uid = 0;
    // The line holds four ids; the first, taken here, is the real uid. The blank in the format
    // also matches the tab that the kernel writes.
    if (sscanf(line.c_str(), "Uid: %u", &uid) != 1) continue;
    const std::string name = user_name_of(uid);
    return held + (name.empty() ? " of uid " + std::to_string(uid) : " of user " + name);
  }
  return held;
}

int open_dir_handle(const std::string& path) {
  // O_PATH needs no read permission on the directory, and the handle stays with it when it is
  // renamed. The caller closes it; on failure it is -1, which test_name_id accepts.
  return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::optional<FileId> test_name_id(int dir_fd) {
  struct stat st;
  // A link of that name is identified as itself, not as its target. A failed look of whatever kind
  // counts as no file.
  if (dir_fd < 0 || fstatat(dir_fd, KESTRUM_TEST_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::string> test_file_left(int dir_fd, const std::optional<FileId>& before) {
  const std::optional<FileId> now = test_name_id(dir_fd);
  // The same identity as before the run means that the file was there already and is not this
  // run's leftover.
  if (!now || now == before) return std::nullopt;
  // Where the directory is now, which is not where it was if it moved.
  char dir[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
  // readlink writes no terminating zero, so the length it returns bounds the string.
  const ssize_t n = readlink(proc.c_str(), dir, sizeof dir - 1);
  const std::string where = n > 0 ? std::string(dir, static_cast<size_t>(n)) : "the directory";
  return where + (where == "/" ? "" : "/") + KESTRUM_TEST_FILE_NAME;
}

// Lists the mounts a user could pick for a run, without checking whether a test file would fit.
std::vector<MountTarget> mounted_targets(std::string_view mountinfo) {
  std::vector<MountTarget> out;
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::optional<MountEntry> e = parse_mountinfo_line(mountinfo.substr(pos, end - pos));
    pos = end + 1;
    // No magic is at hand for a line of text, so 0 is passed and the name alone decides.
    if (!e || pseudo_fs(e->fs_type, 0) || e->fs_type == "squashfs" || e->fs_type == "iso9660" ||
        e->fs_type == "nsfs" || e->fs_type == "fuse.portal") {
      continue;
    }
    // A later mount on the same point hides the earlier one.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].mount_point == e->mount_point) {
        // Done before statvfs: even if the new mount turns out unreadable, the one it hides cannot
        // be reached by this path.
        out.erase(out.begin() + static_cast<long>(i));
        break;
      }
    }
    MountTarget t;
    t.mount_point = e->mount_point;
    t.fs_type = e->fs_type;
    t.source = e->source;
    t.memory = e->fs_type == "tmpfs" || e->fs_type == "ramfs";
    struct statvfs vfs;
    if (statvfs(t.mount_point.c_str(), &vfs) != 0) continue;  // gone, or not ours to see
    t.size_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    t.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    t.read_only = (vfs.f_flag & ST_RDONLY) != 0;
    t.writable = !t.read_only && access(t.mount_point.c_str(), W_OK | X_OK) == 0;
    unsigned maj = e->major;
    unsigned min = e->minor;
    // As in describe_storage, an anonymous number is replaced by that of the source device, if
    // there is one.
    if (maj == 0 && t.source.rfind("/dev/", 0) == 0) {
      struct stat st;
      if (::stat(t.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        maj = major(st.st_rdev);
        min = minor(st.st_rdev);
      }
    }
    if (maj != 0) t.device = block_device_info(maj, min, "/sys");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kcli
