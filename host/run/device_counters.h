// The block device's own I/O counters as the witness that a test measured
// the device: the CLI samples them whenever the test under way changes and
// compares the bytes the device moved with the bytes the test moved. A test
// whose device moved less than half of its bytes was served from a cache.
// Other activity on the device only adds to its counters, so the check can
// miss a cache but never accuses the device falsely.
#ifndef KESTRUM_HOST_RUN_DEVICE_COUNTERS_H_
#define KESTRUM_HOST_RUN_DEVICE_COUNTERS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/plan.h"
#include "model/run_report.h"
#include "model/served.h"

namespace kcli {

// What a block device has moved since it appeared, in 512-byte sectors
// whatever its own sector size.
struct DeviceCounters {
  uint64_t sectors_read = 0;
  uint64_t sectors_written = 0;
};

// The counters from the text of a block device's sysfs `stat` file (11, 15
// or 17 numbers; sectors read is the third, sectors written the seventh).
// Nullopt when the text has fewer than seven numbers.
std::optional<DeviceCounters> parse_device_stat(std::string_view text);

// The sysfs directories (below `sys_root`, normally "/sys") whose counters
// witness the file system on device `major`:`minor`: that device itself (a
// partition's own, a device-mapper or loop device as named), or every
// member when it belongs to a Btrfs that spans several. Empty when no
// block device has that number.
std::vector<std::string> witness_devices(unsigned major, unsigned minor,
                                         const std::string& sys_root);

// The sum of the counters of `devices`; nullopt when `devices` is empty or
// any of them can no longer be read (a device that disappeared).
std::optional<DeviceCounters> read_counters(const std::vector<std::string>& devices);

// The verdict for a test that moved `test_bytes` in the direction `write`
// between the samples `before` and `after`: unknown when either is missing,
// a counter went backwards (the device was replaced or reset) or the test
// moved nothing; cache when the device moved less than half of the bytes.
ServedFrom judge(const std::optional<DeviceCounters>& before,
                 const std::optional<DeviceCounters>& after, bool write, uint64_t test_bytes);


// Samples the counters of a run's device as the CLI polls the library.
// The samples are only as sharp as the poll period: a sample is taken at
// the first poll that shows a new test, so the device's count misses the
// start of the test. The bytes credited to the test leave out that much
// (the time since the poll before), so a late sample cannot turn into a
// false verdict of "cache".
class DeviceWitness {
 public:
  // `devices` from witness_devices; empty gives "unknown" for every test.
  explicit DeviceWitness(std::vector<std::string> devices) : devices_(std::move(devices)) {}

  // At every poll: the index of the test under way (-1 when none runs) and
  // the time of the poll. Reads the counters when the index has changed.
  void observe(int test_index, double now_ms);

  // The verdict of every test measured in `report` (indexed like `rows`,
  // null: the seed's eight); `bytes` is what each test moved in all (ops x
  // block size, or MB/s x duration), `duration_ms` the length of each test.
  std::array<ServedFrom, kMaxTests> verdicts(const std::array<uint64_t, kMaxTests>& bytes,
                                             uint32_t duration_ms,
                                             const std::vector<Row>* rows = nullptr) const;

 private:
  std::vector<std::string> devices_;
  int current_ = -1;
  double last_poll_ms_ = -1;
  std::optional<DeviceCounters> open_sample_;
  std::array<std::optional<DeviceCounters>, kMaxTests> before_{}, after_{};
  std::array<double, kMaxTests> missed_ms_{};  // of each test's start
};

// The bytes each test of `report` moved: its counted transfers times the
// block size where the run has the library's detail report (exact), else
// from its MB/s over `duration_ms`, which errs low (the library times a
// test from its start until its workers have stopped, a little longer
// than the duration).
std::array<uint64_t, kMaxTests> bytes_moved(const RunReport& report, uint32_t duration_ms);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_DEVICE_COUNTERS_H_
