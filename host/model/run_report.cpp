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
#include "model/text.h"

namespace kcli {

namespace {

using nlohmann::json;

}  // namespace

Result<RunReport> parse_result(const std::string& text, const RunPlan* plan) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error{"malformed result report: not JSON"};
  Result<RunReport> r = result_of(j, plan);
  if (r) r->raw = text;
  return r;
}

namespace {

// A direction's figures; a row that does not move it has none.
Sides::Side side_of(const json& row, const char* key) {
  // A missing key gives zeros, but a side that is present must have all three figures: at() throws
  // for a missing one, and result_of catches it.
  if (!row.contains(key)) return {};
  const json& f = row.at(key);
  return {f.at("mbps").get<double>(), f.at("iops").get<double>(), f.at("lat_us").get<double>()};
}

// A report of a plan session: one entry per row that ran, in run order,
// with the row's settings and the figures of its read and write side.
Result<> rows_of(const json& j, const RunPlan* plan, RunReport* r) {
  // A missing or mistyped field throws here and is caught in result_of, so this must be called
  // inside its try block. `r` may be partly filled when an error is returned, and result_of then
  // drops it.
  const json& settings = j.at("settings");
  r->file_size_mb = settings.at("size_mb").get<int>();
  const json& rows = j.at("rows");
  // The upper limit keeps the index below within the kMaxTests slots of `tests` and `sides` when
  // each entry is its own row.
  if (!rows.is_array() || rows.empty() || rows.size() > static_cast<size_t>(kMaxTests)) {
    return Error{"malformed result report: not 1 to " + std::to_string(kMaxTests) + " rows"};
  }
  // A new RunReport already holds the seed's rows. Without clearing them, the entries appended
  // below would come after those rows, and the figures at index k would belong to the wrong row.
  r->rows.clear();
  if (plan != nullptr) r->rows = plan->rows;
  int at = -1;
  for (size_t k = 0; k < rows.size(); ++k) {
    const json& e = rows[k];
    Row row;
    row.random = e.at("random").get<int>() != 0;
    row.read_pct = e.at("read_pct").get<int>();
    row.block_size = e.at("block_size").get<uint32_t>();
    row.in_flight = e.at("in_flight").get<int>();
    row.threads = e.at("threads").get<int>();
    const uint32_t ms = e.at("duration_ms").get<uint32_t>();
    // A duration of 0 marks a pass row. The report's own duration is the first one that is not 0,
    // and stays 0 when every row is a pass.
    row.pass = ms == 0;
    if (r->duration_ms == 0 && ms != 0) r->duration_ms = static_cast<int>(ms);
    const std::string label = e.at("test").get<std::string>();
    // The label is rebuilt from the settings, so an entry whose name and settings disagree is
    // refused before its figures are placed.
    if (label != row_label(row)) {
      return Error{"malformed result report: row " + label + " has the settings of " + row_label(row)};
    }
    if (plan != nullptr) {
      // The previous match is handed to the next lookup, starting from -1, because the entries
      // must follow the order of the plan's selected rows. Plan rows that get no entry keep `done`
      // false; an entry that finds no row fails the whole report.
      at = row_of_label(plan->rows, plan->mask, label, at);
      if (at < 0) return Error{"malformed result report: unexpected row " + label};
    } else {
      at = static_cast<int>(k);
      r->rows.push_back(row);
    }
    Figures& f = r->tests[static_cast<size_t>(at)];
    Sides& sides = r->sides[static_cast<size_t>(at)];
    f.done = e.at("done").get<int>() != 0;
    sides.read = side_of(e, "read");
    sides.write = side_of(e, "write");
    if (row.mix()) {
      const Sides::Side& rd = sides.read;
      const Sides::Side& wr = sides.write;
      f.mbps = rd.mbps + wr.mbps;
      f.iops = rd.iops + wr.iops;
      // The mean is weighted by transfers: 700 reads per second at 100 µs and 300 writes at 200 µs
      // give (70000 + 60000) / 1000 = 130 µs, not 150. With no transfers at all the latency is 0,
      // which avoids a division by zero.
      f.lat_us = f.iops > 0 ? (rd.lat_us * rd.iops + wr.lat_us * wr.iops) / f.iops : 0;
    } else {
      const Sides::Side& s = row.write() ? sides.write : sides.read;
      f.mbps = s.mbps;
      f.iops = s.iops;
      f.lat_us = s.lat_us;
    }
  }
  return {};
}

}  // namespace

Result<RunReport> result_of(const json& j, const RunPlan* plan) {
  RunReport r;
  // The plan's rows are set before the state is looked at, because an error report returns early
  // and its detail report still has to be matched to these rows.
  if (plan != nullptr) r.rows = plan->rows;
  try {
    r.state = j.at("state").get<int>();
    // An error report is read for its state and error text only; the other fields keep their
    // defaults, and this is a successful parse, not an Error.
    if (r.state == KESTRUM_STATE_ERROR) {
      r.error = j.at("error").get<std::string>();
      return r;
    }
    // A report with a schema is a plan session's and fills the rows, figures, file size and
    // duration; `version` and `dir` stay empty. One without a schema has the fixed layout read
    // below.
    if (j.contains("schema")) {
      if (j.at("schema").get<int>() != 2) {
        return Error{"malformed result report: unknown schema " + j.at("schema").dump()};
      }
      if (Result<> ok = rows_of(j, plan, &r); !ok) return ok.error();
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
    // The names are checked by position first, since the loop below picks rows by index alone and
    // would otherwise read figures of another test.
    for (int k = 0; k < kRowCount; ++k) {
      const std::string name = rows[k].at("test").get<std::string>();
      if (name != kPlanRows[k].name) return Error{"malformed result report: unexpected row " + name};
    }
    // This layout always has the seed's rows, so they replace any rows taken from `plan` above.
    r.rows = seed_rows();
    for (int i = 0; i < kTestCount; ++i) {
      // One JSON row holds both directions of a test. kPlan says which row and which direction
      // belong to test i, and the prefix picks the fields, such as "write_mbps" or "read_mbps".
      const json& row = rows[kPlan[i].row];
      const std::string p = kPlan[i].write ? "write_" : "read_";
      Figures& f = r.tests[i];
      f.done = row.at(p + "done").get<int>() != 0;
      f.mbps = row.at(p + "mbps").get<double>();
      f.iops = row.at(p + "iops").get<double>();
      f.lat_us = row.at(p + "lat_us").get<double>();
      (kPlan[i].write ? r.sides[i].write : r.sides[i].read) = {f.mbps, f.iops, f.lat_us};
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{std::string("malformed result report: ") + e.what()};
  }
  return r;
}

Result<RunReport> read_run(const std::string& result, const char* detail, const RunPlan* plan) {
  Result<RunReport> r = parse_result(result, plan);
  if (!r || detail == nullptr || detail[0] == '\0') return r;
  // The detail is parsed against the rows just settled, so that detail.tests, tests and rows share
  // one index.
  if (Result<RunDetail> d = parse_detail(detail, &r->rows); d) {
    r->detail = std::move(*d);
    // This must be set before keep_measured, which returns at once without it.
    r->has_detail = true;
    keep_measured(&*r);
  } else {
    r->detail_error = d.error().text;
  }
  return r;
}

void keep_measured(RunReport* r) {
  if (r->state != KESTRUM_STATE_ERROR || !r->has_detail) return;
  for (int i = 0; i < kMaxTests; ++i) {
    const TestDetail& d = r->detail.tests[i];
    // All three conditions are needed: a test that was started but not finished, or that finished
    // without figures, must not appear as measured.
    if (!d.present || !d.done || !d.has_figures) continue;
    Figures& f = r->tests[i];
    f.done = true;
    f.mbps = d.mbps;
    f.iops = d.iops;
    f.lat_us = d.mean_lat_us;
  }
}

std::string failed_test(const RunReport& r) {
  if (r.state != KESTRUM_STATE_ERROR || !r.has_detail) return "";
  for (int i = 0; i < kMaxTests && i < static_cast<int>(r.rows.size()); ++i) {
    const TestDetail& d = r.detail.tests[i];
    // The first test in row order that started but did not finish is taken as the one that failed.
    if (d.present && !d.done) return row_label(r.rows[static_cast<size_t>(i)]);
  }
  return "";
}

std::string failure_outcome(const RunReport& r) {
  std::string text = failure_text(r);  // the library's text, then the cause
  const std::string test = failed_test(r);
  if (!test.empty() && r.error.find(test) == std::string::npos) {
    // failure_text begins with r.error unchanged, so its length is the place between the library's
    // text and the cause. An error "write failed" in SEQ1M Q1T1 Read becomes "write failed in
    // SEQ1M Q1T1 Read; cause: ...".
    text.insert(r.error.size(), " in " + test);
  }
  return "run failed: " + text;
}

// `values` is taken by value because it is sorted here. For {4, 1, 3, 2} the sorted middle is at
// index 2, so the median is (2 + 3) / 2 = 2.5; for three values it is the one at index 1.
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
    std::array<std::vector<double>, 3> read_side, write_side;
    std::vector<double> cpu;
    std::array<std::vector<double>, 2> side_p99;
    for (const RunReport& r : runs) {
      // A run that did not measure the test adds nothing, so each Stat's n can differ from the
      // number of runs.
      if (!r.tests[i].done) continue;
      mbps.push_back(r.tests[i].mbps);
      iops.push_back(r.tests[i].iops);
      lat.push_back(r.tests[i].lat_us);
      const Sides& f = r.sides[i];
      read_side[0].push_back(f.read.mbps);
      read_side[1].push_back(f.read.iops);
      read_side[2].push_back(f.read.lat_us);
      write_side[0].push_back(f.write.mbps);
      write_side[1].push_back(f.write.iops);
      write_side[2].push_back(f.write.lat_us);
      const TestDetail& d = r.detail.tests[i];
      // The figures above count even without a detail report; what follows needs one, so the
      // percentiles may have a smaller n than mbps.
      if (!r.has_detail || !d.present) continue;
      for (size_t k = 0; k < pct.size(); ++k) pct[k].push_back(d.lat_us[k]);
      if (d.has_engine_figures) cpu.push_back(d.cpu_us_per_op);
      if (d.done && d.has_side_p99) {
        for (size_t k = 0; k < 2; ++k) side_p99[k].push_back(d.side_p99_us[k]);
      }
      if (!d.engine.empty()) t.engine = d.engine;
      // The reason is stored before `buffered` is set on the next line; in the other order the
      // test would always fail and no reason would be kept.
      if (d.buffered && !t.buffered) t.io_reason = d.io_reason;
      t.buffered = t.buffered || d.buffered;
      // Each later run that has a series replaces all three vectors together, so the raw series
      // and its interval lengths come from the same run.
      if (!d.mbps_over_time.empty()) {
        t.series = per_interval(d.mbps_over_time, d.interval_lengths_ms);
        t.raw_series = d.mbps_over_time;
        t.raw_lengths_ms = d.interval_lengths_ms;
      }
    }
    for (size_t k = 0; k < 3; ++k) {
      t.read_side[k] = summarize(read_side[k]);
      t.write_side[k] = summarize(write_side[k]);
    }
    t.mbps = summarize(mbps);
    t.iops = summarize(iops);
    t.lat_us = summarize(lat);
    t.cpu_us_per_op = summarize(cpu);
    for (size_t k = 0; k < 2; ++k) t.side_p99[k] = summarize(side_p99[k]);
    for (size_t k = 0; k < pct.size(); ++k) t.lat_pct[k] = summarize(pct[k]);
  }
  return out;
}

std::vector<std::string> buffered_notes(const Stats& stats, const RunPlan& plan) {
  // Tests are grouped by the worded reason, one bit per test, and the map puts the notes in
  // alphabetical order of reason, not in test order.
  std::map<std::string, uint32_t> by_reason;  // reason -> tests
  for (int i = 0; i < test_count(plan); ++i) {
    if (stats[i].mbps.n > 0 && stats[i].buffered) {
      by_reason[buffered_reason(stats[i].io_reason)] |= 1u << i;
    }
  }
  std::vector<std::string> out;
  for (const auto& [reason, mask] : by_reason) {
    // The copy keeps the plan's rows and narrows the mask, so describe_tests names just the tests
    // of this reason.
    RunPlan these = plan;
    these.mask = mask;
    out.push_back(describe_tests(these) + " ran buffered: " + reason);
  }
  return out;
}

std::vector<std::string> engine_warnings(const RunReport& r, int run, int runs) {
  std::vector<std::string> out;
  if (!r.has_detail) return out;
  for (int i = 0; i < kMaxTests && i < static_cast<int>(r.rows.size()); ++i) {
    const TestDetail& d = r.detail.tests[i];
    if (!d.present) continue;
    const Row& row = r.rows[static_cast<size_t>(i)];
    std::string test = std::string("test ") + row_label(row);
    if (runs > 1) test += " in run " + std::to_string(run + 1);
    // This and the depth check below are independent, so one test can give both warnings.
    if (!d.engine_reason.empty()) {
      // On threads each transfer in flight needs its own worker: a depth of 8 on 2 threads gives
      // 16 workers.
      const int workers = row.in_flight * row.threads;
      out.push_back(test + " ran on the threads engine (" + printable(d.engine_reason) +
                    "): " + std::to_string(workers) +
                    (workers == 1 ? " worker" : " workers") + " of one transfer each");
    }
    // Depth 1 has nothing to hold: the time between a transfer's end and
    // the next one's start is all it can lose.
    if (d.done && d.has_engine_figures && row.in_flight > 1 &&
        d.depth_mean < 0.9 * static_cast<double>(row.in_flight)) {
      char kept[32];
      snprintf(kept, sizeof kept, "%.1f", d.depth_mean);
      out.push_back(test + " kept " + kept + " of " + std::to_string(row.in_flight) +
                    " transfers in flight per thread on average; its figures are for a "
                    "lower depth");
    }
  }
  return out;
}

std::vector<std::string> worker_warnings(const RunReport& r, int run, int runs) {
  std::vector<std::string> out;
  if (!r.has_detail) return out;
  for (int i = 0; i < kMaxTests && i < static_cast<int>(r.rows.size()); ++i) {
    const TestDetail& d = r.detail.tests[i];
    if (!d.present || d.worker_errors <= 0) continue;
    const Row& row = r.rows[static_cast<size_t>(i)];
    const int workers = row.in_flight * row.threads;
    std::string w = std::string("test ") + row_label(row);
    if (runs > 1) w += " in run " + std::to_string(run + 1);
    // The total is the depth times the threads. The closing words about the other workers are
    // added only when the test was measured, since without figures there is nothing to attribute
    // to them.
    w += ": " + std::to_string(d.worker_errors) + " of " + std::to_string(workers) +
         (workers == 1 ? " worker" : " workers") + " stopped on ";
    w += d.worker_errno.empty() ? "an error" : d.worker_errno + " (" + cause_of(d.worker_errno, "") + ")";
    out.push_back(w + (d.done ? "; its figures come from the others" : ""));
  }
  return out;
}

std::string failure_text(const RunReport& r) {
  // Without a detail report or an errno name the library's text stands alone. failure_outcome
  // relies on the result starting with r.error, so nothing may be put in front of it.
  if (!r.has_detail || r.detail.errno_name.empty()) return r.error;
  return r.error + "; cause: " + cause_of(r.detail.errno_name, r.detail.errno_text) +
         ", errno " + r.detail.errno_name;
}

std::string fixed(double v, int decimals) {
  char text[64];
  // The precision comes from the `*` argument, and the output is bounded by the 64-byte buffer.
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string human_number(double v) {
  // The size is judged without the sign, so -250 is rounded like 250. Larger figures get fewer
  // decimals: 1234.6 gives "1235", 45.67 gives "45.7" and 3.14159 gives "3.14".
  const double a = std::fabs(v);
  if (a >= 100) return fixed(v, 0);
  if (a >= 10) return fixed(v, 1);
  return fixed(v, 2);
}

}  // namespace kcli
