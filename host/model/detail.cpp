// The detail report's one parser, its checks, the call that fetches it,
// and the words for the errno names and I/O modes it holds.
#include "model/detail.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/buffers.h"
#include "model/result_document.h"

namespace kcli {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// nlohmann's messages begin with "[json.exception.type_error.302] ".
std::string json_reason(const json::exception& e) {
  std::string what = e.what();
  const size_t close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

// A bucket bound or count as the detail report writes it: a whole number
// that fits in 64 bits unsigned. The parser keeps such numbers exact; a
// negative or fractional one, or one past 2^64 (read as a double), is not
// one the library wrote.
template <class J>
Result<uint64_t> count_of(const J& v, const std::string& what) {
  if (!v.is_number_unsigned()) {
    return Error{what + " is not a whole number from 0 to 2^64-1 (" + v.dump() + ")"};
  }
  return v.template get<uint64_t>();
}

// The most transfers one test of one run can count: the fastest device
// this reader believes in, for the longest test. Bounding each run's count
// keeps every sum over runs and hosts far below 2^64.
constexpr uint64_t kMaxTransfersPerTest =
    static_cast<uint64_t>(kMaxFigureIops) * (KESTRUM_MAX_DURATION_MS / 1000);

// The longest entry of a throughput series: a sequential pass folds
// adjacent entries each time its series fills, and the library folds at
// most 20 times, so one entry of a pass of days covers 2^20 sampling
// intervals of 250 ms; twice that leaves room for late samples.
constexpr double kMaxIntervalMs = 250.0 * (1 << 21);

// The throughput series of a detail report's tests, which the page charts.
template <class J>
Result<> check_series(const J& detail) {
  if (!detail.contains("tests") || !detail["tests"].is_array()) return {};
  for (const J& t : detail["tests"]) {
    if (!t.is_object()) continue;
    const std::string name = t.contains("test") && t["test"].is_string()
                                 ? t["test"].template get<std::string>()
                                 : std::string("a test");
    const std::pair<const char*, double> kSeries[] = {
        {"mbps_over_time", kMaxFigureMbps}, {"interval_lengths_ms", kMaxIntervalMs}};
    for (const auto& [key, max] : kSeries) {
      if (!t.contains(key) || !t[key].is_array()) continue;
      for (const J& v : t[key]) {
        if (!v.is_number()) continue;
        const std::string what = std::string(key) + " of " + name;
        if (Result<> r = check_figure(what, v.template get<double>(), max); !r) return r.error();
      }
    }
  }
  return {};
}

// The histograms of the measured tests, indexed like kPlan; tests that did
// not finish (or are absent) stay empty. Throws the JSON library's
// exceptions for a field missing or of the wrong type.
// The rows a report's entries are placed on.
const std::vector<Row>& rows_or_seed(const std::vector<Row>* rows) {
  static const std::vector<Row> kSeed = seed_rows();
  return rows != nullptr ? *rows : kSeed;
}

// Every row may hold an entry: a report lists only the rows that ran.
constexpr uint32_t kAnyRow = ~0u;

template <class J>
Result<std::array<Histogram, kMaxTests>> histograms_of(const J& detail, const std::vector<Row>* rows) {
  std::array<Histogram, kMaxTests> out;
  int at = -1;
  for (const J& t : detail.at("tests")) {
    const std::string label = t.at("test").template get<std::string>();
    const int i = row_of_label(rows_or_seed(rows), kAnyRow, label, at);
    if (i < 0) continue;
    at = i;
    if (t.at("done").template get<int>() == 0) continue;
    Histogram& h = out[static_cast<size_t>(i)];
    h.min_us = t.at("lat_us").at("min").template get<double>();
    h.max_us = t.at("lat_us").at("max").template get<double>();
    if (Result<> r = check_figure("latency min of " + label, h.min_us, kMaxFigureLatencyUs); !r) {
      return r.error();
    }
    if (Result<> r = check_figure("latency max of " + label, h.max_us, kMaxFigureLatencyUs); !r) {
      return r.error();
    }
    if (h.min_us > h.max_us) {
      return Error{"latency min of " + label + " is above its max"};
    }
    uint64_t total = 0;
    for (const J& bucket : t.at("histogram_ns")) {
      const Result<uint64_t> lower = count_of(bucket.at(0), "a histogram bucket of " + label);
      if (!lower) return lower.error();
      if (!is_bucket_lower(*lower)) {
        return Error{"histogram bucket " + std::to_string(*lower) + " ns of " + label +
                     " is not a bucket of the library's layout"};
      }
      const Result<uint64_t> count = count_of(bucket.at(1), "a histogram count of " + label);
      if (!count) return count.error();
      if (*count > kMaxTransfersPerTest - total) {
        return Error{"histogram of " + label + " counts more than " +
                     std::to_string(kMaxTransfersPerTest) + " transfers, more than one test can"};
      }
      total += *count;
      h.add(*lower, *count);
    }
  }
  return out;
}

template <class J>
Result<std::array<Histogram, kMaxTests>> checked(const J& detail, const std::vector<Row>* rows) {
  if (Result<> ok = check_series(detail); !ok) return ok.error();
  return histograms_of(detail, rows);
}

// The per-test fields; throws the JSON library's exceptions for a field
// missing or of the wrong type.
template <class J>
Result<RunDetail> fields_of(const J& j, const std::vector<Row>* rows) {
  RunDetail d;
  const int schema = j.at("schema").template get<int>();
  if (schema != kDetailSchema && schema != kPlanDetailSchema) {
    return Error{"detail report of an unknown schema " + j.at("schema").dump()};
  }
  int at = -1;
  d.state = j.at("state").template get<int>();
  d.errno_name = j.value("errno", "");
  d.errno_text = j.value("errno_text", "");
  for (const J& t : j.at("tests")) {
    const std::string label = t.at("test").template get<std::string>();
    const int i = row_of_label(rows_or_seed(rows), kAnyRow, label, at);
    if (i < 0) return Error{"malformed detail report: unknown test " + label};
    at = i;
    TestDetail& td = d.tests[static_cast<size_t>(i)];
    td.present = true;
    td.done = t.at("done").template get<int>() != 0;
    td.buffered = t.at("io").template get<std::string>() != "direct";
    td.io_reason = t.value("io_reason", "");
    td.ops = t.at("ops").template get<uint64_t>();
    td.has_figures = t.contains("mbps");
    if (td.has_figures) {
      td.mbps = t.at("mbps").template get<double>();
      td.iops = t.at("iops").template get<double>();
      td.mean_lat_us = t.at("mean_lat_us").template get<double>();
    }
    const J& lat = t.at("lat_us");
    for (int k = 0; k < kLatencyCount; ++k) {
      td.lat_us[static_cast<size_t>(k)] = lat.at(kLatencyKeys[k]).template get<double>();
    }
    td.mbps_over_time = t.at("mbps_over_time").template get<std::vector<double>>();
    td.interval_lengths_ms = t.at("interval_lengths_ms").template get<std::vector<double>>();
    td.worker_errors = t.at("worker_errors").template get<int>();
    td.worker_errno = t.value("worker_errno", "");
    td.engine = t.value("engine", "");
    td.engine_reason = t.value("engine_reason", "");
    td.has_engine_figures = t.contains("depth_mean") && t.contains("cpu_us_per_op");
    if (td.has_engine_figures) {
      td.depth_mean = t.at("depth_mean").template get<double>();
      td.cpu_us_per_op = t.at("cpu_us_per_op").template get<double>();
    }
    td.has_side_p99 = t.contains("read") && t.contains("write");
    if (td.has_side_p99) {
      td.side_p99_us[0] = t.at("read").at("lat_us").at("p99").template get<double>();
      td.side_p99_us[1] = t.at("write").at("lat_us").at("p99").template get<double>();
    }
  }
  return d;
}

}  // namespace

Result<RunDetail> parse_detail(const std::string& text, const std::vector<Row>* rows) {
  auto tree = std::make_shared<ojson>(ojson::parse(text, nullptr, false));
  if (tree->is_discarded()) return Error{"not JSON"};
  try {
    if (!tree->is_object()) return Error{"not a detail report"};
    Result<RunDetail> d = fields_of(*tree, rows);
    if (!d) return d.error();
    Result<std::array<Histogram, kMaxTests>> h = checked(*tree, rows);
    if (!h) return h.error();
    d->histograms = std::move(*h);
    d->effects = host_effects_of(*tree, rows);
    d->scattered = scattered_buffers_of(*tree, rows);
    d->tree = std::move(tree);
    return d;
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{"malformed detail report: " + json_reason(e)};
  }
}

bool known_detail(const json& detail) {
  return detail.is_object() && detail.contains("schema") && detail["schema"].is_number() &&
         (detail["schema"] == kDetailSchema || detail["schema"] == kPlanDetailSchema);
}

Result<std::array<Histogram, kMaxTests>> check_detail(const json& detail,
                                                     const std::vector<Row>* rows) {
  return checked(detail, rows);
}

Result<RunDetail> detail_of(const json& detail, const std::vector<Row>* rows) {
  try {
    return fields_of(detail, rows);
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{"malformed detail report: " + json_reason(e)};
  }
}

const char* fetch_detail(int32_t id) {
#ifdef KESTRUM_DETAIL_SCHEMA
  return kestrum_detail(id);
#else
  (void)id;
  return nullptr;
#endif
}

int errno_of_name(std::string_view name) {
  if (name.empty()) return 0;
  for (int e = 1; e < 4096; ++e) {
    const char* n = strerrorname_np(e);
    if (n != nullptr && name == n) return e;
  }
  return 0;
}

std::string cause_of(const std::string& errno_name, const std::string& text) {
  const int e = errno_of_name(errno_name);
  if (e != 0) return failure_cause(e);
  return text.empty() ? errno_name : text;
}

std::string buffered_reason(const std::string& io_reason) {
  if (io_reason == "page cache") {
    return "the file system does not do direct I/O on this file: figures include the page cache";
  }
  if (io_reason == "alignment") {
    return "the device's direct-I/O alignment exceeds the block size: figures include the "
           "page cache";
  }
  if (io_reason == "EINVAL" || io_reason.empty()) {
    return "direct I/O refused by the file system: figures include the page cache";
  }
  return "direct I/O refused (" + io_reason + "): figures include the page cache";
}

}  // namespace kcli
