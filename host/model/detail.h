// The library's detail report as data: per test the I/O mode actually
// used, latency percentiles and histogram, throughput over time, worker
// failures, buffers and the host's effects, and for a failed run the errno
// that ended it. A run's detail text is parsed once, here; every other
// reader (the warnings, the result document, the witness) takes RunDetail.
#ifndef KESTRUM_HOST_MODEL_DETAIL_H_
#define KESTRUM_HOST_MODEL_DETAIL_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrum.h"
#include "model/error.h"
#include "model/histogram.h"
#include "model/host_effects.h"
#include "model/plan.h"
#include "model/quantiles.h"

namespace kcli {

// The latency figures of a test in microseconds, in the order the
// --latency table shows them.
// They are the minimum, every percentile of kQuantiles and the maximum.
inline constexpr int kLatencyCount = kQuantileCount + 2;
namespace latency_names {
constexpr std::array<const char*, kLatencyCount> make(bool heads) {
  std::array<const char*, kLatencyCount> out{};
  out[0] = "min";
  for (int i = 0; i < kQuantileCount; ++i) {
    out[i + 1] = heads ? kQuantiles[i].head : kQuantiles[i].key;
  }
  out[kLatencyCount - 1] = "max";
  return out;
}
}  // namespace latency_names
inline constexpr std::array<const char*, kLatencyCount> kLatencyKeys = latency_names::make(false);
inline constexpr std::array<const char*, kLatencyCount> kLatencyHeads = latency_names::make(true);
inline constexpr int kP99 = 3;  // index of p99 in kLatencyKeys
static_assert(std::string_view(kLatencyKeys[kP99]) == "p99");

struct TestDetail {
  bool present = false;  // the test has started; everything below is its
  bool done = false;
  bool buffered = false;     // the file was not read and written with direct I/O
  std::string io_reason;     // when buffered: "EINVAL", "page cache", ...
  uint64_t ops = 0;
  // The test's figures as the result report gives them, when the library
  // puts them in the detail report too (it keeps them for a failed run).
  bool has_figures = false;
  double mbps = 0, iops = 0, mean_lat_us = 0;
  std::array<double, kLatencyCount> lat_us{};
  std::vector<double> mbps_over_time;  // one figure per sampling interval
  std::vector<double> interval_lengths_ms;  // the true length of each
  int worker_errors = 0;               // workers that stopped on a failure
  std::string worker_errno;            // the first failure's errno name
  // A plan's test: the engine that ran it ("io_uring", "threads"; empty in
  // a 1.0 report), why io_uring did not ("io_uring refused: EPERM"), and,
  // once ended, the transfers it kept in flight per thread on average and
  // the CPU time of its threads per transfer (has_engine_figures).
  std::string engine;
  std::string engine_reason;
  bool has_engine_figures = false;
  double depth_mean = 0;
  double cpu_us_per_op = 0;
  // A mix once ended: the p99 of its reads' and of its writes' latency
  // (µs), each side's own histogram (has_side_p99).
  bool has_side_p99 = false;
  std::array<double, 2> side_p99_us{};
};

// One run's detail report. `tests` is indexed like the rows it was read
// against (the seed's eight unless a plan's rows were given).
struct RunDetail {
  int state = 0;
  std::string errno_name;  // state 5 only, when the library kept one: "ENOSPC"
  std::string errno_text;  // its untranslated description
  std::array<TestDetail, kMaxTests> tests;
  // The measured tests' latency histograms (empty for the others).
  std::array<Histogram, kMaxTests> histograms;
  HostEffects effects;  // what the host did to the figures
  // The measured 1 MiB tests (kPlan bits) whose transfer buffers were on
  // ordinary pages.
  uint32_t scattered = 0;
  // The report as the library wrote it, keys in its order, for the result
  // document to carry unchanged; null for a detail read from a document.
  std::shared_ptr<const nlohmann::ordered_json> tree;
};

// The layout of the detail report that the host reads, the one the library
// writes; a library whose header names another fails the build here. A
// plan session's report (kPlanDetailSchema) has the same entries, labelled
// by the plan's rows.
inline constexpr int kDetailSchema = 1;
inline constexpr int kPlanDetailSchema = 2;
#ifdef KESTRUM_DETAIL_SCHEMA_PLAN
static_assert(KESTRUM_DETAIL_SCHEMA_PLAN == kPlanDetailSchema, "the plan's reports changed layout");
#endif
#ifdef KESTRUM_DETAIL_SCHEMA
static_assert(KESTRUM_DETAIL_SCHEMA == kDetailSchema, "the detail report changed its layout");
#endif

// Parses the text that kestrum_detail returned, once; fails when it is not
// a detail report of the schema this CLI reads, names an unknown test, or
// holds a figure or histogram that no run can have given (see
// check_detail). The host's effects and the buffers are read leniently:
// what is missing or of another type stays at its default.
// Its entries are placed on `rows` (null: the seed's eight) in run order,
// each on the next row that carries its label.
Result<RunDetail> parse_detail(const std::string& json, const std::vector<Row>* rows = nullptr);

// The fields of a detail report inside a parsed result document, without
// the checks, the histograms, the host's effects and the tree (the
// document's reader makes those its own way). Fails as parse_detail does.
Result<RunDetail> detail_of(const nlohmann::json& detail, const std::vector<Row>* rows = nullptr);

// Whether `detail` names the schema this CLI reads.
bool known_detail(const nlohmann::json& detail);

// The checks a detail report from elsewhere has to pass: its throughput
// series and histograms within what a run can give, the histogram's
// buckets the library's and its counts within 64 bits. Gives the measured
// tests' histograms; the reason of a failure names the test: "histogram
// bucket 1001 ns of RND4K Q1T1 Read is not ...". A field missing or of the
// wrong type throws the JSON library's exception, for the document's
// reader to word as a malformed document.
Result<std::array<Histogram, kMaxTests>> check_detail(const nlohmann::json& detail,
                                                     const std::vector<Row>* rows = nullptr);

// The session's detail report, or nullptr when the library has none for
// it. Valid as kestrum_detail's text is: until the session is freed.
const char* fetch_detail(int32_t id);

// The errno value of a symbolic name ("ENOSPC"); 0 for a name this C
// library does not know.
int errno_of_name(std::string_view name);

// The cause of a failure in words, from the errno the library named:
// failure_cause's text when it has one of its own, else the library's
// untranslated `text`, else the name itself.
std::string cause_of(const std::string& errno_name, const std::string& text);

// Why a buffered test's figures include the page cache, from its io_reason.
std::string buffered_reason(const std::string& io_reason);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_DETAIL_H_
