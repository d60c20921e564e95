// The device witness over fixture sysfs trees in a temporary directory: the
// stat format, which device's counters count, the arithmetic of a verdict,
// and the mark the text table gives a test served from a cache.
#include "run/device_counters.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "formats/report.h"

namespace kcli {
namespace {

namespace fs = std::filesystem;

// Indexes into the per-test arrays: the report's tests, the byte counts handed to verdicts() and
// the verdicts it returns. observe() takes the same index for the test under way, and -1 when
// there is none.
constexpr int kSeqRead = 0;    // SEQ1M Q8T1 Read
constexpr int kSeqWrite = 1;   // SEQ1M Q8T1 Write
constexpr uint64_t kMiB = 1 << 20;

// A stat line of a current kernel (17 numbers) with the given sectors.
std::string stat_line(uint64_t sectors_read, uint64_t sectors_written) {
  // Sectors read stand third and sectors written seventh, the places the parser must find. The
  // other numbers are filler, nonzero on both sides of each, so that reading a neighbouring column
  // gives a wrong count.
  return "  168433 13 " + std::to_string(sectors_read) + " 45985 1884 130206 " +
         std::to_string(sectors_written) + " 2003 0 3784 48213 0 0 0 0 193 224\n";
}

TEST(DeviceStat, ParsesTheSectorFieldsOfEveryLayout) {
  struct Case {
    const char* what;
    const char* text;
    bool ok;
    uint64_t read, written;
  };
  // In the 11- and 15-number lines each value equals its position, so the expected 3 and 7 name
  // the columns themselves. Six numbers are refused because the seventh, the sectors written, is
  // missing. The case beyond 32 bits puts the largest 64-bit value in the read column and 2^32 in
  // the written one, so a narrower type would cut both.
  const Case kCases[] = {
      {"17 numbers (discard and flush)",
       "  168433 13 27448986 45985 1884 130206 400394 2003 0 3784 48213 0 0 0 0 193 224\n", true,
       27448986, 400394},
      {"15 numbers (discard)", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n", true, 3, 7},
      {"11 numbers (older kernels)", "1 2 3 4 5 6 7 8 9 10 11", true, 3, 7},
      {"beyond 32 bits", "0 0 18446744073709551615 0 0 0 4294967296 0 0 0 0", true,
       18446744073709551615ull, 4294967296ull},
      {"six numbers", "1 2 3 4 5 6\n", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"not numbers", "a b c d e f g h i j k", false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::optional<DeviceCounters> got = parse_device_stat(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->sectors_read, c.read);
    EXPECT_EQ(got->sectors_written, c.written);
  }
}

// A sysfs tree of its own: block devices with stat files, the dev/block
// links that name them by number, and Btrfs member lists.
class SysFixture {
 public:
  SysFixture() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array with those
    // as its last characters; a pointer to a string literal would not do.
    char tmpl[] = "/tmp/kestrum-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/dev/block");
  }
  ~SysFixture() { fs::remove_all(root_); }
  // The destructor deletes the tree, so two objects must not hold the same root: the first to go
  // would take the files from under the other.
  SysFixture(const SysFixture&) = delete;
  SysFixture& operator=(const SysFixture&) = delete;

  const std::string& root() const { return root_; }

  // A device at `rel` below devices/ ("virtual/block/loop0", "pci/sda/sda1")
  // numbered `number` ("7:0").
  void add_device(const std::string& rel, const std::string& number,
                  const std::string& logical_block_size = "512") {
    // The directory comes first because an output file stream does not create one. Counters start
    // at zero, so a case lists only the devices it changes. The device number becomes the name of
    // a link under dev/block and can be used once per fixture, since create_symlink fails on a
    // name that exists.
    const std::string dir = root_ + "/devices/" + rel;
    fs::create_directories(dir + "/queue");
    write(dir + "/queue/logical_block_size", logical_block_size + "\n");
    set_stat(rel, 0, 0);
    fs::create_symlink(dir, root_ + "/dev/block/" + number);
  }
  // Both values replace the old ones, so they are running totals and not increments: to let a
  // device at 100 sectors read s64 more, a case sets 100 + s64.
  void set_stat(const std::string& rel, uint64_t sectors_read, uint64_t sectors_written) {
    write(root_ + "/devices/" + rel + "/stat", stat_line(sectors_read, sectors_written));
  }
  void remove_device(const std::string& rel) { fs::remove_all(root_ + "/devices/" + rel); }
  void add_btrfs_member(const std::string& fsid, const std::string& rel) {
    const std::string dir = root_ + "/fs/btrfs/" + fsid + "/devices";
    fs::create_directories(dir);
    fs::create_symlink(root_ + "/devices/" + rel, dir + "/" + fs::path(rel).filename().string());
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::string root_;
};

// Every witness case on the same machine: a disk with two partitions, a
// loop device, a device-mapper device, a 4 KiB-sector disk, and a Btrfs
// over two partitions of another disk. Each case samples the named test
// before and after, with the counters changed in between.
TEST(DeviceWitness, JudgesEachTestByItsOwnDevice) {
  struct Change {
    const char* device;
    uint64_t sectors_read, sectors_written;
  };
  struct Case {
    const char* what;
    const char* number;  // the file system's device
    int test;
    uint64_t test_bytes;
    std::vector<Change> before, after;
    bool remove_before_after;  // the device disappears during the test
    Served want;
    uint64_t want_device_bytes;
  };
  const uint64_t b64 = 64 * kMiB;
  // The line between device and cache is half the test's bytes. For a test of 2 * b64 bytes, these
  // 131072 sectors are exactly half and pass; 2 * b64 + 1024 puts the half 512 bytes higher, one
  // sector more than the device read.
  const uint64_t s64 = b64 / 512;  // 64 MiB in 512-byte sectors
  // Expected bytes repeat the integer divisions of the sector counts. For the Btrfs pair, 131072 *
  // 2 / 5 is 52428 and 131072 * 3 / 5 is 78643, so the sum is 131071 sectors, one short of 64 MiB.
  // For the write, 131072 / 1000 is 131 sectors or 67072 bytes, which is b64 / 1000 rounded down
  // to a whole sector.
  const Case kCases[] = {
      {"the device read it all", "8:0", kSeqRead, b64, {}, {{"sda", s64, 0}}, false,
       Served::device, b64},
      {"the device read 0.1%", "8:0", kSeqRead, 1000 * b64, {}, {{"sda", s64, 0}}, false,
       Served::cache, b64},
      {"exactly half is the device's", "8:0", kSeqRead, 2 * b64, {}, {{"sda", s64, 0}}, false,
       Served::device, b64},
      {"just under half is a cache's", "8:0", kSeqRead, 2 * b64 + 1024, {}, {{"sda", s64, 0}},
       false, Served::cache, b64},
      {"other activity only adds", "8:0", kSeqRead, b64, {}, {{"sda", 3 * s64, 0}}, false,
       Served::device, 3 * b64},
      {"a partition counts its own, not its disk's", "8:1", kSeqRead, b64,
       {{"sda", 100, 0}, {"sda/sda1", 100, 0}}, {{"sda", 100 + s64, 0}, {"sda/sda1", 100, 0}},
       false, Served::cache, 0},
      {"the other partition's reads are not ours", "8:2", kSeqRead, b64, {},
       {{"sda/sda1", s64, 0}, {"sda/sda2", s64 / 4, 0}}, false, Served::cache, b64 / 4},
      {"a loop device as named", "7:0", kSeqRead, b64, {}, {{"loop0", s64, 0}}, false,
       Served::device, b64},
      {"device-mapper as named, not its disk", "253:0", kSeqRead, b64, {},
       {{"dm-0", 0, 0}, {"sda", s64, 0}}, false, Served::cache, 0},
      {"4 KiB sectors still count in 512 bytes", "8:16", kSeqRead, b64, {},
       {{"sdb", s64, 0}}, false, Served::device, b64},
      {"a Btrfs over two partitions adds both", "8:33", kSeqRead, b64, {},
       {{"sdc/sdc1", s64 * 2 / 5, 0}, {"sdc/sdc2", s64 * 3 / 5, 0}}, false, Served::device,
       (s64 * 2 / 5 + s64 * 3 / 5) * 512},
      {"a write test counts sectors written", "8:0", kSeqWrite, b64, {},
       {{"sda", s64, s64 / 1000}}, false, Served::cache, b64 / 1000 / 512 * 512},
      {"a write that reached the device", "8:0", kSeqWrite, b64, {}, {{"sda", 0, s64}}, false,
       Served::device, b64},
      {"counters reset (device replaced)", "8:0", kSeqRead, b64, {{"sda", 5 * s64, 0}},
       {{"sda", s64, 0}}, false, Served::unknown, 0},
      {"the device disappears", "8:0", kSeqRead, b64, {}, {}, true, Served::unknown, 0},
      {"a test that moved nothing", "8:0", kSeqRead, 0, {}, {{"sda", s64, 0}}, false,
       Served::unknown, 0},
      {"no device with that number", "9:9", kSeqRead, b64, {}, {}, false, Served::unknown, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SysFixture sys;
    sys.add_device("sda", "8:0");
    sys.add_device("sda/sda1", "8:1");
    sys.add_device("sda/sda2", "8:2");
    sys.add_device("virtual/block/loop0", "7:0");
    sys.add_device("virtual/block/dm-0", "253:0");
    sys.add_device("sdb", "8:16", "4096");
    sys.add_device("sdc", "8:32");
    sys.add_device("sdc/sdc1", "8:33");
    sys.add_device("sdc/sdc2", "8:34");
    sys.add_btrfs_member("0b9f1a4c-uuid", "sdc/sdc1");
    sys.add_btrfs_member("0b9f1a4c-uuid", "sdc/sdc2");
    sys.add_btrfs_member("5d2e-single", "sda/sda2");  // a Btrfs of one device
    const std::map<std::string, std::string> rel = {
        {"sda", "sda"},         {"sda/sda1", "sda/sda1"}, {"sda/sda2", "sda/sda2"},
        {"loop0", "virtual/block/loop0"}, {"dm-0", "virtual/block/dm-0"},
        {"sdb", "sdb"},         {"sdc/sdc1", "sdc/sdc1"}, {"sdc/sdc2", "sdc/sdc2"}};
    // Starting values go in before the first sample, since the verdict rests on the difference
    // between samples. A name absent from the map makes at() throw, so a new device has to be
    // added to the fixture and to the map.
    for (const Change& ch : c.before) sys.set_stat(rel.at(ch.device), ch.sectors_read, ch.sectors_written);

    unsigned major = 0, minor = 0;
    ASSERT_EQ(sscanf(c.number, "%u:%u", &major, &minor), 2);
    DeviceWitness witness(witness_devices(major, minor, sys.root()));
    // The samples bracket the counter change: the first with the test's index is its start, and
    // the first with another index closes it. Both opening samples are at 0 ms, so no part of the
    // test counts as missed and the verdict keeps the whole of test_bytes.
    witness.observe(-1, 0);  // preparing
    witness.observe(c.test, 0);
    for (const Change& ch : c.after) sys.set_stat(rel.at(ch.device), ch.sectors_read, ch.sectors_written);
    if (c.remove_before_after) sys.remove_device("sda");
    witness.observe(c.test + 1, 1010);
    witness.observe(-1, 2010);

    std::array<uint64_t, kMaxTests> bytes{};
    bytes[static_cast<size_t>(c.test)] = c.test_bytes;
    const ServedFrom got = witness.verdicts(bytes, 1000)[static_cast<size_t>(c.test)];
    EXPECT_EQ(served_name(got.verdict), std::string(served_name(c.want)));
    EXPECT_EQ(got.device_bytes, c.want_device_bytes);
    EXPECT_EQ(got.test_bytes, c.test_bytes);
  }
}

// A first sample taken late misses the start of the test; the bytes of that
// time are not held against the device.
TEST(DeviceWitness, ALateSampleDoesNotTurnIntoAFalseAlarm) {
  SysFixture sys;
  sys.add_device("sda", "8:0");
  DeviceWitness witness(witness_devices(8, 0, sys.root()));
  witness.observe(-1, 0);
  witness.observe(kSeqRead, 600);  // the poll before saw the fill: 600 ms late at most
  sys.set_stat("sda", 40 * kMiB / 512, 0);  // 40 of the test's 100 MiB, in the 400 ms left
  witness.observe(-1, 1050);
  std::array<uint64_t, kMaxTests> bytes{};
  bytes[kSeqRead] = 100 * kMiB;
  // The sample before the test is at 0 ms and the first inside it at 600, so up to 600 of the 1000
  // ms went unseen. The bytes are cut to the rest, 100 MiB * 400 / 1000 = 40 MiB, which the
  // device's 40 MiB match. Held against the full 100 MiB they would be 40%, under the half, and be
  // called a cache's.
  const ServedFrom got = witness.verdicts(bytes, 1000)[kSeqRead];
  EXPECT_EQ(got.verdict, Served::device);
  EXPECT_EQ(got.test_bytes, 40 * kMiB);
  EXPECT_EQ(got.device_bytes, 40 * kMiB);
}

TEST(DeviceWitness, NoDevicesJudgeNothing) {
  DeviceWitness witness({});
  witness.observe(-1, 0);
  witness.observe(kSeqRead, 50);
  witness.observe(-1, 1100);
  std::array<uint64_t, kMaxTests> bytes{};
  bytes[kSeqRead] = 64 * kMiB;
  // With no device to read, the answer has to be unknown: counters of zero would look like a test
  // served wholly from a cache. read_counters likewise gives nothing for an empty list, not zeros.
  EXPECT_EQ(witness.verdicts(bytes, 1000)[kSeqRead].verdict, Served::unknown);
  EXPECT_FALSE(read_counters({}).has_value());
}

TEST(DeviceWitness, BytesOfMeasuredTestsFromTransfersOrRates) {
  RunReport r;
  // 512.5 MB/s over 2000 ms is 512.5 * 10^6 * 2 = 1025000000 bytes, in decimal megabytes. The
  // write has a rate but is not done, so it counts as 0 bytes.
  r.tests[kSeqRead] = {true, 512.5, 488.8, 1.0};
  r.tests[kSeqWrite] = {false, 700, 600, 1.0};  // not measured
  std::array<uint64_t, kMaxTests> bytes = bytes_moved(r, 2000);
  EXPECT_EQ(bytes[kSeqRead], 1025000000u);  // no detail report: from the rate
  EXPECT_EQ(bytes[kSeqWrite], 0u);
  // With the detail report: whole blocks of the counted transfers.
  r.has_detail = true;
  // Once transfers are known they take the place of the rate: 1000 of 1 MiB give 1048576000 bytes.
  // The write's 7 transfers stay out because its done flag in r.tests is still false.
  r.detail.tests[kSeqRead].present = true;
  r.detail.tests[kSeqRead].ops = 1000;
  r.detail.tests[kSeqWrite].present = true;
  r.detail.tests[kSeqWrite].ops = 7;
  bytes = bytes_moved(r, 2000);
  EXPECT_EQ(bytes[kSeqRead], 1000u * 1048576u);
  EXPECT_EQ(bytes[kSeqWrite], 0u);
}

TEST(DeviceWitness, WarningSaysHowMuchTheDeviceMoved) {
  struct Case {
    bool write;
    uint64_t test_bytes, device_bytes;
    const char* want;
  };
  // Shares are of test_bytes: 1000 of 1000000 is printed as 0.1%, while 100 would be 0.01% and
  // gets words instead. Zero has words of its own, so it is not taken for a small share rounded
  // down.
  const Case kCases[] = {
      {false, 1000000, 1000,
       "RND4K Q1T1 Read: the device read 0.1% of the data; the figures come from a cache, not "
       "from the device"},
      {false, 1000000, 100, "RND4K Q1T1 Read: the device read less than 0.1% of the data;"},
      {false, 1000000, 0, "RND4K Q1T1 Read: the device read none of the data;"},
      {true, 1000000, 250000, "RND4K Q1T1 Write: the device wrote 25.0% of the data;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    const ServedFrom s{Served::cache, c.test_bytes, c.device_bytes};
    const std::string text =
        cache_warning(c.write ? "RND4K Q1T1 Write" : "RND4K Q1T1 Read", c.write, s);
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
  }
}

TEST(DeviceWitness, TextTableMarksTestsServedFromACache) {
  RunReport r;
  r.state = KESTRUM_STATE_DONE;
  for (Figures& f : r.tests) f = {true, 1234.4, 300, 5};
  Context ctx;
  ctx.plan.mask = KESTRUM_SEQ1M_Q8T1_READ | KESTRUM_SEQ1M_Q8T1_WRITE;
  ctx.cached[kSeqRead] = true;
  ctx.warnings = {"SEQ1M Q8T1 Read: the device read none of the data"};
  ctx.notes = {"a note"};
  Style style;
  style.utf8 = false;
  const std::string text = render_text(ctx, aggregate({r}), style);
  const size_t row = text.find("\nSEQ1M Q8T1");
  ASSERT_NE(row, std::string::npos) << text;
  // The row starts after the newline that find matched and runs to the next one. Counting the
  // marks in this slice keeps the legend's own asterisk out of the count.
  const std::string line = text.substr(row + 1, text.find('\n', row + 1) - row - 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '*'), 1) << line;  // the read MB/s only
  EXPECT_NE(line.find("1234*"), std::string::npos) << line;
  EXPECT_NE(text.find("\n* = served from a cache"), std::string::npos) << text;
  EXPECT_LT(text.find("Warning    SEQ1M"), text.find("Note       a note")) << text;

  ctx.cached = {};
  ctx.notes.clear();
  const std::string plain = render_text(ctx, aggregate({r}), style);
  EXPECT_EQ(plain.find("served from a cache"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Note "), std::string::npos) << plain;
}

}  // namespace
}  // namespace kcli
