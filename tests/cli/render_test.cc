// Every format from the result document in memory, without a run: the
// saved documents render their golden outputs in-process, a document read
// back renders as the one a run built, and the document carries the
// words and marks that the run's own findings gave.
#include "formats/render.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/result_document.h"
#include "model/run_findings.h"
#include "model/text.h"

#ifndef KESTRUM_DOCUMENTS_DIR
#error "KESTRUM_DOCUMENTS_DIR must name tests/data/documents"
#endif

namespace kcli {
namespace {

using nlohmann::json;

constexpr int kSeq1mQ8Read = 0;  // kPlan indexes
constexpr int kRnd4kQ1Read = 6;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The style of `kestrum report` into a pipe under a UTF-8 locale, as the
// goldens were written (regen.py).
Style pipe_style() {
  Style s;
  s.color = false;
  s.utf8 = true;
  s.width = 0;
  s.header = true;
  return s;
}

Result<ResultDocument> read_back(const std::string& text, const std::string& file) {
  Result<json> j = parse_document_json(text, file);
  if (!j) return j.error();
  return result_document_of(std::move(*j), text, file);
}

constexpr std::pair<const char*, DocFormat> kFormats[] = {
    {"text", DocFormat::text}, {"markdown", DocFormat::markdown},
    {"csv", DocFormat::csv},   {"json", DocFormat::json},
    {"html", DocFormat::html}, {"openmetrics", DocFormat::openmetrics}};

// Each saved result document, in every format, is its golden output (the
// json format: the document itself).
TEST(RenderDocument, SavedDocumentsRenderTheirGoldens) {
  const std::string dir = KESTRUM_DOCUMENTS_DIR;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty()) << dir;
  int rendered = 0;
  for (const std::string& name : names) {
    const std::string text = read_whole(dir + "/" + name);
    if (text.find("\"kestrum-merge/") != std::string::npos) continue;  // the page's own reader
    Result<ResultDocument> doc = read_back(text, name);
    ASSERT_TRUE(doc.ok()) << doc.error().text;
    const std::string base = name.substr(0, name.size() - 5);
    for (const auto& [format, f] : kFormats) {
      SCOPED_TRACE(base + "." + format);
      const std::string golden =
          f == DocFormat::json ? text : read_whole(dir + "/golden/" + base + "." + format);
      const Result<std::string> out = render_document(f, *doc, pipe_style());
      ASSERT_TRUE(out.ok()) << out.error().text;
      EXPECT_EQ(*out, golden);
      ++rendered;
    }
  }
  EXPECT_GT(rendered, 0);
}

// A result report as the library prints it, with the tests of `mask` done
// at 100 MB/s; a failed run's report holds only its error.
std::string result_text(uint32_t mask, bool failed) {
  if (failed) return R"({"state":5,"error":"I/O error during RND4K Q1T1 Read"})";
  json rows = json::array();
  for (int k = 0; k < kRowCount; ++k) {
    json row = {{"test", kPlanRows[k].name}};
    for (const char* side : {"read_", "write_"}) {
      const std::string p = side;
      const bool write = p == "write_";
      bool done = false;
      for (int i = 0; i < kTestCount; ++i) {
        done = done || (kPlan[i].row == k && kPlan[i].write == write && (mask & kPlan[i].bit) != 0);
      }
      row[p + "done"] = done ? 1 : 0;
      row[p + "mbps"] = done ? 100.0 : 0.0;
      row[p + "iops"] = done ? 25000.0 : 0.0;
      row[p + "lat_us"] = done ? 40.0 : 0.0;
    }
    rows.push_back(row);
  }
  return json{{"state", KESTRUM_STATE_DONE}, {"version", "1.0.0"}, {"file_size_mb", 64},
              {"duration_ms", 1000}, {"dir", "/data"}, {"results", rows}}
      .dump();
}

// A detail report of the tests of `done` (measured) and `started` (under
// way when a failed run stopped), with the figures a failed run keeps.
std::string detail_text(uint32_t done, uint32_t started, bool failed) {
  json tests = json::array();
  for (int i = 0; i < kTestCount; ++i) {
    const bool d = (done & kPlan[i].bit) != 0;
    if (!d && (started & kPlan[i].bit) == 0) continue;
    tests.push_back({{"test", kPlan[i].label}, {"done", d ? 1 : 0}, {"io", "direct"},
                     {"io_checked", true}, {"ops", d ? 100 : 0}, {"mbps", d ? 100.0 : 0.0},
                     {"iops", d ? 25000.0 : 0.0}, {"mean_lat_us", d ? 40.0 : 0.0},
                     {"lat_us", {{"min", 10.0}, {"p50", 40.0}, {"p90", 50.0}, {"p99", 60.0},
                                 {"p99_9", 70.0}, {"p99_99", 80.0}, {"max", 90.0}}},
                     {"interval_ms", 250}, {"mbps_over_time", {100.0, 100.0}},
                     {"interval_lengths_ms", {250.0, 250.0}}, {"worker_errors", 0},
                     {"histogram_ns", d ? json::array({json::array({39936, 100})})
                                        : json::array()}});
  }
  json j = {{"schema", 1}, {"state", failed ? KESTRUM_STATE_ERROR : KESTRUM_STATE_DONE},
            {"tests", tests}};
  if (failed) j["errno"] = "EIO";
  return j.dump();
}

// What the run loop would hand on for one run: its reports read once, the
// device's witness, and the findings it words from them.
struct Run {
  RunOutcome outcome;
  RunFindings findings;
};

Run one_run(uint32_t done, uint32_t started, bool failed, const char* detail,
            const std::vector<std::pair<int, Served>>& served) {
  Run r;
  const std::string d = detail != nullptr ? detail : detail_text(done, started, failed);
  Result<RunReport> report = read_run(result_text(done, failed), d.c_str());
  EXPECT_TRUE(report.ok());
  if (report) r.outcome.report = std::move(*report);
  r.outcome.kind = failed ? RunOutcome::failed : RunOutcome::done;
  for (const auto& [i, verdict] : served) r.outcome.served[i] = {verdict, 409600, 0};
  add_run_findings(r.outcome, 0, 1, true, 4, &r.findings);
  if (failed) add_failure(r.outcome, 0, 1, &r.findings);
  close_findings(&r.findings);
  return r;
}

DocumentInput input_of(const Run& r, const std::string& dir) {
  DocumentInput in;
  in.cli_version = "1.0.0";
  in.lib_version = "1.0.0";
  in.host.hostname = "machine";
  in.storage.path = dir;
  in.storage.fs_type = "ext4";
  in.storage.device = "vda1 (" + dir + ")";
  in.plan = RunPlan{64, 1000, KESTRUM_ALL_TESTS, 1};
  in.started_at = rfc3339_utc(0);
  in.finished_at = rfc3339_utc(60);
  in.records.push_back({r.outcome.report, r.outcome.served});
  in.warnings = r.findings.warnings;
  if (!r.findings.outcome.empty()) in.warnings.push_back(r.findings.outcome);
  in.outcome = r.findings.outcome;
  in.notes = r.findings.notes;
  in.latency = true;
  return in;
}

struct RunCase {
  const char* what;
  Run run;
  std::string dir;
  // Beyond the run's own warnings, what the document adds (a detail
  // report left out), which every format of the run now shows too.
  std::vector<std::string> added;
};

std::vector<RunCase> run_cases() {
  const uint32_t seq = kPlan[kSeq1mQ8Read].bit, rnd = kPlan[kRnd4kQ1Read].bit;
  return {
      {"a run served from a cache",
       one_run(seq | rnd, 0, false, nullptr, {{kRnd4kQ1Read, Served::cache}}), "/data", {}},
      {"a failed run whose measured test a cache served",
       one_run(seq, rnd, true, nullptr, {{kSeq1mQ8Read, Served::cache}}), "/data", {}},
      {"a detail report that cannot be read",
       one_run(rnd, 0, false, R"({"schema":1,"state":3,"tests":[{"test":"RND4K Q1T1 Read"}]})", {}),
       "/data",
       {"the library's detail report of run 1 is left out: malformed detail report: key 'done' "
        "not found"}},
      {"a directory whose name is not UTF-8", one_run(rnd, 0, false, nullptr, {}),
       "/data/latin1-\xe9/raw-\x9b", {}},
  };
}

// What the reports of a run show beyond its figures is what the run found:
// the document carries its warnings, outcome, notes and the table's marks.
TEST(RenderDocument, TheDocumentCarriesWhatTheRunFound) {
  for (const RunCase& c : run_cases()) {
    SCOPED_TRACE(c.what);
    Result<ResultDocument> built = build_document(input_of(c.run, c.dir));
    ASSERT_TRUE(built.ok()) << built.error().text;
    ASSERT_FALSE(built->replay_error.has_value());
    const Context& ctx = built->replay.ctx;
    const RunFindings& f = c.run.findings;
    std::vector<std::string> warnings = f.warnings;
    warnings.insert(warnings.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(ctx.warnings, warnings);
    EXPECT_EQ(ctx.outcome, f.outcome);
    EXPECT_EQ(ctx.notes, f.notes);
    EXPECT_EQ(ctx.cached, f.cached);
    EXPECT_EQ(ctx.failed, f.failed);
    // The header shows the names as the banner does, \xNN for a bad byte.
    EXPECT_EQ(ctx.dir, printable(c.dir));
    EXPECT_EQ(ctx.device, printable("vda1 (" + c.dir + ")"));
  }
}

// The document a run built and the same document read back from its text
// render alike in every format: the in-memory tree says what its text
// says, so `kestrum report` of the saved document prints what the run did.
TEST(RenderDocument, ARunAndItsSavedDocumentRenderAlike) {
  for (const RunCase& c : run_cases()) {
    Result<ResultDocument> built = build_document(input_of(c.run, c.dir));
    ASSERT_TRUE(built.ok()) << built.error().text;
    Result<ResultDocument> back = read_back(built->text, "the result document");
    ASSERT_TRUE(back.ok()) << back.error().text;
    for (const auto& [format, f] : kFormats) {
      SCOPED_TRACE(std::string(c.what) + ", " + format);
      const Result<std::string> live = render_document(f, *built, pipe_style());
      const Result<std::string> saved = render_document(f, *back, pipe_style());
      ASSERT_TRUE(live.ok() && saved.ok());
      EXPECT_EQ(*live, *saved);
    }
  }
}

}  // namespace
}  // namespace kcli
