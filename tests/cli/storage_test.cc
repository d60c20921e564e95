/*
 * Checks how kernel text and sysfs entries become facts about the storage under a path. Most tests
 * pass in the text as a string: mount lines are split into fields, searched for the mount that
 * holds a path, and their options looked up by key, while memory and lock texts each yield one
 * number or nothing. Block devices are described from a small tree that a fixture builds and
 * removes around each test. Only the list of mount targets looks at the running machine, which
 * needs a tmpfs on /dev/shm with a size above zero.
 */
#include "run/storage.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kcli {
namespace {

namespace fs = std::filesystem;

// Mountinfo writes special characters as a backslash and three octal digits: \040 is a space and
// \134 a backslash. Any number of optional fields may stand before the lone dash, so the type and
// source are found from that dash and not by counting fields.
TEST(Mountinfo, ParsesFieldsAndEscapes) {
  const auto e = parse_mountinfo_line(
      "36 35 98:0 / /mnt/my\\040disk rw,noatime master:1 shared:7 - ext4 /dev/sd\\134b1 rw");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->major, 98u);
  EXPECT_EQ(e->minor, 0u);
  EXPECT_EQ(e->mount_point, "/mnt/my disk");
  EXPECT_EQ(e->fs_type, "ext4");
  EXPECT_EQ(e->source, "/dev/sd\\b1");
  EXPECT_EQ(e->root, "/");
  EXPECT_EQ(e->super_options, "rw");

  const auto none = parse_mountinfo_line("26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw");
  ASSERT_TRUE(none.has_value());  // no optional fields at all
  EXPECT_EQ(none->fs_type, "tmpfs");

  EXPECT_FALSE(parse_mountinfo_line("").has_value());
  // Without the dash there is no telling where the optional fields end, so the whole line is
  // refused.
  EXPECT_FALSE(parse_mountinfo_line("36 35 98:0 / /mnt rw master:1 ext4 /dev/sda rw").has_value());
}

TEST(Mountinfo, FindsTheMountThatHoldsThePath) {
  // The longest mount point that holds the path as whole components wins, and of equal ones the
  // later line. For /mnt/data/x/y that leaves mounts 40 and 43, and 43 gives /dev/sda3.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 8:1 / /mnt/data rw - xfs /dev/sda1 rw\n"
      "41 28 8:2 / /mnt/data2 rw - btrfs /dev/sda2 rw\n"
      "42 40 0:50 / /mnt/data/tmp rw - tmpfs tmpfs rw\n"
      "43 40 8:3 / /mnt/data rw - ext4 /dev/sda3 rw\n";  // mounted over 40
  struct Case {
    const char* path;
    const char* source;
  };
  const Case kCases[] = {
      {"/", "/dev/vda"},
      {"/home/user", "/dev/vda"},
      {"/mnt/data", "/dev/sda3"},
      {"/mnt/data/x/y", "/dev/sda3"},
      {"/mnt/data2/x", "/dev/sda2"},    // not held by /mnt/data
      {"/mnt/datax", "/dev/vda"},
      {"/mnt/data/tmp", "tmpfs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto m = find_mount(text, c.path);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->source, c.source);
  }
  EXPECT_FALSE(find_mount("", "/").has_value());
}

// The chooser's list: pseudo file systems left out, of two mounts on one
// point the later, a point that cannot be looked at left out, and the
// sizes as statvfs gives them for the points that exist here.
TEST(Mountinfo, ListsTheFileSystemsARunCanTarget) {
  // Only the tmpfs line survives. The ext4 line on the same point is hidden by it, so its device
  // must not show up in the result.
  const std::string text =
      "20 1 0:5 / /proc rw - proc proc rw\n"
      "21 1 0:6 / /sys rw - sysfs sysfs rw\n"
      "30 1 8:9 / /dev/shm rw - ext4 /dev/nosuchdisk rw\n"
      "31 1 0:50 / /dev/shm rw - tmpfs tmpfs rw\n"
      "32 1 8:1 / /no/such/kestrum/mount rw - xfs /dev/sda1 rw\n"
      "33 1 0:51 / /dev/mqueue rw - mqueue mqueue rw\n";
  const std::vector<MountTarget> targets = mounted_targets(text);
  ASSERT_EQ(targets.size(), 1u);
  const MountTarget& shm = targets[0];
  EXPECT_EQ(shm.mount_point, "/dev/shm");
  EXPECT_EQ(shm.fs_type, "tmpfs");
  EXPECT_TRUE(shm.memory);
  EXPECT_FALSE(shm.device.has_value());  // no block device behind tmpfs
  EXPECT_GT(shm.size_bytes, 0u);
  EXPECT_LE(shm.free_bytes, shm.size_bytes);
  // Compared with access() rather than a fixed value, since it depends on the user who runs the
  // test. Creating a file in a directory takes both write and search permission.
  EXPECT_EQ(shm.writable, access("/dev/shm", W_OK | X_OK) == 0);
  EXPECT_TRUE(mounted_targets("").empty());
}

TEST(Mountinfo, OverlayUpperDirAndCgroupRoot) {
  // \054 is an escaped comma. Options have to be split at the plain commas before escapes are
  // decoded, or upperdir would end at /run/a.
  const auto ov = parse_mountinfo_line(
      "50 28 0:60 / /merged rw - overlay overlay "
      "rw,lowerdir=/l,upperdir=/run/a\\054b/upper,workdir=/run/w");
  ASSERT_TRUE(ov.has_value());
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"upperdir", "/run/a,b/upper"},  // an escaped comma stays in the value
      {"lowerdir", "/l"},
      {"workdir", "/run/w"},
      {"rw", std::nullopt},             // a flag has no value
      {"upper", std::nullopt},          // whole keys only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mount_option(ov->super_options, c.key), c.want);
  }
  // A mount's root can be a subdirectory of its file system, here /process_api.
  const auto cg = parse_mountinfo_line(
      "40 36 0:36 /process_api /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory");
  ASSERT_TRUE(cg.has_value());
  EXPECT_EQ(cg->root, "/process_api");
  // "memory" is present, but as a bare flag, so it reads the same as an option that is absent.
  EXPECT_EQ(mount_option(cg->super_options, "memory"), std::nullopt);
}

// The figure is in units of 1024 bytes, so 2048 kB is 2097152 bytes. A missing line or a line
// without digits gives nothing, which keeps "unknown" apart from 0.
TEST(MemAvailable, ParsesKibibytes) {
  EXPECT_EQ(parse_mem_available("MemTotal: 100 kB\nMemFree: 5 kB\nMemAvailable:   2048 kB\n"),
            2048u * 1024);
  EXPECT_EQ(parse_mem_available("MemTotal: 100 kB\n"), std::nullopt);
  EXPECT_EQ(parse_mem_available("MemAvailable: kB\n"), std::nullopt);
}

// A small sysfs tree of the shape the kernel builds, in a temporary
// directory: /sys/dev/block/M:m links to the device's node below devices/.
class SysTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kestrum-sys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "dev/block");
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // anything reads it. The newline is there as in real sysfs files.
    std::ofstream(root_ / rel) << text << "\n";
  }
  void link(const std::string& num, const std::string& node) {
    fs::create_directories(root_ / node);
    // A relative target is resolved from the link's own directory, so two steps up from dev/block
    // lead back to the root of this tree.
    fs::create_directory_symlink("../../" + node, root_ / "dev/block" / num);
  }
  std::string describe(unsigned maj, unsigned min, bool* memory) {
    return describe_block_device(maj, min, root_.string(), memory);
  }
  fs::path root_;
};

// Sizes are in sectors of 512 bytes: 2097152 of them make 1.0 GiB and 1048576 make 0.5 GiB. The
// partition has only its own size; the model and the rotational flag come from the disk above it,
// and the padding after the model is trimmed.
TEST_F(SysTree, DescribesPartitionDiskAndRamDisk) {
  const std::string sda = "devices/pci0000:00/ata1/block/sda";
  put(sda + "/size", "2097152");
  put(sda + "/queue/rotational", "0");
  put(sda + "/device/model", "ACME SSD 1T      ");
  put(sda + "/sda1/size", "1048576");
  put(sda + "/sda1/partition", "1");
  link("8:1", sda + "/sda1");
  link("8:0", sda);
  const std::string zram = "devices/virtual/block/zram0";
  put(zram + "/size", "8388608");
  put(zram + "/queue/rotational", "0");
  link("253:0", zram);

  // Starts as true, so the first check proves that false was really written.
  bool memory = true;
  EXPECT_EQ(describe(8, 1, &memory), "/dev/sda1 on sda (ACME SSD 1T, 0.5 GiB, non-rotational)");
  EXPECT_FALSE(memory);
  EXPECT_EQ(describe(8, 0, &memory), "/dev/sda (ACME SSD 1T, 1.0 GiB, non-rotational)");
  EXPECT_FALSE(memory);
  EXPECT_EQ(describe(253, 0, &memory), "/dev/zram0 (4.0 GiB, non-rotational, RAM disk)");
  EXPECT_TRUE(memory);
  // No link exists for 9:9. The text is empty, and the flag left true by the zram call is reset.
  EXPECT_EQ(describe(9, 9, &memory), "");
  EXPECT_FALSE(memory);
}

TEST_F(SysTree, DescribesMappedDevices) {
  const std::string dm = "devices/virtual/block/dm-0";
  put(dm + "/size", "4194304");
  put(dm + "/dm/name", "vg-root");
  put(dm + "/queue/rotational", "1");
  // Only the entry's name is needed for "over sdb2", so an empty directory is enough.
  fs::create_directories(root_ / dm / "slaves" / "sdb2");
  link("254:0", dm);
  bool memory = false;
  EXPECT_EQ(describe(254, 0, &memory), "/dev/dm-0 = vg-root over sdb2 (2.0 GiB, rotational)");
}

// /proc/locks as the kernel writes it: the holder of an flock is found by
// its file's device (hexadecimal major:minor) and inode, never a waiter, a
// lock of another kind or file, or a holder this namespace cannot see.
TEST(LockHolder, FindsTheFlockOfTheFile) {
  // The same device is written 103:2d in the lock lines, so both parts have to be read as
  // hexadecimal, while the inode 5678 is decimal.
  const uint64_t dev = makedev(0x103, 0x2d);
  struct Case {
    const char* what;
    const char* locks;
    std::optional<long> pid;
  };
  // Type, device and inode must all match in full: 56789 is not 5678, and major 00 is not 103. A
  // pid of -1 gives no holder, and neither does a line that ends before its device field.
  const Case kCases[] = {
      {"the holder", "1: FLOCK  ADVISORY  WRITE 1234 103:2d:5678 0 EOF\n", 1234},
      {"after other files' locks",
       "1: POSIX  ADVISORY  WRITE 77 103:2d:5678 0 EOF\n"
       "2: FLOCK  ADVISORY  WRITE 88 103:2d:5679 0 EOF\n"
       "3: FLOCK  ADVISORY  WRITE 99 00:2d:5678 0 EOF\n"
       "4: FLOCK  ADVISORY  WRITE 4321 103:2d:5678 0 EOF\n",
       4321},
      {"a waiter is not the holder",
       "1: FLOCK  ADVISORY  WRITE 1234 103:2d:5678 0 EOF\n"
       "1: -> FLOCK  ADVISORY  WRITE 999 103:2d:5678 0 EOF\n",
       1234},
      {"only a waiter", "1: -> FLOCK  ADVISORY  WRITE 999 103:2d:5678 0 EOF\n", std::nullopt},
      {"a holder outside this namespace", "1: FLOCK  ADVISORY  WRITE -1 103:2d:5678 0 EOF\n",
       std::nullopt},
      {"an inode that only starts the same", "1: FLOCK  ADVISORY  WRITE 5 103:2d:56789 0 EOF\n",
       std::nullopt},
      {"a cut line", "1: FLOCK  ADVISORY  WRITE 1234", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flock_holder_pid(c.locks, dev, 5678), c.pid);
  }
}

}  // namespace
}  // namespace kcli
