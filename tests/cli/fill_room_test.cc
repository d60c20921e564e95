// The room a sustained write may fill, on real file systems mounted in a
// private mount namespace: a tmpfs of a known size, one with a test file
// left in it, one larger than the memory, ramfs, and the refusals.
#include "run/fill_room.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kestrum.h"
#include "run/storage.h"

namespace kcli {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

class FillRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace";
    }
    char tmpl[] = "/tmp/kestrum-fill-room-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    umount2(dir_.c_str(), MNT_DETACH);
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(FillRoom, OfRealFileSystems) {
  const uint64_t memory = memory_room().bytes;
  struct Case {
    const char* what;
    const char* type;
    const char* options;
    uint64_t left_mb;  // a test file an earlier run left, of this size
    uint64_t want;     // 0: the memory left (within 10%, as it moves)
  };
  const Case kCases[] = {
      {"tmpfs of 256 MiB", "tmpfs", "size=256m", 0, 256 * kMiB},
      {"a left test file counts as room", "tmpfs", "size=256m", 64, 256 * kMiB},
      {"tmpfs larger than the memory", "tmpfs", "size=1024t", 0, 0},
      {"ramfs: no size, the memory", "ramfs", "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mount(c.type, dir_.c_str(), c.type, 0, c.options), 0);
    if (c.left_mb > 0) {
      const std::string left = dir_ + "/" + KESTRUM_TEST_FILE_NAME;
      const int fd = open(left.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(c.left_mb * kMiB)), 0);
      close(fd);
    }
    const Result<uint64_t> room = fill_room(dir_);
    ASSERT_TRUE(room) << room.error().text;
    if (c.want > 0) {
      EXPECT_EQ(*room, c.want);
    } else {
      EXPECT_NEAR(static_cast<double>(*room), static_cast<double>(memory),
                  0.1 * static_cast<double>(memory));
    }
    ASSERT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
  }
}

TEST_F(FillRoom, RefusedWhereNoTestFileFits) {
  struct Case {
    const char* what;
    const char* options;  // of a tmpfs; nullptr: nothing mounted, a missing dir
    unsigned long flags;
    const char* want;     // in the error
  };
  const Case kCases[] = {
      {"read-only", "size=256m", MS_RDONLY, "read-only"},
      {"smaller than the smallest file", "size=16m", 0, "not enough free space"},
      {"missing", nullptr, 0, "no such directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string dir = dir_;
    if (c.options == nullptr) {
      dir += "/missing";
    } else {
      ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", c.flags, c.options), 0);
    }
    const Result<uint64_t> room = fill_room(dir);
    ASSERT_FALSE(room);
    EXPECT_NE(room.error().text.find(c.want), std::string::npos) << room.error().text;
    if (c.options != nullptr) {
      ASSERT_EQ(umount2(dir_.c_str(), MNT_DETACH), 0);
    }
  }
}

}  // namespace
}  // namespace kcli
