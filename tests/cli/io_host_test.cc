// read_io_host over fixture sysfs and procfs trees in a temporary directory:
// the direct-I/O unit of a whole disk and of a partition (whose queue is its
// disk's), a directory that does not exist yet, the huge-page pool only
// where the default huge page is 2 MiB, and the mode of transparent huge
// pages. The live machine's files are the CLI tests' (print_fio_test.py).
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "run/sysfs.h"

namespace kcli {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class IoHostTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under /var/tmp: a directory on a block device, whose number the
    // fixture's dev/block link must carry.
    char tmpl[] = "/var/tmp/kestrum-io-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    struct stat st;
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    if (major(st.st_dev) == 0) GTEST_SKIP() << "/var/tmp is on no block device here";
    link_ = root_ / "sys/dev/block" /
            (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    fs::create_directories(link_.parent_path());
    fs::create_directories(root_ / "run");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  IoHost read(const std::string& dir) const {
    return read_io_host(dir, (root_ / "sys").string(), (root_ / "proc").string());
  }
  fs::path root_;
  fs::path link_;
};

TEST_F(IoHostTree, TheDirectIoUnitOfTheDeviceUnderTheDirectory) {
  const fs::path disk = root_ / "sys/devices/virtual/block/vdx";
  struct Case {
    const char* what;
    const char* target;    // the dev/block link's target under disk; null: no link
    const char* queue_at;  // where queue/logical_block_size lies, under disk
    uint32_t unit;         // what that file says
    const char* dir;       // the directory asked about, under root_/run
    uint32_t want;
  };
  const Case kCases[] = {
      {"a whole disk", ".", ".", 16384, "", 16384},
      {"a partition: its disk's queue", "vdx1", ".", 4096, "", 4096},
      {"a directory not made yet: its parent's device", ".", ".", 512, "not/yet", 512},
      {"no block device behind the number", nullptr, ".", 4096, "", 0},
      {"no queue where sysfs leads", ".", "elsewhere", 4096, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(root_ / "sys/devices", ec);
    fs::remove(link_, ec);
    fs::create_directories(disk / "vdx1");
    put(disk / c.queue_at / "queue/logical_block_size", std::to_string(c.unit) + "\n");
    if (c.target != nullptr) fs::create_directory_symlink(disk / c.target, link_);
    EXPECT_EQ(read((root_ / "run" / c.dir).string()).dio_unit, c.want);
  }
}

TEST_F(IoHostTree, ThePoolOnlyOfTwoMiBPagesAndTheModeOfTransparentOnes) {
  const fs::path pool = root_ / "sys/kernel/mm/hugepages/hugepages-2048kB";
  const fs::path thp = root_ / "sys/kernel/mm/transparent_hugepage/enabled";
  struct Case {
    const char* what;
    const char* meminfo;
    bool pool_files;
    const char* thp;  // null: no file
    bool want_pool;
    const char* want_thp;
  };
  const Case kCases[] = {
      {"2 MiB pages, madvise", "MemTotal: 1 kB\nHugepagesize:       2048 kB\n", true,
       "always [madvise] never\n", true, "madvise"},
      {"1 GiB default pages", "Hugepagesize:    1048576 kB\n", true, "[always] madvise never\n",
       false, "always"},
      {"no huge pages in meminfo", "MemTotal: 1 kB\n", true, "always madvise [never]\n", false,
       "never"},
      {"no pool files, no THP", "Hugepagesize: 2048 kB\n", false, nullptr, false, ""},
      {"a mode file without a mark", "Hugepagesize: 2048 kB\n", true, "always madvise never\n",
       true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(root_ / "sys/kernel", ec);
    put(root_ / "proc/meminfo", c.meminfo);
    if (c.pool_files) {
      put(pool / "nr_hugepages", "20\n");
      put(pool / "free_hugepages", "10\n");
    }
    if (c.thp != nullptr) put(thp, c.thp);
    const IoHost h = read((root_ / "run").string());
    ASSERT_EQ(h.pool.has_value(), c.want_pool);
    if (c.want_pool) {
      EXPECT_EQ(h.pool->total, 20u);
      EXPECT_EQ(h.pool->free, 10u);
    }
    EXPECT_EQ(h.thp, c.want_thp);
  }
}

}  // namespace
}  // namespace kcli
