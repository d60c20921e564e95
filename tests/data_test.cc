// The test data of a plan on stores that look at it: a zram device counts
// the pages written to it that hold one repeated word (zeros among them)
// as same-filled and keeps no copy of them, and a deduplicating FUSE store
// counts the distinct 4 KiB blocks it is asked to keep. Zeros must reach
// the device as zeros, unique data must give neither of them anything to
// share, and the seed's pattern repeats exactly one buffer per worker.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fuse_fs.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "testutil.h"

namespace {

constexpr uint32_t kSizeMb = 64;
constexpr uint64_t kFileBlocks = (uint64_t{kSizeMb} << 20) / 4096;

const char* data_name(uint32_t data) {
  switch (data) {
    case KESTRUM_DATA_SEED:
      return "seed";
    case KESTRUM_DATA_UNIQUE:
      return "unique";
    default:
      return "zeros";
  }
}

kestrum_row make_row(uint32_t random, uint32_t read_pct, uint32_t block_size,
                     uint32_t threads) {
  kestrum_row r{};
  r.size = sizeof r;
  r.random = random;
  r.read_pct = read_pct;
  r.block_size = block_size;
  r.in_flight = 1;
  r.threads = threads;
  r.duration_ms = KESTRUM_MIN_DURATION_MS;
  return r;
}

const kestrum_row kRnd4kWrite = make_row(1, 0, 4096, 1);      // RND4K Q1T1 write
const kestrum_row kSeq128kWrite = make_row(0, 0, 131072, 4);  // SEQ128K Q1T4 write
const kestrum_row kRnd4kMix70 = make_row(1, 70, 4096, 2);     // RND4K Q1T2 Mix70
const kestrum_row kRnd4kQ4Write = [] {                         // RND4K Q4T1 write
  kestrum_row r = make_row(1, 0, 4096, 1);
  r.in_flight = 4;
  return r;
}();

// Runs `rows` with `data` on `engine` on a 64 MiB file in `dir` and
// returns the state it ended in and its detail report. `while_running`,
// when given, is called over and over while the session is in
// KESTRUM_STATE_RUNNING: after the fill has been flushed and while the
// rows' writes go on, before the file is deleted.
struct Ended {
  int32_t state;
  std::string detail;
};
Ended run_plan(const std::string& dir, const std::vector<kestrum_row>& rows, uint32_t data,
               uint32_t engine, const std::function<void()>& while_running = {}) {
  kestrum_plan plan{};
  plan.size = sizeof plan;
  plan.row_count = static_cast<uint32_t>(rows.size());
  plan.rows = rows.data();
  plan.file_size_mb = kSizeMb;
  plan.data = data;
  plan.engine = engine;
  const int32_t id = kestrum_start_plan(dir.c_str(), &plan);
  EXPECT_GE(id, 0) << "kestrum_start_plan";
  if (id < 0) return {id, ""};
  int32_t state = kestrum_status(id);
  while (state >= 0 && state < KESTRUM_STATE_DONE) {
    if (state == KESTRUM_STATE_RUNNING && while_running) {
      while_running();
    } else {
      usleep(1000);
    }
    state = kestrum_status(id);
  }
  EXPECT_EQ(state, KESTRUM_STATE_DONE) << kestrum_result(id);
  Ended ended{state, kestrum_detail(id)};
  kestrum_free(id);
  return ended;
}

// ---------------------------------------------------------------------------
// zram

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return in ? s.str() : std::string();
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A zram disk of 256 MiB with ext4 on it, mounted at a directory of this
// process's private mount namespace. A hot-added device where the kernel
// lets us add one, else zram0. On scope exit it is unmounted, reset (its
// memory handed back) and, when added, removed again.
class ZramDisk {
 public:
  explicit ZramDisk(const std::string& dir) : dir_(dir) { error_ = set_up(); }
  ~ZramDisk() {
    if (mounted_ && umount2(dir_.c_str(), 0) != 0) umount2(dir_.c_str(), MNT_DETACH);
    if (index_ < 0) return;
    // The last reference to the device can be dropped a moment after the
    // unmount returns; the reset refuses with EBUSY until then.
    for (int i = 0; i < 200 && !write_text(sys("reset"), "1"); ++i) usleep(10000);
    if (added_) write_text("/sys/class/zram-control/hot_remove", std::to_string(index_));
    if (!node_.empty()) unlink(node_.c_str());
  }
  ZramDisk(const ZramDisk&) = delete;
  ZramDisk& operator=(const ZramDisk&) = delete;

  // Empty when the disk is mounted, else why it could not be had.
  const std::string& error() const { return error_; }

  // The device's count of stored pages and of same-filled pages among
  // them (mm_stat: orig_data_size / 4096 and same_pages); -1 when unread.
  struct Pages {
    int64_t stored = -1;
    int64_t same = -1;
  };
  Pages pages() const {
    std::istringstream in(read_text(sys("mm_stat")));
    int64_t orig = 0, compressed = 0, used = 0, limit = 0, used_max = 0, same = 0;
    if (!(in >> orig >> compressed >> used >> limit >> used_max >> same)) return {};
    return {orig / 4096, same};
  }

 private:
  std::string sys(const char* name) const {
    return "/sys/block/zram" + std::to_string(index_) + "/" + name;
  }

  // Whether the device is mounted or swapped on in this namespace (a copy
  // of the machine's, taken when the test entered its own).
  bool in_use(const std::string& dev) const {
    const std::string needle = dev + " ";
    return read_text("/proc/self/mounts").find(needle) != std::string::npos ||
           read_text("/proc/swaps").find(needle) != std::string::npos;
  }

  std::string set_up() {
    if (!kt::exists("/sys/class/zram-control") && !kt::exists("/sys/block/zram0")) {
      if (system("modprobe zram >/dev/null 2>&1") != 0 || !kt::exists("/sys/block/zram0"))
        return "the zram module cannot be loaded";
    }
    const std::string added = read_text("/sys/class/zram-control/hot_add");
    if (!added.empty()) {
      index_ = atoi(added.c_str());
      added_ = true;
    } else if (kt::exists("/sys/block/zram0")) {
      index_ = 0;  // hot_add is not allowed here
    } else {
      return "no zram device and no hot_add";
    }
    std::string dev = "/dev/zram" + std::to_string(index_);
    if (!added_) {
      if (in_use(dev)) {
        index_ = -1;
        return dev + " is in use (mounted or swap)";
      }
      // Our lock is held: a set-up device that nothing uses is one a killed
      // run of this test left behind.
      if (read_text(sys("initstate")).rfind("1", 0) == 0 && !write_text(sys("reset"), "1")) {
        index_ = -1;
        return dev + " is set up and cannot be reset";
      }
    }
    if (!write_text(sys("disksize"), "256M")) return "cannot size " + dev;
    if (!kt::exists(dev)) {
      // No udev to make the node of an added device: make it ourselves.
      unsigned major_no = 0, minor_no = 0;
      if (sscanf(read_text(sys("dev")).c_str(), "%u:%u", &major_no, &minor_no) != 2 ||
          mknod(dev.c_str(), S_IFBLK | 0600, makedev(major_no, minor_no)) != 0)
        return "no device node " + dev;
      node_ = dev;
    }
    // Without lazy initialisation mkfs writes the inode tables and the
    // journal now, so ext4 writes no zero pages of its own during the run.
    const std::string mkfs = "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                             dev + " >/dev/null 2>&1";
    if (system(mkfs.c_str()) != 0) return "mkfs.ext4 failed on " + dev;
    if (mount(dev.c_str(), dir_.c_str(), "ext4", 0, nullptr) != 0)
      return "cannot mount " + dev + ": " + strerror(errno);
    mounted_ = true;
    return "";
  }

  std::string dir_;
  std::string error_;
  int index_ = -1;
  bool added_ = false;
  bool mounted_ = false;
  std::string node_;  // a device node made here, removed with the device
};

// Zeros reach the device as zeros: the fill's pages and every write's are
// same-filled, during the whole run. Unique data is stored page by page,
// none of it same-filled.
TEST(ZramData, ZerosAreSameFilledAndUniqueIsNot) {
  KT_REQUIRE_MOUNTS();
  struct Case {
    uint32_t data;
    bool same_filled;
  };
  const Case cases[] = {
      {KESTRUM_DATA_ZEROS, true},
      {KESTRUM_DATA_UNIQUE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(data_name(c.data));
    kt::TempDir dir("/tmp");
    ZramDisk disk(dir.path);
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    const ZramDisk::Pages before = disk.pages();
    ASSERT_GE(before.same, 0) << "mm_stat unreadable";
    int64_t same_min = INT64_MAX, same_max = 0, stored_min = INT64_MAX;
    int samples = 0;
    run_plan(dir.path, {kRnd4kWrite}, c.data, KESTRUM_ENGINE_THREADS, [&] {
      const ZramDisk::Pages now = disk.pages();
      same_min = std::min(same_min, now.same - before.same);
      same_max = std::max(same_max, now.same - before.same);
      stored_min = std::min(stored_min, now.stored - before.stored);
      ++samples;
      usleep(20000);
    });
    ASSERT_GT(samples, 0) << "the run was never seen running";
    printf("[ data %s ] zram pages while running: stored >= %lld, same-filled %lld..%lld "
           "(file: %llu pages, %d samples)\n",
           data_name(c.data), static_cast<long long>(stored_min),
           static_cast<long long>(same_min), static_cast<long long>(same_max),
           static_cast<unsigned long long>(kFileBlocks), samples);
    // The whole file is on the device before the first row runs. zram
    // lets go of a page's old content before it takes the new one, so the
    // row's one write in flight can be missing from a sample.
    const int64_t file_pages = static_cast<int64_t>(kFileBlocks) - 1;
    EXPECT_GE(stored_min, file_pages);
    if (c.same_filled) {
      EXPECT_GE(same_min, file_pages);
    } else {
      EXPECT_EQ(same_max, 0);
    }
  }
}

// ---------------------------------------------------------------------------
// A deduplicating store

// Distinct 4 KiB blocks of the 64 MiB fill: the seed's pattern is its
// first 4 MiB chunk again and again, each chunk with a new first block.
uint64_t fill_distinct(uint32_t data) {
  switch (data) {
    case KESTRUM_DATA_SEED:
      return (4u << 20) / 4096 + (kSizeMb / 4 - 1);
    case KESTRUM_DATA_UNIQUE:
      return kFileBlocks;
    default:
      return 1;
  }
}

// The seed's pattern writes one buffer per transfer in flight (a worker of
// the threads engine, a slot of a ring) over and over; unique data never
// writes a block that the fill or any row wrote before, and zeros are one
// block.
void expect_distinct_blocks_follow_the_data(uint32_t engine, const char* engine_name) {
  constexpr uint64_t kAllDistinct = 0;
  const std::vector<kestrum_row> kAll = {kRnd4kWrite, kSeq128kWrite, kRnd4kMix70,
                                         kRnd4kQ4Write};
  struct Case {
    const char* what;
    uint32_t data;
    std::vector<kestrum_row> rows;
    uint64_t distinct;  // of the rows' writes; kAllDistinct: every block
  };
  const Case cases[] = {
      {"RND4K Q1T1 write", KESTRUM_DATA_SEED, {kRnd4kWrite}, 1},
      {"SEQ128K Q1T4 write", KESTRUM_DATA_SEED, {kSeq128kWrite}, 4 * 131072 / 4096},
      {"RND4K Q1T2 Mix70", KESTRUM_DATA_SEED, {kRnd4kMix70}, 2},
      {"RND4K Q4T1 write", KESTRUM_DATA_SEED, {kRnd4kQ4Write}, 4},
      {"all four", KESTRUM_DATA_UNIQUE, kAll, kAllDistinct},
      {"all four", KESTRUM_DATA_ZEROS, kAll, 1},
  };
  kt::TempDir dir("/tmp");
  kt::FuseFs fs(0, 4096);
  if (!fs.mount(dir.path)) GTEST_SKIP() << "no FUSE mount here";
  const std::string ran = std::string("\"engine\":\"") + engine_name + "\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + data_name(c.data));
    fs.reset_census();
    const Ended ended = run_plan(dir.path, c.rows, c.data, engine);
    if (ended.state != KESTRUM_STATE_DONE) continue;
    EXPECT_NE(ended.detail.find(ran), std::string::npos) << ended.detail.substr(0, 200);
    // Every write was answered before the session ended.
    const kt::FuseFs::WriteCensus n = fs.census();
    printf("[ %s, data %s, %s ] fill: %llu blocks, %llu distinct; rows: %llu blocks, "
           "%llu distinct\n",
           engine_name, data_name(c.data), c.what,
           static_cast<unsigned long long>(n.created.blocks),
           static_cast<unsigned long long>(n.created.distinct),
           static_cast<unsigned long long>(n.reopened.blocks),
           static_cast<unsigned long long>(n.reopened.distinct));
    EXPECT_EQ(n.created.blocks, kFileBlocks);
    EXPECT_EQ(n.created.distinct, fill_distinct(c.data));
    ASSERT_GT(n.reopened.blocks, 0u) << "the rows wrote nothing";
    if (c.distinct == kAllDistinct) {
      EXPECT_EQ(n.reopened.distinct, n.reopened.blocks);
      EXPECT_EQ(n.all.distinct, n.all.blocks) << "a row repeated a block of the fill";
    } else {
      EXPECT_EQ(n.reopened.distinct, c.distinct);
    }
  }
}

TEST(DedupData, ThreadsEngine) {
  KT_REQUIRE_MOUNTS();
  expect_distinct_blocks_follow_the_data(KESTRUM_ENGINE_THREADS, "threads");
}

TEST(DedupData, IoUringEngine) {
  KT_REQUIRE_MOUNTS();
  expect_distinct_blocks_follow_the_data(KESTRUM_ENGINE_IO_URING, "io_uring");
}

}  // namespace
