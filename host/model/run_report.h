// The library's result report as data, the median and spread over several
// runs, and the words and numbers that every format shows of them.
#ifndef KESTRUM_HOST_MODEL_RUN_REPORT_H_
#define KESTRUM_HOST_MODEL_RUN_REPORT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/detail.h"
#include "model/error.h"
#include "model/plan.h"

namespace kcli {

struct Figures {
  bool done = false;
  double mbps = 0;    // 10^6 bytes per second
  double iops = 0;    // transfers per second
  double lat_us = 0;  // mean microseconds per transfer
};

// A test's read and its write transfers apart, as a plan session reports
// them: for a mix, Figures add both sides (the latency weighted by
// transfers).
struct Sides {
  struct Side {
    double mbps = 0, iops = 0, lat_us = 0;
  };
  Side read, write;
};

// One run's result report. `tests` is indexed like `rows`, the plan's
// rows (the seed's eight, in the mask's bit order, for a report of
// kestrum_start).
struct RunReport {
  int state = 0;
  std::string version;
  int file_size_mb = 0;
  int duration_ms = 0;
  std::string dir;
  std::vector<Row> rows = seed_rows();
  std::array<Figures, kMaxTests> tests;
  std::array<Sides, kMaxTests> sides;
  std::string error;  // only in KESTRUM_STATE_ERROR
  std::string raw;    // the library's text, unchanged
  // The detail report of the same run, when the library gave one.
  bool has_detail = false;
  RunDetail detail;
  // Why a detail report that the library gave is left out; empty when
  // there was none or it was read.
  std::string detail_error;
};

// Parses the text that kestrum_result returned; fails when it is not a
// result or error report. A report of a plan session (one entry per row)
// is placed on `plan`'s selected rows when given, whose labels its entries
// must carry in order; without a plan its own entries are the rows.
Result<RunReport> parse_result(const std::string& json, const RunPlan* plan = nullptr);

// The same for a result report already parsed (`raw` stays empty).
Result<RunReport> result_of(const nlohmann::json& report, const RunPlan* plan = nullptr);

// One run as the library reported it: its result report, and its detail
// report (may be null or empty: none) parsed once into `detail`, with the
// failed run's measured tests kept (keep_measured). A detail report that
// cannot be read leaves its reason in `detail_error`; only a result report
// that cannot be read fails.
Result<RunReport> read_run(const std::string& result, const char* detail,
                           const RunPlan* plan = nullptr);

// A failed run's result report holds only the error: this gives `r` the
// figures of the tests measured before the failure, from its detail
// report, so that they are shown like any others. Other runs, and a failed
// run without such a detail report, stay as they are.
void keep_measured(RunReport* r);

// The label of the test that a failed run's failure stopped (started but
// not measured), from its detail report; empty when none is known (the
// fill failed, or there is no detail report).
std::string failed_test(const RunReport& r);

// What the report says of a failed run: "run failed: " and failure_text,
// with the test it failed in after the library's text where that text does
// not name it.
std::string failure_outcome(const RunReport& r);

struct Stat {
  int n = 0;  // number of runs that measured the test
  double median = 0, min = 0, max = 0;
};
struct TestStat {
  Stat mbps, iops, lat_us;
  // From the detail reports of the runs that measured the test and have
  // one (n counts those): the latency figures, kLatencyKeys order.
  std::array<Stat, kLatencyCount> lat_pct;
  bool buffered = false;       // some run did not use direct I/O
  std::string io_reason;       // the first such run's reason
  std::vector<double> series;  // MB/s per 250 ms of the last such run (per_interval)
  // The same run's series as the library gave it, each interval with its
  // true length: what a sustained write's cliff is found on.
  std::vector<double> raw_series, raw_lengths_ms;
  // A mix: its read and its write transfers apart, [0] MB/s, [1] IOPS,
  // [2] mean latency.
  std::array<Stat, 3> read_side, write_side;
  // A plan's test: the CPU time of its threads per transfer (µs), and the
  // engine that ran it in the last run that says ("io_uring", "threads").
  Stat cpu_us_per_op;
  std::string engine;
  // A mix: the p99 latency of its reads and of its writes (µs), from the
  // runs whose detail report keeps the sides apart.
  std::array<Stat, 2> side_p99;
};

// Median (the mean of the middle two for an even count), minimum and
// maximum of `values`; all zero for none.
Stat summarize(std::vector<double> values);

// Per test (indexed like the plan's rows), the figures of the runs that
// measured it.
using Stats = std::array<TestStat, kMaxTests>;
Stats aggregate(const std::vector<RunReport>& runs);

// What the text and markdown reports say above the table.
struct Context {
  std::string cli_version;
  std::string lib_version;
  std::string dir;
  std::string fs_type;
  std::string device;
  bool memory = false;
  RunPlan plan;          // the settings the runs asked for
  std::string outcome;   // empty when every run completed
  std::vector<std::string> warnings;  // shown under the table
  bool latency = false;  // --latency: the percentile table below the figures
  // Tests (indexed like the plan's rows) that a run served from a cache, not from
  // the device: the text table marks their MB/s with kCacheMark.
  std::array<bool, kMaxTests> cached{};
  // Tests that a run failed in: the text table says so in place of their
  // MB/s.
  std::array<bool, kMaxTests> failed{};
  std::vector<std::string> notes;  // shown under the warnings
};

// What the reports of a run on a memory file system say of its figures.
inline constexpr const char kMemoryFiguresWarning[] =
    "memory file system: these figures measure RAM, not storage";

// The warnings about run `run` (0-based) of `runs` whose tests had workers
// stop on an error: "test SEQ1M Q8T1 Read: 3 of 8 workers stopped on EIO
// (...); its figures come from the others".
std::vector<std::string> worker_warnings(const RunReport& r, int run, int runs);

// The warnings about run `run` of `runs` whose tests did not keep the
// depth their labels say: a test that ran on threads because the kernel
// refused io_uring ("test RND4K Q32T1 Read ran on the threads engine
// (io_uring refused: EPERM): 32 workers of one transfer each"), and one
// that kept less than 90% of its transfers in flight on average ("test
// RND4K Q32T1 Read kept 20.5 of 32 transfers in flight per thread on
// average; its figures are for a lower depth").
std::vector<std::string> engine_warnings(const RunReport& r, int run, int runs);

// The library's text of a failed run and, when it kept the errno, the
// cause in words: "failed to create test file (...); cause: too many open
// files, errno EMFILE".
std::string failure_text(const RunReport& r);

// What the text and markdown reports say under the table about the tests
// that ran buffered: one line per reason, naming its tests.
std::vector<std::string> buffered_notes(const Stats& stats, const RunPlan& plan);

// `v` with exactly `decimals` digits after the point.
std::string fixed(double v, int decimals);

// A figure for people: three significant digits at least, no exponent.
std::string human_number(double v);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_RUN_REPORT_H_
