// The result document, the histogram arithmetic the CLI rebuilds from the
// library's layout, merge, compare and the OpenMetrics export, on small
// documents built here the way the command builds them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/fleet.h"
#include "model/histogram.h"
#include "formats/openmetrics.h"
#include "model/result_document.h"
#include "run/storage.h"

namespace kcli {
namespace {

using nlohmann::json;

// The library's bucket bounds (its histogram module's table): each case is
// a bucket's lower bound and the next bucket's.
TEST(HistogramLayout, BoundsMatchTheLibrary) {
  struct Case {
    uint64_t lower;
    std::optional<uint64_t> upper;
  };
  // Below 128 ns each bucket is 1 ns wide. From there on each range between two powers of two is
  // cut into 64 equal buckets, so the width is the power of two at or below the lower bound,
  // divided by 64: 128 / 64 = 2 at 128, 512 / 64 = 8 at 1000, 2^35 / 64 = 2^29 for the last bucket
  // under 2^36. One bucket without an upper bound takes the rest.
  const Case kCases[] = {
      {0, 1},
      {1, 2},
      {127, 128},
      {128, 130},  // first shared bucket: width 2
      {130, 132},
      {254, 256},
      {256, 260},  // width 4
      {1000, 1008},
      {1016, 1024},
      {1024, 1040},
      {uint64_t{1} << 20, (uint64_t{1} << 20) + (uint64_t{1} << 14)},
      {(uint64_t{1} << 36) - (uint64_t{1} << 29), uint64_t{1} << 36},  // last regular one
      {uint64_t{1} << 36, std::nullopt},                               // open-ended
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lower);
    EXPECT_TRUE(is_bucket_lower(c.lower));
    EXPECT_EQ(bucket_upper(c.lower), c.upper);
    if (c.upper && *c.upper < kHistogramLimitNs) {
      EXPECT_TRUE(is_bucket_lower(*c.upper));  // the buckets tile the range
    }
  }
  // Each value falls inside a bucket: 129 in [128, 130), 258 in [256, 260), 1020 in [1016, 1024).
  // 2^37 would be a bound if the doubling went on, but it lies in the open bucket that starts at
  // 2^36.
  for (uint64_t not_lower : {uint64_t{129}, uint64_t{255}, uint64_t{258}, uint64_t{1020},
                             (uint64_t{1} << 20) + 1, (uint64_t{1} << 36) + 1,
                             uint64_t{1} << 37}) {
    SCOPED_TRACE(not_lower);
    EXPECT_FALSE(is_bucket_lower(not_lower));
  }
}

Histogram histogram(std::vector<std::pair<uint64_t, uint64_t>> buckets, double min_us,
                    double max_us) {
  Histogram h;
  for (const auto& [lower, count] : buckets) h.add(lower, count);
  h.min_us = min_us;
  h.max_us = max_us;
  return h;
}

TEST(HistogramPercentile, RankRuleMidpointsAndClamps) {
  // 100 transfers: 99 in the bucket [1000, 1008), one in [99328, 100352).
  const Histogram h = histogram({{1000, 99}, {99328, 1}}, 1.0, 99.5);
  // The answer is the middle of the bucket that holds the rank: [1000, 1008) gives 1004 ns. With
  // 100 transfers, 0.99 is rank 99, still in that bucket, 0.999 moves on to rank 100, and 0 is
  // treated as the first transfer.
  EXPECT_DOUBLE_EQ(percentile_us(h, 0.5), 1.004);
  EXPECT_DOUBLE_EQ(percentile_us(h, 0.99), 1.004);  // rank 99, not 100
  EXPECT_DOUBLE_EQ(percentile_us(h, 0.999), 99.5);  // midpoint 99.84, clamped to the max
  EXPECT_DOUBLE_EQ(percentile_us(h, 0), 1.004);
  const Histogram exact = histogram({{5, 1}}, 0.01, 0.01);
  EXPECT_DOUBLE_EQ(percentile_us(exact, 0.5), 0.005 < 0.01 ? 0.01 : 0.005);  // clamped to the min
  const Histogram last = histogram({{kHistogramLimitNs, 2}}, 70e6, 80e6);
  EXPECT_DOUBLE_EQ(percentile_us(last, 0.5), 80e6);  // the open bucket gives the max
  EXPECT_EQ(percentile_us(Histogram{}, 0.5), 0);
}

// Two hosts: the fleet's p99 is the slow host's bucket, which no average
// of the two hosts' p99s gives.
TEST(HistogramPercentile, MergeAddsBucketsExactly) {
  Histogram fast = histogram({{1000, 99}, {2000, 1}}, 1.0, 2.0);
  const Histogram slow = histogram({{99328, 100}}, 99.4, 100.3);
  Histogram fleet = fast;
  fleet.merge(slow);
  EXPECT_EQ(fleet.total, 200u);
  EXPECT_EQ(fleet.counts.size(), 3u);
  EXPECT_DOUBLE_EQ(fleet.min_us, 1.0);
  EXPECT_DOUBLE_EQ(fleet.max_us, 100.3);
  // Rank 198 of 200 lies past the fast host's 100 transfers, in [99328, 100352), whose middle is
  // 99.84 µs. The hosts' own p99 values are 1.004 and 99.84, so their average of 50.422 is off by
  // more than 49 µs.
  EXPECT_DOUBLE_EQ(percentile_us(fleet, 0.99), 99.84);
  const double averaged = (percentile_us(fast, 0.99) + percentile_us(slow, 0.99)) / 2;
  EXPECT_GT(std::fabs(averaged - percentile_us(fleet, 0.99)), 40.0);
  // Merging an empty histogram changes nothing, min and max included.
  fast.merge(Histogram{});
  EXPECT_DOUBLE_EQ(fast.min_us, 1.0);
  EXPECT_EQ(fast.total, 100u);
}

// A result report as the library prints it with the RND4K Q1T1 read test
// measured at `mbps`.
std::string result_text(double mbps, const std::string& dir = "/data") {
  // The figures of the measured row hang together: the IOPS follow from the rate and the 4096-byte
  // block, 100 MB/s giving 24414.1. The row comes last, so its place in "results" is 3, which the
  // JSON pointers in the tests below rely on.
  char row[256];
  snprintf(row, sizeof row,
           "{\"test\":\"RND4K Q1T1\",\"read_done\":1,\"read_mbps\":%.2f,\"read_iops\":%.1f,"
           "\"read_lat_us\":12.5,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
           "\"write_lat_us\":0.0}",
           mbps, mbps * 1e6 / 4096);
  std::string idle;
  for (const char* name : {"SEQ1M Q8T1", "SEQ1M Q1T1", "RND4K Q32T1"}) {
    idle += std::string("{\"test\":\"") + name +
            "\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,\"read_lat_us\":0.0,"
            "\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,\"write_lat_us\":0.0},";
  }
  // The directory goes in as it stands, so a caller whose path has a quote or a backslash must
  // pass it already escaped for JSON. Each idle row ends in a comma, which is why the measured row
  // has to follow them.
  return "{\"state\":3,\"version\":\"1.0.0\",\"file_size_mb\":64,\"duration_ms\":1000,\"dir\":\"" +
         dir + "\",\"results\":[" + idle + row + "]}";
}

// A detail report for the same test with the given nonzero buckets.
std::string detail_text(const std::vector<std::pair<uint64_t, uint64_t>>& buckets) {
  // The transfer count is summed from the buckets so the two agree. The latency figures do not
  // follow from the buckets: the minimum of 1 µs and the maximum of 200 µs are constants, and they
  // are the limits to which percentiles taken from these buckets are clamped.
  json hist = json::array();
  uint64_t ops = 0;
  for (const auto& [lower, count] : buckets) {
    hist.push_back({lower, count});
    ops += count;
  }
  // In nlohmann's brace syntax a list of pairs that each start with a string becomes an object and
  // other lists become arrays. So {1.0} is an array of one number, and {t} further down a list of
  // one test.
  json t = {{"test", "RND4K Q1T1 Read"}, {"done", 1}, {"io", "direct"}, {"io_checked", true},
            {"ops", ops},
            {"lat_us", {{"min", 1.0}, {"p50", 1.0}, {"p90", 1.0}, {"p99", 1.0}, {"p99_9", 1.0},
                        {"p99_99", 1.0}, {"max", 200.0}}},
            {"interval_ms", 250}, {"mbps_over_time", {1.0}}, {"interval_lengths_ms", {250.0}},
            {"worker_errors", 0}, {"histogram_ns", hist}};
  return json{{"schema", 1}, {"state", 3}, {"tests", {t}}}.dump();
}

// A run's reports as the library gives them.
struct RunTexts {
  std::string result, detail;
};

// The run as the run loop reads it.
RunRecord record(const RunTexts& t) {
  // Reports pass through read_run, so the documents below hold what the CLI makes of a library
  // report. A failed read is noted with a non-fatal check, as ASSERT cannot be used in a function
  // that returns a value, and an empty report stands in so that a failed result is not
  // dereferenced.
  Result<RunReport> r = read_run(t.result, t.detail.c_str());
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text);
  return {r ? *r : RunReport{}, {}};
}

// The document's text.
Result<std::string> built(const DocumentInput& in) {
  Result<ResultDocument> d = build_document(in);
  if (!d) return d.error();
  return d->text;
}

DocumentInput input(const std::string& name, std::vector<RunTexts> runs) {
  DocumentInput in;
  in.cli_version = "1.0.0";
  in.lib_version = "1.1.0";
  in.name = name;
  in.host.hostname = "machine";
  in.host.kernel = "6.1.0";
  in.host.cores = 4;
  in.storage.path = "/data";
  in.storage.fs_type = "ext4";
  // Mask 0x40 is bit 6, the RND4K Q1T1 read: tests are numbered two to a row, read before write,
  // and three rows come first. It must match the row that result_text marks as done. The number of
  // runs follows the list, so a caller that passes none and adds records later has to set it. The
  // finish time below is one day, one hour, one minute and one second after the start.
  in.plan = RunPlan{64, 1000, 0x40, static_cast<int>(runs.size())};
  in.started_at = rfc3339_utc(0);
  in.finished_at = rfc3339_utc(86400 + 3661);
  for (const RunTexts& t : runs) in.records.push_back(record(t));
  return in;
}

// A round trip: the input is built into text and parsed back, so what merge, compare and the
// export get has passed the reader's own checks. The file name is what later messages cite. On
// failure the check records the error and an empty Document is returned.
Document document(const DocumentInput& in, const std::string& file) {
  Result<std::string> text = built(in);
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
  if (!text) return {};
  Result<Document> d = parse_document(*text, file);
  EXPECT_TRUE(d.ok()) << (d ? "" : d.error().text);
  return d ? *d : Document{};
}

TEST(ResultDocument, BuildsOneFormForOneAndManyRuns) {
  for (int runs : {1, 3}) {
    SCOPED_TRACE(runs);
    std::vector<RunTexts> texts;
    for (int r = 0; r < runs; ++r) {
      texts.push_back({result_text(100 + r), detail_text({{1000, 10}, {2000, 10}})});
    }
    const Result<std::string> text = built(input("db1", texts));
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(text->find('\n'), text->size() - 1);  // one line
    EXPECT_EQ(text->rfind("{\"schema\":\"kestrum-result/1\",", 0), 0u);
    const json j = json::parse(*text);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["host"]["name"], "db1");
    EXPECT_EQ(j["started_at"], "1970-01-01T00:00:00Z");
    EXPECT_EQ(j["finished_at"], "1970-01-02T01:01:01Z");
    EXPECT_EQ(j["settings"]["tests"], json::array({"rnd4k-q1t1-read"}));
    ASSERT_EQ(j["runs"].size(), static_cast<size_t>(runs));
    EXPECT_EQ(j["runs"][0]["result"]["results"][3]["read_done"], 1);
    EXPECT_EQ(j["runs"][0]["detail"]["schema"], 1);
    const json& s = j["summary"]["rnd4k-q1t1-read"];
    EXPECT_EQ(s["runs"], runs);
    // The runs give 100, 101 and 102 MB/s, so the median is 100 for one run and 101 for three. The
    // histograms of the runs are added before percentiles are taken: of 20 transfers a run, half
    // lie in [1000, 1008) and half in [2000, 2016), so p50 is the middle of the first bucket and
    // p99 that of the second.
    EXPECT_DOUBLE_EQ(s["mbps"]["median"].get<double>(), 100 + (runs - 1) / 2.0);
    EXPECT_EQ(s["lat_percentiles_us"]["transfers"], 20 * runs);
    EXPECT_DOUBLE_EQ(s["lat_percentiles_us"]["p50"].get<double>(), 1.004);
    EXPECT_DOUBLE_EQ(s["lat_percentiles_us"]["p99"].get<double>(), 2.008);
    EXPECT_EQ(j["summary"].size(), 1u);  // only the measured test
  }
}

TEST(ResultDocument, WithoutDetailAndWithBadBytes) {
  DocumentInput in = input("", {{result_text(50), ""}});
  // The byte 0xff occurs in no UTF-8 text, and nlohmann's writer throws on such input by default,
  // so U+FFFD has to take its place. The escape byte after it is valid UTF-8 and comes back
  // unchanged.
  in.storage.path = "/data/\xff\x1b";  // not UTF-8
  const Result<std::string> text = built(in);
  ASSERT_TRUE(text.ok()) << text.error().text;
  const json j = json::parse(*text);
  EXPECT_EQ(j["host"]["name"], "machine");  // no --label: the host name
  EXPECT_EQ(j["target"]["dir"], "/data/\xef\xbf\xbd\x1b");
  EXPECT_FALSE(j["runs"][0].contains("detail"));
  EXPECT_FALSE(j["summary"]["rnd4k-q1t1-read"].contains("lat_percentiles_us"));
  // A detail report the CLI cannot read is left out and said so.
  in.records[0] =
      record({result_text(50), "{\"schema\":1,\"state\":3,\"tests\":[{\"test\":\"RND4K Q1T1 Read\"}]}"});
  // The test object has no figures, so the detail report cannot be read. That costs the run its
  // detail only: the result report still counts, the build succeeds, and the warning numbers runs
  // from 1.
  const json k = json::parse(*built(in));
  EXPECT_FALSE(k["runs"][0].contains("detail"));
  ASSERT_EQ(k["warnings"].size(), 1u);
  EXPECT_NE(k["warnings"][0].get<std::string>().find("detail report of run 1 is left out"),
            std::string::npos);
}

TEST(ResultDocument, RefusesWhatItCannotRead) {
  const std::string good = *built(input("db1", {{result_text(100), ""}}));
  json newer = json::parse(good);
  newer["schema"] = "kestrum-result/3";
  json other = json::parse(good);
  other["schema"] = "something-else/1";
  json no_runs = json::parse(good);
  no_runs.erase("runs");
  json wrong_type = json::parse(good);
  wrong_type["settings"]["size_mb"] = "64";
  json bad_bucket = json::parse(*built(input("db1", {{result_text(100),
                                                               detail_text({{1000, 1}})}})));
  bad_bucket["runs"][0]["detail"]["tests"][0]["histogram_ns"][0][0] = 1001;
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // Reasons are matched as prefixes, so the byte at which a cut document ends need not be known.
  // The newer schema is 3 because 2 is the highest this reader takes, and it must get a message
  // apart from that of a foreign schema.
  const Case kCases[] = {
      {"not JSON", "hello", "f.json: not valid JSON (malformed or cut short at byte 1)"},
      {"cut short", good.substr(0, good.size() / 2), "f.json: not valid JSON (malformed or cut short at byte"},
      {"the library's report", result_text(1), "f.json: not a kestrum result document (it has no \"schema\")"},
      {"an array", "[1]", "f.json: not a kestrum result document"},
      {"newer schema", newer.dump(),
       "f.json: schema kestrum-result/3 is newer than this kestrum reads (kestrum-result/2)"},
      {"other schema", other.dump(), "f.json: not a kestrum result document (schema \"something-else/1\")"},
      {"missing field", no_runs.dump(), "f.json: malformed result document: key 'runs' not found"},
      {"wrong type", wrong_type.dump(), "f.json: malformed result document: type must be number"},
      {"not a bucket", bad_bucket.dump(),
       "f.json: run 1: histogram bucket 1001 ns of RND4K Q1T1 Read is not a bucket"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Result<Document> d = parse_document(c.text, "f.json");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text.rfind(c.reason, 0), 0u) << d.error().text;
    EXPECT_EQ(d.error().text.find('\n'), std::string::npos);
  }
}

// `levels` arrays, one inside the other, around `inner`.
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(levels), '[') + inner +
         std::string(static_cast<size_t>(levels), ']');
}

// Documents no run can have written: numbers past a double, nesting that
// would take the stack, figures beyond any device, settings beyond the
// library's limits, a histogram whose counts wrap. Each is refused with one
// line that names the file, and nothing is read from it.
TEST(ResultDocument, RefusesAbsurdFiguresAndShapes) {
  const std::string good =
      *built(input("db1", {{result_text(100), detail_text({{1000, 10}, {2000, 10}})}}));
  ASSERT_TRUE(parse_document(good, "f.json").ok());
  {
    // A sequential pass of hours has folded its series: each entry covers
    // minutes, past the longest timed test, and is read.
    json folded = json::parse(good);
    // 256000 ms is 250 * 2^10, ten doublings of the 250 ms interval, and far under the limit of
    // 250 * 2^21 that a case below steps over by 1 ms.
    folded[json::json_pointer("/runs/0/detail/tests/0/interval_lengths_ms/0")] = 256000.0;
    EXPECT_TRUE(parse_document(folded.dump(), "f.json").ok());
  }
  struct Case {
    const char* what;
    std::function<void(json&)> change;  // applied to the good document
    const char* reason;                  // after "f.json: "
  };
  // Gives back a function that writes v at the path. Both captures are copies, as the function
  // runs after set has returned. The path should exist already: the non-const operator[] creates
  // missing object keys, so a mistyped one would add a field and leave the tested one alone.
  auto set = [](const char* pointer, json v) {
    return [pointer, v](json& j) { j[json::json_pointer(pointer)] = v; };
  };
  const uint64_t all = UINT64_MAX;
  // Many cases sit one step past a limit and so pin where it lies: 1.00001e7 over 10^7 MB/s, 32769
  // over 32768 MiB, 999 under 1000 ms, 101 over 100 runs. A minimum of 500 exceeds the 200 that
  // detail_text writes as the maximum. Two counts of 2^64-1 add up to 2^65-2, more than 64 bits
  // hold, so a plain sum would not give the true total.
  const Case kCases[] = {
      {"huge MB/s in the result", set("/runs/0/result/results/3/read_mbps", 1.7e308),
       "run 1: read_mbps of RND4K Q1T1 is 1.7e+308, not a figure a run can give"},
      {"MB/s just past the bound", set("/runs/0/result/results/3/read_mbps", 1.00001e7),
       "run 1: read_mbps of RND4K Q1T1 is 1.00001e+07"},
      {"negative MB/s", set("/runs/0/result/results/3/read_mbps", -5.0),
       "run 1: read_mbps of RND4K Q1T1 is -5"},
      {"IOPS past the bound", set("/runs/0/result/results/3/read_iops", 2e10),
       "run 1: read_iops of RND4K Q1T1 is 2e+10"},
      {"negative mean latency", set("/runs/0/result/results/3/read_lat_us", -1.0),
       "run 1: read_lat_us of RND4K Q1T1 is -1"},
      {"done neither 0 nor 1", set("/runs/0/result/results/3/read_done", 7),
       "run 1: read_done of RND4K Q1T1 7 is outside what a run can have (0 to 1)"},
      {"a huge state", set("/runs/0/result/state", 1e300), "run 1: state 1e+300 is outside"},
      {"huge MB/s over time", set("/runs/0/detail/tests/0/mbps_over_time/0", 1.7e308),
       "run 1: mbps_over_time of RND4K Q1T1 Read is 1.7e+308"},
      {"negative interval", set("/runs/0/detail/tests/0/interval_lengths_ms/0", -250.0),
       "run 1: interval_lengths_ms of RND4K Q1T1 Read is -250"},
      {"an interval past a pass's longest fold",
       set("/runs/0/detail/tests/0/interval_lengths_ms/0", 250.0 * (1 << 21) + 1),
       "run 1: interval_lengths_ms of RND4K Q1T1 Read is 5.24288e+08"},
      {"negative latency minimum", set("/runs/0/detail/tests/0/lat_us/min", -1.0),
       "run 1: latency min of RND4K Q1T1 Read is -1"},
      {"minimum above maximum", set("/runs/0/detail/tests/0/lat_us/min", 500.0),
       "run 1: latency min of RND4K Q1T1 Read is above its max"},
      {"bucket counts that wrap 64 bits",
       set("/runs/0/detail/tests/0/histogram_ns", json::array({json::array({1000, all}),
                                                               json::array({2000, all})})),
       "run 1: histogram of RND4K Q1T1 Read counts more than 600000000000 transfers"},
      {"negative bucket count", set("/runs/0/detail/tests/0/histogram_ns/0/1", -1),
       "run 1: a histogram count of RND4K Q1T1 Read is not a whole number from 0 to 2^64-1"},
      {"fractional bucket", set("/runs/0/detail/tests/0/histogram_ns/0/0", 1000.5),
       "run 1: a histogram bucket of RND4K Q1T1 Read is not a whole number"},
      {"bucket past the last", set("/runs/0/detail/tests/0/histogram_ns/0/0", uint64_t{1} << 40),
       "run 1: histogram bucket 1099511627776 ns of RND4K Q1T1 Read is not a bucket"},
      {"negative size", set("/settings/size_mb", -64),
       "settings: size_mb -64 is outside what a run can have (64 to 32768)"},
      {"size past the limit", set("/settings/size_mb", 32769), "settings: size_mb 32769"},
      {"negative runs", set("/settings/runs", -1), "settings: runs -1 is outside"},
      {"runs past --runs", set("/settings/runs", 101), "settings: runs 101 is outside"},
      {"fractional runs", set("/settings/runs", 1.5), "settings: runs 1.5 is outside"},
      {"duration too short", set("/settings/duration_ms", 999), "settings: duration_ms 999"},
      {"huge duration", set("/settings/duration_ms", 1e300), "settings: duration_ms 1e+300"},
      {"mask with no test", set("/settings/mask", 0), "settings: mask 0 is outside"},
      {"more runs than a document holds",
       [](json& j) {
         for (int r = 0; r < 100; ++r) j["runs"].push_back(j["runs"][0]);
       },
       "101 runs, more than a document holds (100)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Parsed anew for each case, so no change carries over to the next. The check on d is
    // non-fatal and followed by continue, which lets the remaining cases run without asking an
    // accepted document for its error.
    json j = json::parse(good);
    c.change(j);
    const Result<Document> d = parse_document(j.dump(), "f.json");
    EXPECT_FALSE(d.ok());
    if (d.ok()) continue;
    EXPECT_EQ(d.error().text.rfind(std::string("f.json: ") + c.reason, 0), 0u) << d.error().text;
    EXPECT_EQ(d.error().text.find('\n'), std::string::npos);
  }

  // Shapes seen in the text, before any tree is built.
  std::string huge = good;
  // The number is edited in the text because no double holds 1e400, so a json value could not
  // carry it. The pattern begins with a quote, which keeps it from matching "file_size_mb" in the
  // run's result, and its 12 characters are what is replaced.
  huge.replace(huge.find("\"size_mb\":64"), 12, "\"size_mb\":1e400");
  struct TextCase {
    const char* what;
    std::string text;
    const char* reason;  // nullptr: read
  };
  // The document's own depth: the root object, "warnings" and `n` arrays.
  auto warnings_nested = [&](int n) {
    // The root object is one level and the arrays are n more: 63 arrays make the 64 levels that
    // are allowed, 64 make 65.
    json j = json::parse(good);
    j["warnings"] = json::array();
    std::string text = j.dump();
    text.replace(text.find("\"warnings\":[]"), 13, "\"warnings\":" + nested(n, ""));
    return text;
  };
  const TextCase kTexts[] = {
      {"a number past a double", huge, "f.json: not valid JSON (number overflow parsing '1e400')"},
      {"100 000 levels inside a run's result",
       [&] {
         std::string text = good;
         // The pattern is 10 characters long, so the insertion falls right after the opening brace
         // of "result". The comma added behind it keeps the following keys valid, which leaves the
         // depth as the sole ground for refusal.
         const size_t at = text.find("\"result\":{") + 10;
         return text.insert(at, "\"deep\":" + nested(100000, "") + ",");
       }(),
       "f.json: nested deeper than 64 levels, not a result document"},
      {"64 levels deep", warnings_nested(63), nullptr},
      {"65 levels deep", warnings_nested(64), "f.json: nested deeper than 64 levels"},
      {"brackets inside a string", [&] {
         json j = json::parse(good);
         // Brackets in a string are no nesting, so 2000 of them must pass. Between them stand a
         // backslash and a quote, both escaped when dumped: a depth count that took the quote for
         // the end of the string would go on to count 1000 open braces.
         j["host"]["name"] = std::string(1000, '[') + "\\\"" + std::string(1000, '{');
         return j.dump();
       }(), nullptr},
  };
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.what);
    const Result<Document> d = parse_document(c.text, "f.json");
    if (c.reason == nullptr) {
      EXPECT_TRUE(d.ok()) << d.error().text;
      continue;
    }
    EXPECT_FALSE(d.ok());
    if (d.ok()) continue;
    EXPECT_EQ(d.error().text.rfind(c.reason, 0), 0u) << d.error().text;
    EXPECT_EQ(d.error().text.find('\n'), std::string::npos);
  }
}

TEST(ResultDocument, ReadsDeviceFromSysfs) {
  char tmpl[] = "/tmp/kestrum-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string disk = root + "/devices/virtual/block/vdz";
  // The files of the partition and of its disk are kept apart: model and rotational exist below
  // vdz, size and the partition marker below vdz1. So the reader has to follow the number to vdz1,
  // take the size there, and go up to the disk for the rest. The size is in units of 512 bytes, so
  // 2048 is 1 MiB.
  ASSERT_EQ(system(("mkdir -p " + disk + "/vdz1 " + disk + "/device " + disk + "/queue " + root +
                    "/dev/block && echo 'Fast Disk  ' > " + disk + "/device/model && echo 0 > " +
                    disk + "/queue/rotational && echo 2048 > " + disk + "/vdz1/size && touch " +
                    disk + "/vdz1/partition && ln -s ../../devices/virtual/block/vdz/vdz1 " +
                    root + "/dev/block/254:1")
                       .c_str()),
            0);
  const std::optional<DeviceInfo> d = block_device_info(254, 1, root);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "vdz1");
  EXPECT_EQ(d->disk, "vdz");
  EXPECT_EQ(d->model, "Fast Disk");
  EXPECT_EQ(d->size_bytes, 2048u * 512);
  EXPECT_EQ(d->rotational, std::optional<bool>(false));
  EXPECT_FALSE(block_device_info(254, 2, root).has_value());
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(ResultDocument, CpuModel) {
  EXPECT_EQ(parse_cpu_model("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nflags\t: fpu\n"),
            "AMD EPYC 7B13");
  EXPECT_EQ(parse_cpu_model("processor : 0\nHardware : BCM2835\n"), "BCM2835");
  EXPECT_EQ(parse_cpu_model("processor : 0\n"), "");
}

// Each host's lower bound must be a real one, or parse_document refuses the document. 1000, 2000,
// 4000 and so on all are, since a doubled bound is again a bound in the next range up, where
// buckets are twice as wide. Host names count from 1, indexes into the result from 0.
std::vector<Document> fleet(const std::vector<double>& mbps) {
  std::vector<Document> docs;
  for (size_t i = 0; i < mbps.size(); ++i) {
    const std::string name = "h" + std::to_string(i + 1);
    // Host i's transfers all fall into one bucket of its own.
    const uint64_t lower = 1000 * (uint64_t{1} << i);
    docs.push_back(document(input(name, {{result_text(mbps[i]), detail_text({{lower, 100}})}}),
                            name + ".json"));
  }
  return docs;
}

// Documents whose runs asked for different engines measured different
// methods under one label: merge and compare say so, and name the files.
TEST(Merge, WarnsWhenTheDocumentsEnginesDiffer) {
  std::vector<Document> docs = fleet({100, 95, 90});
  docs[1].plan.engine = KESTRUM_ENGINE_IO_URING;
  // The seed's plan with its data runs on threads whatever it asks; the
  // library's choice shows in a document of other data.
  docs[2].plan.engine = KESTRUM_ENGINE_AUTO;
  docs[2].plan.data = KESTRUM_DATA_UNIQUE;
  // docs[0] keeps the plan it was built with and counts as threads. docs[2] is grouped with
  // io_uring though it asks for the automatic choice, because its data are no longer the seed's.
  // The text is looked up among the warnings, as the changed data brings one of its own.
  const std::string want = "the engines differ: threads in " + docs[0].file + "; io_uring in " +
                           docs[1].file + ", " + docs[2].file;
  const MergeReport m = merge_documents(docs);
  EXPECT_NE(std::find(m.warnings.begin(), m.warnings.end(), want), m.warnings.end());
  const CompareReport c = compare_documents(docs[0], docs[1]);
  EXPECT_NE(std::find(c.differences.begin(), c.differences.end(),
                      "the engines differ: threads in " + docs[0].file + "; io_uring in " +
                          docs[1].file),
            c.differences.end());
  // Alike engines say nothing.
  const MergeReport same = merge_documents({docs[1], docs[2]});
  // The two plans come down to io_uring, one asked for and one chosen. Their data still differ,
  // which gives a warning, so the test looks for the word and not for an empty list.
  for (const std::string& w : same.warnings) EXPECT_EQ(w.find("engines"), std::string::npos) << w;
}

TEST(Merge, FlagsHostsFarBelowTheMedianAndAddsHistograms) {
  const std::vector<Document> docs = fleet({100, 95, 70, 110});
  const MergeReport m = merge_documents(docs);
  ASSERT_EQ(m.rows.size(), 4u);
  const FleetTest& f = m.fleet[6];
  // Index 6 is the RND4K Q1T1 read. The four rates sorted are 70, 95, 100 and 110, so the median
  // is 97.5 and the limit 0.8 * 97.5 = 78. The below list holds indexes into docs, so 2 is h3. In
  // the text table, 70 / 97.5 = 0.718 shows as -28%.
  EXPECT_EQ(f.hosts, 4);
  EXPECT_DOUBLE_EQ(f.mbps.median, 97.5);
  EXPECT_DOUBLE_EQ(f.mbps.min, 70);
  EXPECT_EQ(f.below, std::vector<size_t>{2});  // 70 < 0.8 * 97.5; 95 is not
  EXPECT_TRUE(m.rows[2].flagged);
  EXPECT_FALSE(m.rows[1].flagged);
  EXPECT_EQ(f.histogram.total, 400u);
  // Rank 200 of 400 lies in the second host's bucket [2000, 2016).
  EXPECT_DOUBLE_EQ(percentile_us(f.histogram, 0.5), 2.008);
  EXPECT_TRUE(m.warnings.empty());

  const std::string text = render_merge(docs, m, TableFormat::text, true);
  EXPECT_NE(text.find("h3 (-28%)"), std::string::npos) << text;
  for (const char* host : {"h1  ", "h2  ", "h3  ", "h4  "}) {
    EXPECT_NE(text.find(std::string("\n") + host), std::string::npos) << host;
  }
  const json j = json::parse(render_merge(docs, m, TableFormat::json, true));
  EXPECT_EQ(j["fleet"]["rnd4k-q1t1-read"]["below_median"], json::array({"h3"}));
  EXPECT_DOUBLE_EQ(j["fleet"]["rnd4k-q1t1-read"]["lat_percentiles_us"]["p50"].get<double>(), 2.008);
  EXPECT_EQ(j["rows"].size(), 4u);
  const std::string csv = render_merge(docs, m, TableFormat::csv, true);
  // After the direction come the number of hosts, then the median, minimum and maximum of their
  // rates. A host's own row, as for h3 below, has its number of runs in the place of the hosts.
  EXPECT_NE(csv.find("\n(fleet),RND4K Q1T1,read,4,97.50,70.00,110.00,"), std::string::npos) << csv;
  // The fleet's row names the host below the median; its in_median is a
  // host's column, empty there.
  EXPECT_NE(csv.find(",h3,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\nh3,RND4K Q1T1,read,1,70.00,"), std::string::npos) << csv;
  const std::string md = render_merge(docs, m, TableFormat::markdown, true);
  EXPECT_NE(md.find("| h3 | RND4K Q1T1 Read | 1 | 70.0 |"), std::string::npos) << md;
}

TEST(Merge, NamesTwinsByFileAndWarnsOfOtherSettings) {
  std::vector<Document> docs = fleet({100, 100});
  docs[1].name = "h1";
  docs[1].plan.size_mb = 128;
  docs[1].lib_version = "1.2.0";
  const MergeReport m = merge_documents(docs);
  // With the name shared, the file names tell the two apart in the output. Size and library
  // version differ, and each brings one warning, so exactly two are expected.
  EXPECT_EQ(m.names, (std::vector<std::string>{"h1 (h1.json)", "h1 (h2.json)"}));
  ASSERT_EQ(m.warnings.size(), 2u);
  EXPECT_NE(m.warnings[0].find("64 MiB, 1 s per test, RND4K Q1T1 Read in h1.json; 128 MiB"),
            std::string::npos)
      << m.warnings[0];
  EXPECT_NE(m.warnings[1].find("library 1.2.0"), std::string::npos) << m.warnings[1];
}

TEST(Merge, AFailedHostHasNoRowsButIsNamed) {
  std::vector<Document> docs = fleet({100});
  // A run that failed in the library still makes a document that builds and parses: the report has
  // a state and an error but no results, and the error text is carried to Document::error. Merge
  // then has nothing measured to put in a row and names the host on a line apart.
  Document failed =
      document(input("h9", {{"{\"state\":5,\"error\":\"failed to create test file\"}", ""}}),
               "h9.json");
  EXPECT_EQ(failed.error, "failed to create test file");
  docs.push_back(failed);
  const MergeReport m = merge_documents(docs);
  EXPECT_EQ(m.rows.size(), 1u);
  const std::string text = render_merge(docs, m, TableFormat::text, true);
  EXPECT_NE(text.find("No figures  h9 (h9.json): run failed: failed to create test file"),
            std::string::npos)
      << text;
}

TEST(Merge, AFailedTwinIsNamedWithItsFileOnce) {
  std::vector<Document> docs = fleet({100});
  docs[0].name = "vm";
  docs[0].file = "old.json";
  docs.push_back(document(input("vm", {{"{\"state\":5,\"error\":\"I/O error during x\"}", ""}}),
                          "new.json"));
  // Failed hosts are listed with their file, as h9 is above even with a name of its own. A twin's
  // display name has the file in it already, so the renderer must not add it a second time.
  const MergeReport m = merge_documents(docs);
  for (const TableFormat f : {TableFormat::text, TableFormat::markdown}) {
    const std::string out = render_merge(docs, m, f, true);
    EXPECT_NE(out.find("vm (new.json): run failed: I/O error during x"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("(new.json) (new.json)"), std::string::npos) << out;
  }
}

// What a host or file name may hold to take over the reader's terminal
// (clear it, set its title, hide text) or reorder what it shows.
TEST(Merge, MarkdownAndCsvShowControlsAsText) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;  // as the name must appear
  };
  // Each byte of a control or override character is shown as a backslash, x and two hex digits, so
  // U+202E takes three of these. The NUL name states its length because the constructor would
  // otherwise stop at the zero byte. The literals after 9b are split since a hex escape takes in
  // all hex digits that follow and would swallow the 2.
  const Case kCases[] = {
      {"clear screen", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"OSC title", "a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"C1 CSI", "a\xc2\x9b" "2Jb", "a\\xc2\\x9b2Jb"},
      {"raw C1 byte", "a\x9b" "2Jb", "a\\x9b2Jb"},
      {"right-to-left override", "a\u202Eb", "a\\xe2\\x80\\xaeb"},
      {"newline", "a\nb", "a\\x0ab"},
  };
  // Bytes that must never reach the output raw.
  const std::string kRaw[] = {"\x1b", std::string(1, '\0'), "\x07", "\xc2\x9b", "\x9b",
                              "\u202E"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<Document> docs = fleet({100, 100});
    docs[0].name = c.name;
    docs[0].file = c.name + ".json";
    docs[1].name = c.name;  // twins: the file name is added
    docs[1].error = "failed";
    // With an error and no figures, docs[1] is printed where failed hosts are listed, while
    // docs[0] is printed in the table. The name thus has to be escaped in more than one place, and
    // the file name that tells twins apart brings the same bytes in again.
    for (TestRecord& t : docs[1].tests) t = TestRecord{};
    const MergeReport m = merge_documents(docs);
    const CompareReport cmp = compare_documents(docs[0], docs[0]);
    const std::pair<const char*, std::string> kOutputs[] = {
        {"merge markdown", render_merge(docs, m, TableFormat::markdown, true)},
        {"merge csv", render_merge(docs, m, TableFormat::csv, true)},
        {"merge text", render_merge(docs, m, TableFormat::text, true)},
        {"compare markdown", render_compare(docs[0], docs[0], cmp, TableFormat::markdown, true)},
        {"compare text", render_compare(docs[0], docs[0], cmp, TableFormat::text, true)},
    };
    for (const auto& [format, out] : kOutputs) {
      SCOPED_TRACE(format);
      // A newline is not among the raw bytes, because the outputs have line ends of their own; for
      // that case the check on the shown form is what counts.
      for (const std::string& raw : kRaw) EXPECT_EQ(out.find(raw), std::string::npos) << out;
      EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    }
  }
}

Document runs_of(const std::vector<double>& mbps) {
  std::vector<RunTexts> texts;
  for (double v : mbps) texts.push_back({result_text(v), ""});
  return document(input("h", texts), "x.json");
}

TEST(Compare, Verdicts) {
  struct Case {
    const char* what;
    std::vector<double> base, now;
    const char* verdict;
  };
  // Three against three, fully apart, give p = 2/20 = 0.1, not enough; four give 2/70, about
  // 0.029, enough. In the first five-run case only 101 tops a base run, so U is 1 and p 4/252,
  // about 0.016. In the second, 101 tops one and 112 three, so U is 4: 1 + 1 + 2 + 3 + 5 = 12
  // orders a side make p 24/252, about 0.095, not enough. For single runs 4% is noise and 6% is
  // not.
  const Case kCases[] = {
      {"ranges overlap", {100, 110}, {90, 105}, "within noise"},
      {"ranges apart, lower", {100, 110}, {80, 85}, "slower"},
      {"ranges apart, higher", {100, 110}, {121, 125}, "faster"},
      // From three runs a side the rank test judges: three apart are not
      // enough, four are, five with one out of order too.
      {"three runs apart", {100, 110, 120}, {80, 85, 90}, "within noise"},
      {"four runs apart", {100, 110, 120, 115}, {121, 125, 130, 122}, "faster"},
      {"five runs, one out of order", {100, 110, 120, 115, 105}, {80, 85, 90, 101, 95}, "slower"},
      {"five runs, two out of order", {100, 110, 120, 115, 105}, {80, 85, 90, 101, 112},
       "within noise"},
      {"single runs, 4% down", {100}, {96}, "within noise"},
      {"single runs, 6% down", {100}, {94}, "slower"},
      {"single run against three", {100, 110, 120}, {125}, "faster"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const CompareReport r = compare_documents(runs_of(c.base), runs_of(c.now));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_STREQ(verdict_name(r.rows[0].verdict), c.verdict);
  }
  const CompareReport slower = compare_documents(runs_of({100}), runs_of({80}));
  EXPECT_DOUBLE_EQ(slower.rows[0].ratio, 0.8);
  // 80 against 100 is a loss of exactly 20%: more than 10, but not more than 20, so a limit that
  // is just met does not count as exceeded.
  EXPECT_TRUE(slower_by_more_than(slower, 10));
  EXPECT_FALSE(slower_by_more_than(slower, 20));
  // Within noise never fails, however far the medians lie apart.
  EXPECT_FALSE(slower_by_more_than(
      compare_documents(runs_of({100, 50, 150}), runs_of({60, 40, 120})), 10));
  const std::string text = render_compare(runs_of({100}), runs_of({80}), slower,
                                          TableFormat::text, true);
  EXPECT_NE(text.find("RND4K Q1T1 Read        100      80.0     0.800  slower"), std::string::npos)
      << text;
}

TEST(OpenMetrics, GaugesAndCumulativeHistogram) {
  // One path in two forms: it holds a backslash and a quote, which have to be escaped for JSON in
  // the library's report and again for the label value in the export. The storage path on the next
  // line is the plain form, with escapes for C++ alone.
  DocumentInput in = input("h", {{result_text(100, "/data/a\\\\\\\"b"),
                                  detail_text({{5, 2}, {1000, 3}, {kHistogramLimitNs, 1}})}});
  in.storage.path = "/data/a\\\"b";
  const std::string text = render_openmetrics(document(in, "x"));
  const std::string l = "{test=\"rnd4k-q1t1\",direction=\"read\",target=\"/data/a\\\\\\\"b\"";
  // A bucket counts under a bound once all of it lies below, and the counts add up: 2 up to 1 µs,
  // then 5. The open bucket starts at 2^36 ns, about 68.7 s, so the 10 s bound stays at 5 and +Inf
  // reaches 6. The sum is 2 * 5 + 3 * 1003.5 + 200000 = 203020.5 ns, where 200000 is the maximum
  // from detail_text.
  const std::vector<std::string> kLines = {
           "kestrum_throughput_bytes_per_second" + l + "} 1e+08",
           "kestrum_iops" + l + "} 24414.1",
           // 5 ns is under 1 µs; the bucket [1000, 1008) ns is not all under it.
           "kestrum_transfer_latency_seconds_bucket" + l + ",le=\"1e-06\"} 2",
           "kestrum_transfer_latency_seconds_bucket" + l + ",le=\"2e-06\"} 5",
           "kestrum_transfer_latency_seconds_bucket" + l + ",le=\"10\"} 5",
           "kestrum_transfer_latency_seconds_bucket" + l + ",le=\"+Inf\"} 6",
           "kestrum_transfer_latency_seconds_count" + l + "} 6",
           // Each bucket's mean value (5, 1003.5) and the maximum for the open one.
           "kestrum_transfer_latency_seconds_sum" + l + "} 0.0002030205",
           "# TYPE kestrum_transfer_latency_seconds histogram",
  };
  for (const std::string& line : kLines) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
  // Without the detail report: the gauges only.
  const std::string plain = render_openmetrics(document(input("h", {{result_text(1), ""}}), "x"));
  EXPECT_EQ(plain.find("latency"), std::string::npos);
  EXPECT_NE(plain.find("kestrum_iops{"), std::string::npos);
  EXPECT_EQ(label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

}  // namespace
}  // namespace kcli

namespace kcli {
namespace {

// The result report of a plan session of one mix row, as the library
// writes it (schema 2).
std::string plan_result_text(double read_mbps, double write_mbps) {
  // One row carries both directions: a single done flag, then a read and a write side, each with
  // IOPS worked out from its rate and the 4096-byte block. The settings written here must agree
  // with the plan in plan_input, which is handed to read_run along with this text.
  char text[768];
  snprintf(text, sizeof text,
           "{\"schema\":2,\"state\":3,\"settings\":{\"size_mb\":64,\"data\":\"unique\","
           "\"pause_ms\":0,\"engine\":\"threads\"},\"rows\":[{\"test\":\"RND4K Q1T1 Mix70\","
           "\"name\":\"RND4K Q1T1\",\"random\":1,\"read_pct\":70,\"block_size\":4096,"
           "\"in_flight\":1,\"threads\":1,\"duration_ms\":1000,\"done\":1,"
           "\"read\":{\"mbps\":%.2f,\"iops\":%.1f,\"lat_us\":10.0},"
           "\"write\":{\"mbps\":%.2f,\"iops\":%.1f,\"lat_us\":20.0}}]}",
           read_mbps, read_mbps * 1e6 / 4096, write_mbps, write_mbps * 1e6 / 4096);
  return text;
}

DocumentInput plan_input(const std::string& name, double read_mbps, double write_mbps) {
  // Starts without records because input() would read a report without a plan. The rows have to be
  // set before read_run, which takes a pointer to the plan. Mask 1 is the first and sole row, and
  // runs, left at 0 by the empty list, is set to 1 to match the one record added.
  DocumentInput in = input(name, {});
  in.plan.rows = {parse_row_key("rnd4k-q1t1-mix70")->front()};
  in.plan.mask = 1;
  in.plan.data = KESTRUM_DATA_UNIQUE;
  in.plan.profile = "custom";
  in.plan.runs = 1;
  Result<RunReport> r = read_run(plan_result_text(read_mbps, write_mbps), "", &in.plan);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().text);
  in.records.push_back({r ? *r : RunReport{}, {}});
  return in;
}

TEST(PlanDocument, AMixReadsBackWithBothSidesAndItsPlan) {
  const Result<std::string> text = built(plan_input("db1", 300, 100));
  ASSERT_TRUE(text) << text.error().text;
  const json j = json::parse(*text);
  EXPECT_EQ(j["schema"], "kestrum-result/2");
  EXPECT_EQ(j["settings"]["data"], "unique");
  EXPECT_EQ(j["settings"]["rows"][0]["key"], "rnd4k-q1t1-mix70");
  const Result<Document> d = parse_document(*text, "f.json");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->schema, 2);
  EXPECT_EQ(d->plan.rows, *parse_row_key("rnd4k-q1t1-mix70"));
  EXPECT_EQ(d->plan.data, KESTRUM_DATA_UNIQUE);
  const TestRecord& t = d->tests[0];
  EXPECT_DOUBLE_EQ(t.mbps.median, 400);  // both sides
  EXPECT_DOUBLE_EQ(t.read_side[0].median, 300);
  EXPECT_DOUBLE_EQ(t.write_side[0].median, 100);
}

TEST(PlanDocument, RefusesPlansNoRunCanHave) {
  const std::string good = *built(plan_input("db1", 300, 100));
  ASSERT_TRUE(parse_document(good, "f.json").ok());
  struct Case {
    const char* what;
    std::function<void(json&)> change;  // applied to the good document
    const char* reason;                  // after "f.json: "
  };
  auto set = [](const char* pointer, json v) {
    return [pointer, v](json& j) { j[json::json_pointer(pointer)] = v; };
  };
  // The good document has one row, so 16 copies make 17, and mask 2 names a second row that is not
  // there. A row also has to agree with itself: its label must be the one its settings make. The
  // same holds for the run's report, where the label Mix50 is put beside a read_pct of 70.
  const Case kCases[] = {
      {"no rows", set("/settings/rows", json::array()), "settings: rows is not a list of 1 to 16"},
      {"seventeen rows",
       [](json& j) {
         for (int i = 0; i < 16; ++i) j["settings"]["rows"].push_back(j["settings"]["rows"][0]);
       },
       "settings: rows is not a list of 1 to 16"},
      {"a block that is no power of two", set("/settings/rows/0/block_size", 3000),
       "settings: row 1: block_size 3000 is not a power of two"},
      {"a block past 64 MiB", set("/settings/rows/0/block_size", 1 << 27),
       "settings: row 1: block_size 134217728 is outside"},
      {"reads past 100%", set("/settings/rows/0/read_pct", 101),
       "settings: row 1: read_pct 101 is outside"},
      {"no thread", set("/settings/rows/0/threads", 0), "settings: row 1: threads 0 is outside"},
      {"a depth past 256", set("/settings/rows/0/in_flight", 257),
       "settings: row 1: in_flight 257 is outside"},
      {"a label that its settings do not make", set("/settings/rows/0/test", "SEQ1M Q1T1 Read"),
       "settings: row 1: test \"SEQ1M Q1T1 Read\" is not what its settings run (RND4K Q1T1 Mix70)"},
      {"a random pass", set("/settings/rows/0/pass", true), "settings: row 1: duration_ms 1000"},
      {"buffers past 1 GiB",
       [](json& j) {
         // 64 MiB * 32 in flight * 1 thread is 2048 MiB: each value is within its own limit, and
         // the product is what goes past 1 GiB. The label is changed along with them, since one
         // that does not fit the settings is refused for that.
         j["settings"]["rows"][0]["block_size"] = 64 << 20;
         j["settings"]["rows"][0]["in_flight"] = 32;
         j["settings"]["rows"][0]["test"] = "RND64M Q32T1 Mix70";
       },
       "settings: test RND64M Q32T1 Mix70 needs 2048 MiB of buffers"},
      {"unknown data", set("/settings/data", "random"),
       "settings: data \"random\" is not seed, unique or zeros"},
      {"data of another type", set("/settings/data", 1), "malformed result document"},
      {"a pause past 600 s", set("/settings/pause_ms", 600001), "settings: pause_ms 600001"},
      {"an unknown engine", set("/settings/engine", 3), "settings: engine 3 is outside"},
      {"a huge profile name", set("/settings/profile", std::string(65, 'p')),
       "settings: profile is longer than 64 bytes"},
      {"a mask past the rows", set("/settings/mask", 2), "settings: mask 2 is outside"},
      {"a row the report does not have", set("/runs/0/result/rows/0/test", "RND4K Q1T1 Mix50"),
       "run 1: malformed result report: row RND4K Q1T1 Mix50 has the settings of RND4K Q1T1 Mix70"},
      {"a side past the bound", set("/runs/0/result/rows/0/write/mbps", 2e7),
       "run 1: write mbps of RND4K Q1T1 Mix70 is 2e+07"},
      {"no rows key", [](json& j) { j["settings"].erase("rows"); }, "malformed result document"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    json j = json::parse(good);
    c.change(j);
    const Result<Document> d = parse_document(j.dump(), "f.json");
    EXPECT_FALSE(d.ok());
    if (d.ok()) continue;
    EXPECT_EQ(d.error().text.rfind(std::string("f.json: ") + c.reason, 0), 0u) << d.error().text;
    EXPECT_EQ(d.error().text.find('\n'), std::string::npos);
  }
}

TEST(PlanDocument, MergeAndCompareWarnOfOtherDataAndOtherTests) {
  // The default profile's tests with two kinds of data.
  DocumentInput seed = input("db1", {{result_text(100), ""}});
  DocumentInput unique = input("db2", {{result_text(90), ""}});
  unique.plan.data = KESTRUM_DATA_UNIQUE;
  Result<Document> a = parse_document(*built(seed), "a.json");
  Result<Document> b = parse_document(*built(unique), "b.json");
  ASSERT_TRUE(a && b);
  const std::string want = "the test data differ: seed in a.json; unique in b.json; " +
                           std::string(kOtherDataWarning);
  const MergeReport m = merge_documents({*a, *b});
  EXPECT_NE(std::find(m.warnings.begin(), m.warnings.end(), want), m.warnings.end());
  const CompareReport c = compare_documents(*a, *b);
  EXPECT_NE(std::find(c.differences.begin(), c.differences.end(), want), c.differences.end());
  EXPECT_EQ(m.tests, seed_rows());
  // A mix's document beside the default profile's: the union of their
  // tests, the mix after the eight, and a warning that names both sets.
  Result<Document> mix = parse_document(*built(plan_input("db3", 300, 100)), "m.json");
  ASSERT_TRUE(mix);
  const MergeReport both = merge_documents({*a, *mix});
  std::vector<Row> tests = seed_rows();
  tests.push_back(parse_row_key("rnd4k-q1t1-mix70")->front());
  EXPECT_EQ(both.tests, tests);
  // Two rows, since each document has figures for one test. The mix follows the eight seed tests
  // and so has index 8, in the rows and in the fleet alike. The warning names the tests of each
  // plan, not those measured: a.json is listed with all four labels though its mask picks one
  // test.
  ASSERT_EQ(both.rows.size(), 2u);
  EXPECT_EQ(both.rows[1].test, 8);
  EXPECT_DOUBLE_EQ(both.rows[1].record.write_side[0].median, 100);
  EXPECT_EQ(both.fleet[8].hosts, 1);
  EXPECT_NE(std::find(both.warnings.begin(), both.warnings.end(),
                      "the documents ran different tests: SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, "
                      "RND4K Q1T1 in a.json; RND4K Q1T1 Mix70 in m.json"),
            both.warnings.end());
}

}  // namespace
}  // namespace kcli
