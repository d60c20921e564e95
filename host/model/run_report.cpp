// The library's result report as data, the median and spread over runs,
// and the warnings and numbers the formats share.
#include "model/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/steady.h"

namespace kcli {

namespace {

using nlohmann::json;

}  // namespace

Result<RunReport> parse_result(const std::string& text) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error{"malformed result report: not JSON"};
  Result<RunReport> r = result_of(j);
  if (r) r->raw = text;
  return r;
}

Result<RunReport> result_of(const json& j) {
  RunReport r;
  try {
    r.state = j.at("state").get<int>();
    if (r.state == KESTRUM_STATE_ERROR) {
      r.error = j.at("error").get<std::string>();
      return r;
    }
    r.version = j.at("version").get<std::string>();
    r.file_size_mb = j.at("file_size_mb").get<int>();
    r.duration_ms = j.at("duration_ms").get<int>();
    r.dir = j.at("dir").get<std::string>();
    const json& rows = j.at("results");
    if (!rows.is_array() || rows.size() != kRowCount) {
      return Error{"malformed result report: not " + std::to_string(kRowCount) + " rows"};
    }
    for (int k = 0; k < kRowCount; ++k) {
      const std::string name = rows[k].at("test").get<std::string>();
      if (name != kPlanRows[k].name) return Error{"malformed result report: unexpected row " + name};
    }
    for (int i = 0; i < kTestCount; ++i) {
      const json& row = rows[kPlan[i].row];
      const std::string p = kPlan[i].write ? "write_" : "read_";
      Figures& f = r.tests[i];
      f.done = row.at(p + "done").get<int>() != 0;
      f.mbps = row.at(p + "mbps").get<double>();
      f.iops = row.at(p + "iops").get<double>();
      f.lat_us = row.at(p + "lat_us").get<double>();
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{std::string("malformed result report: ") + e.what()};
  }
  return r;
}

Result<RunReport> read_run(const std::string& result, const char* detail) {
  Result<RunReport> r = parse_result(result);
  if (!r || detail == nullptr || detail[0] == '\0') return r;
  if (Result<RunDetail> d = parse_detail(detail); d) {
    r->detail = std::move(*d);
    r->has_detail = true;
    keep_measured(&*r);
  } else {
    r->detail_error = d.error().text;
  }
  return r;
}

void keep_measured(RunReport* r) {
  if (r->state != KESTRUM_STATE_ERROR || !r->has_detail) return;
  for (int i = 0; i < kTestCount; ++i) {
    const TestDetail& d = r->detail.tests[i];
    if (!d.present || !d.done || !d.has_figures) continue;
    r->tests[i] = Figures{true, d.mbps, d.iops, d.mean_lat_us};
  }
}

std::string failed_test(const RunReport& r) {
  if (r.state != KESTRUM_STATE_ERROR || !r.has_detail) return "";
  for (int i = 0; i < kTestCount; ++i) {
    const TestDetail& d = r.detail.tests[i];
    if (d.present && !d.done) return kPlan[i].label;
  }
  return "";
}

std::string failure_outcome(const RunReport& r) {
  std::string text = failure_text(r);  // the library's text, then the cause
  const std::string test = failed_test(r);
  if (!test.empty() && r.error.find(test) == std::string::npos) {
    text.insert(r.error.size(), " in " + test);
  }
  return "run failed: " + text;
}

Stat summarize(std::vector<double> values) {
  Stat s;
  s.n = static_cast<int>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
  s.min = values.front();
  s.max = values.back();
  return s;
}

Stats aggregate(const std::vector<RunReport>& runs) {
  Stats out;
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<double> mbps, iops, lat;
    std::array<std::vector<double>, kLatencyCount> pct;
    TestStat& t = out[i];
    for (const RunReport& r : runs) {
      if (!r.tests[i].done) continue;
      mbps.push_back(r.tests[i].mbps);
      iops.push_back(r.tests[i].iops);
      lat.push_back(r.tests[i].lat_us);
      const TestDetail& d = r.detail.tests[i];
      if (!r.has_detail || !d.present) continue;
      for (size_t k = 0; k < pct.size(); ++k) pct[k].push_back(d.lat_us[k]);
      if (d.buffered && !t.buffered) t.io_reason = d.io_reason;
      t.buffered = t.buffered || d.buffered;
      if (!d.mbps_over_time.empty()) t.series = per_interval(d.mbps_over_time, d.interval_lengths_ms);
    }
    t.mbps = summarize(mbps);
    t.iops = summarize(iops);
    t.lat_us = summarize(lat);
    for (size_t k = 0; k < pct.size(); ++k) t.lat_pct[k] = summarize(pct[k]);
  }
  return out;
}

std::vector<std::string> buffered_notes(const Stats& stats) {
  std::map<std::string, uint32_t> by_reason;  // reason -> tests
  for (int i = 0; i < kTestCount; ++i) {
    if (stats[i].mbps.n > 0 && stats[i].buffered) {
      by_reason[buffered_reason(stats[i].io_reason)] |= kPlan[i].bit;
    }
  }
  std::vector<std::string> out;
  for (const auto& [reason, mask] : by_reason) {
    out.push_back(describe_tests(mask) + " ran buffered: " + reason);
  }
  return out;
}

std::vector<std::string> worker_warnings(const RunReport& r, int run, int runs) {
  std::vector<std::string> out;
  if (!r.has_detail) return out;
  for (int i = 0; i < kTestCount; ++i) {
    const TestDetail& d = r.detail.tests[i];
    if (!d.present || d.worker_errors <= 0) continue;
    std::string w = std::string("test ") + kPlan[i].label;
    if (runs > 1) w += " in run " + std::to_string(run + 1);
    w += ": " + std::to_string(d.worker_errors) + " of " + std::to_string(kPlan[i].threads) +
         (kPlan[i].threads == 1 ? " worker" : " workers") + " stopped on ";
    w += d.worker_errno.empty() ? "an error" : d.worker_errno + " (" + cause_of(d.worker_errno, "") + ")";
    out.push_back(w + (d.done ? "; its figures come from the others" : ""));
  }
  return out;
}

std::string failure_text(const RunReport& r) {
  if (!r.has_detail || r.detail.errno_name.empty()) return r.error;
  return r.error + "; cause: " + cause_of(r.detail.errno_name, r.detail.errno_text) +
         ", errno " + r.detail.errno_name;
}

std::string fixed(double v, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string human_number(double v) {
  const double a = std::fabs(v);
  if (a >= 100) return fixed(v, 0);
  if (a >= 10) return fixed(v, 1);
  return fixed(v, 2);
}

}  // namespace kcli
