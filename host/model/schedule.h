// Runs of one schedule: many hosts run test i in the same slot of wall-clock
// time on shared storage, and the aggregate adds their figures over the
// window in which all of them were running (the stonewall window). Pure
// functions over the hosts' series with absolute (CLOCK_REALTIME) times;
// nothing here reads the clock or the system.
#ifndef KESTRUM_HOST_MODEL_SCHEDULE_H_
#define KESTRUM_HOST_MODEL_SCHEDULE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/error.h"
#include "model/plan.h"

namespace kcli {

// When the tests of a run start: test i (the i-th selected test, in plan
// order) at start_at_ns + i * slot_ns on every host. start_at_ns == 0
// means no schedule.
struct Schedule {
  int64_t start_at_ns = 0;  // CLOCK_REALTIME
  uint64_t slot_ns = 0;
  bool operator==(const Schedule&) const = default;
};

// How well the host's clock followed its time source when the document
// was written, as the kernel's NTP state says.
struct ClockSync {
  bool known = false;         // false: the system did not say
  bool synchronised = false;  // the kernel does not flag it unsynchronised
  int64_t offset_ns = 0;      // the last measured offset from the source
  int64_t max_error_ns = 0;   // the kernel's bound on the clock's error
};

// A clock whose error bound exceeds this share of the slot can start its
// tests visibly apart from the other hosts'.
inline constexpr double kClockErrorShareOfSlot = 0.1;

// The warning merge gives for a host whose clock is not good enough for
// `slot_ns`, or nothing. An unsynchronised clock or one whose maximum
// error exceeds kClockErrorShareOfSlot of the slot is named; a host whose
// system said nothing is not.
std::optional<std::string> clock_warning(const std::string& host, const ClockSync& clock,
                                         uint64_t slot_ns);

// One interval of a host's throughput series: it ended at end_ns
// (CLOCK_REALTIME), lasted length_ms, and moved mbps (10^6 bytes/s) on
// average over that time.
struct SeriesInterval {
  int64_t end_ns = 0;
  double length_ms = 0;
  double mbps = 0;
};

enum class HostTestOutcome { kRan, kLate, kFailed, kNotRun };

// One host's part in one test of the schedule.
struct HostTest {
  HostTestOutcome outcome = HostTestOutcome::kNotRun;
  uint32_t block = 0;  // bytes per transfer, which turn bytes into IOPS
  std::string reason;  // late or failed: why, in words
  int64_t start_ns = 0, end_ns = 0;  // when its workers ran (CLOCK_REALTIME)
  std::vector<SeriesInterval> series;
  double mbps = 0, iops = 0;  // the whole test's figures
};

// One host of the schedule: its name and its part in each test, indexed
// like the rows every host of the schedule ran.
struct ScheduleHost {
  std::string name;
  std::vector<HostTest> tests;
};

// One host's figures over the window.
struct HostShare {
  std::string name;
  double mbps = 0, iops = 0;
  double share = 0;  // of the aggregate, 0 to 1
};

struct TestAggregate {
  int test = 0;  // index into the rows
  // Whether some window existed: at least one host ran and all that ran
  // overlapped. Without it the figures below the sums are zero and
  // `no_window` says why.
  bool has_window = false;
  std::string no_window;
  int64_t window_start_ns = 0, window_end_ns = 0;
  double window_ms = 0;
  double mbps = 0, iops = 0;  // the hosts' figures over the window, added
  double sum_mbps = 0, sum_iops = 0;  // the hosts' whole-test figures, added
  std::vector<HostShare> hosts;       // the hosts that ran, in order given
  // The lowest and highest host's MB/s over the window divided by their
  // median; 0 without a window.
  double spread_min = 0, spread_max = 0;
  // The hosts that did not run the test, "name: reason", in order given.
  std::vector<std::string> late, failed;
};

// The aggregate of test `test` over `hosts`. The window is [the latest
// start, the earliest end] of the hosts that ran; each host's bytes in it
// come from its series (each interval's rate spread evenly over its
// length) and are divided by the time its series covers in the window, so
// a series that stops a little short of the test's end does not dilute
// its host's figure. IOPS follow from the bytes and the test's block size.
// A host without an entry for `test` did not take part.
TestAggregate aggregate_test(int test, const std::vector<ScheduleHost>& hosts);

// aggregate_test for each test that some host ran, was late for or
// failed, in row order.
std::vector<TestAggregate> aggregate_schedule(const std::vector<ScheduleHost>& hosts);

// A start time as --start-at takes it: RFC 3339 ("2027-01-05T10:00:00Z",
// "2027-01-05 11:00:00.5+01:00"; 'T' or a blank, a fraction of a second,
// 'Z' or an offset) or from `now_ns` on: "+90s", "+90", "+1500ms", "+2m",
// "+1h". nullopt for anything else, for a date or time out of range and
// for an instant before 1970 or after 2262 (outside 64-bit ns).
std::optional<int64_t> parse_start_at(std::string_view text, int64_t now_ns);

// The instant `ns` (CLOCK_REALTIME) as RFC 3339 in UTC with milliseconds:
// "2027-01-05T10:00:00.000Z".
std::string rfc3339_ns(int64_t ns);

// The name of a host's own directory under a shared DIR, from its label:
// the label with every byte outside [A-Za-z0-9_.-] made '_', a leading dot
// made '_', at most 64 bytes, and where that differs from the label, '-'
// and 12 hex digits of a hash of the whole label appended, so that labels
// differing only in what was replaced never share a directory. Never
// empty, never "." or "..", never holds a '/'.
std::string host_dir_name(std::string_view label);

// What a result document says of its schedule: where it has one, its
// start and slot, the clock's state, and the host's part in each test of
// its one run, read from the run's detail report.
struct ScheduleDocument {
  bool scheduled = false;  // false: the document has no schedule
  Schedule schedule;
  ClockSync clock;
  ScheduleHost host;  // its name: the document's host name
  std::vector<std::string> labels;  // each test's label, as host.tests
};

// Reads the schedule of the result document `doc` (already read as a
// document by document_of) for the host `name`. A document without a
// "schedule" reads as not scheduled. Fails, with one line that begins with
// `file`, for a schedule, a clock or a test's times that no run can have
// written: a field of the wrong type or out of range (a start before 1970,
// a slot under 1 ms or over a day, a time that is not a whole number of
// ns), a scheduled document of other than one run, a measured test without
// its times, an interval time out of order or outside its test, or a
// series whose times and figures differ in number. Never throws.
Result<ScheduleDocument> schedule_document_of(const nlohmann::json& doc, const std::string& name,
                                              const std::string& file);

// schedule_document_of of the document's text `text`, which
// parse_document has read.
Result<ScheduleDocument> schedule_document_of_text(std::string_view text, const std::string& name,
                                                   const std::string& file);

// The most a slot may be: a day. The least: 1 ms.
inline constexpr uint64_t kMaxSlotNs = 86400ull * 1000000000ull;
inline constexpr uint64_t kMinSlotNs = 1000000ull;

// The bytes of one transfer of test `test` of kPlan.
uint32_t block_bytes(int test);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_SCHEDULE_H_
