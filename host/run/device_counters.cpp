// The block device counters of device_counters.h: the sysfs stat files, the
// devices behind a file system, the verdict and its warning.
#include "run/device_counters.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "model/read_file.h"
#include "run/sysfs.h"

namespace kcli {

namespace {

constexpr uint64_t kSectorBytes = 512;  // the unit of every sysfs stat file

// The buffer holds PATH_MAX bytes because realpath writes up to that much into it. A path that
// does not exist or cannot be resolved gives nullopt.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Names come in directory order, unsorted. A directory that cannot be opened looks the same as an
// empty one, so callers need no separate check.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

// The members of the Btrfs that has the device named `name` among its
// devices, as resolved sysfs directories; empty when it has none.
std::vector<std::string> btrfs_members(const std::string& name, const std::string& sys_root) {
  const std::string top = sys_root + "/fs/btrfs";
  for (const std::string& fsid : entries(top)) {
    const std::string devices = top + "/" + fsid + "/devices";
    // An entry without a devices directory yields no names here and is passed over below.
    const std::vector<std::string> names = entries(devices);
    bool ours = false;
    for (const std::string& n : names) ours = ours || n == name;
    if (!ours) continue;
    std::vector<std::string> members;
    for (const std::string& n : names) {
      if (std::optional<std::string> dir = real_path(devices + "/" + n)) {
        members.push_back(std::move(*dir));
      }
    }
    return members;
  }
  return {};
}

}  // namespace

std::optional<DeviceCounters> parse_device_stat(std::string_view text) {
  std::istringstream in{std::string(text)};
  uint64_t field[7] = {};
  for (uint64_t& f : field) {
    // Extraction skips the padding between the numbers, and whatever follows the seventh is never
    // read.
    if (!(in >> f)) return std::nullopt;
  }
  return DeviceCounters{field[2], field[6]};
}

std::vector<std::string> witness_devices(unsigned major, unsigned minor,
                                         const std::string& sys_root) {
  const std::optional<std::string> dir = block_device_dir(major, minor, sys_root);
  if (!dir) return {};
  std::vector<std::string> members = btrfs_members(base_name(*dir), sys_root);
  // With one member or none, the device found by number is the witness itself.
  if (members.size() > 1) return members;
  return {*dir};
}

std::optional<DeviceCounters> read_counters(const std::vector<std::string>& devices) {
  if (devices.empty()) return std::nullopt;
  DeviceCounters sum;
  for (const std::string& dir : devices) {
    const std::optional<DeviceCounters> c = parse_device_stat(read_file(dir + "/stat"));
    // One unreadable device voids the whole sum: a partial sum would compare different sets of
    // devices before and after.
    if (!c) return std::nullopt;
    sum.sectors_read += c->sectors_read;
    sum.sectors_written += c->sectors_written;
  }
  return sum;
}

ServedFrom judge(const std::optional<DeviceCounters>& before,
                 const std::optional<DeviceCounters>& after, bool write, uint64_t test_bytes) {
  ServedFrom s;
  s.test_bytes = test_bytes;
  if (!before || !after) return s;
  const uint64_t from = write ? before->sectors_written : before->sectors_read;
  const uint64_t to = write ? after->sectors_written : after->sectors_read;
  // Counters only grow while the device exists; one that went back
  // belongs to a device that was replaced or reset meanwhile.
  if (to < from) return s;
  // For example, 2048 sectors between the samples are 1,048,576 bytes.
  s.device_bytes = (to - from) * kSectorBytes;
  if (test_bytes == 0) return s;
  // Exactly half still counts as the device: for 1000 test bytes, 500 device bytes give device and
  // 499 give cache.
  s.verdict = s.device_bytes < test_bytes / 2 ? Served::cache : Served::device;
  return s;
}

void DeviceWitness::observe(int test_index, double now_ms) {
  // Kept before the overwrite, as polls that return early below also move the time forward.
  const double previous_poll = last_poll_ms_;
  last_poll_ms_ = now_ms;
  if (test_index == current_ || devices_.empty()) return;
  // One sample closes the old test and opens the new one, so the last test gets its end only from
  // a later poll with another index, such as -1.
  const std::optional<DeviceCounters> sample = read_counters(devices_);
  if (current_ >= 0 && current_ < kMaxTests) after_[static_cast<size_t>(current_)] = sample;
  current_ = test_index;
  if (current_ >= 0 && current_ < kMaxTests) {
    const size_t i = static_cast<size_t>(current_);
    before_[i] = sample;
    // Until the test is closed, judge finds no end sample and answers unknown.
    after_[i].reset();
    // The test began after the poll before this one, which still showed
    // the previous phase.
    missed_ms_[i] = previous_poll >= 0 ? now_ms - previous_poll : 0;
  }
}

std::array<ServedFrom, kMaxTests> DeviceWitness::verdicts(
    const std::array<uint64_t, kMaxTests>& bytes, uint32_t duration_ms,
    const std::vector<Row>* rows) const {
  std::array<ServedFrom, kMaxTests> out{};
  const std::vector<Row> seed = rows == nullptr ? seed_rows() : std::vector<Row>();
  // Refers to the caller's rows or to the local seed, which must therefore outlive the loop.
  const std::vector<Row>& plan = rows == nullptr ? seed : *rows;
  for (size_t i = 0; i < out.size() && i < plan.size(); ++i) {
    if (bytes[i] == 0) continue;
    // The share of the test that the samples enclose at least.
    double watched = 1.0;
    if (duration_ms > 0) {
      // With 100 ms missed of 5000 ms the share is 0.98, so 1,000,000 bytes are credited as
      // 980,000.
      watched = 1.0 - missed_ms_[i] / static_cast<double>(duration_ms);
      // A negative share could not be converted to an unsigned count. At zero the credited bytes
      // are zero too, and judge answers unknown.
      if (watched < 0) watched = 0;
    }
    const auto credited = static_cast<uint64_t>(static_cast<double>(bytes[i]) * watched);
    out[i] = judge(before_[i], after_[i], plan[i].write(), credited);
  }
  return out;
}

std::array<uint64_t, kMaxTests> bytes_moved(const RunReport& report, uint32_t duration_ms) {
  std::array<uint64_t, kMaxTests> out{};
  for (size_t i = 0; i < out.size() && i < report.rows.size(); ++i) {
    const Figures& f = report.tests[i];
    // Left at zero, which verdicts skips, so the test stays unknown.
    if (!f.done) continue;
    if (report.has_detail && report.detail.tests[i].present) {
      const uint64_t block = report.rows[i].block_size;
      out[i] = report.detail.tests[i].ops * block;
      continue;
    }
    if (f.mbps <= 0) continue;
    // MB here is 10^6 bytes: 100 MB/s over 5000 ms gives 500,000,000 bytes.
    out[i] = static_cast<uint64_t>(f.mbps * 1e6 * (static_cast<double>(duration_ms) / 1000.0));
  }
  return out;
}

}  // namespace kcli
