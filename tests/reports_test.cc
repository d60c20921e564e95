#include <string.h>

#include <random>
#include <string>

#include "export.h"
#include "report.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"

namespace {

using nlohmann::json;

// A taken slot filled by hand, as the driver would have left it.
struct FakeSession {
  explicit FakeSession(int32_t id, uint32_t mask = 1, const char* dir = "/data") : id(id) {
    bench_session& s = g_sessions[id];
    g_in_use[id] = 1;
    s.state = KESTRUM_STATE_PENDING;
    s.test_mask = mask;
    s.test_index = -1;
    s.file_size_mb = 64;
    s.duration_ms = 1000;
    s.live_mbps = 0.0;
    s.prep_pct = 0.0;
    snprintf(s.dir, sizeof s.dir, "%s", dir);
    s.error[0] = '\0';
    for (test_result& r : s.results) {
      r.done = 0;
      r.mbps = 0.0;
      r.iops = 0.0;
      r.lat_us = 0.0;
    }
  }
  ~FakeSession() { g_in_use[id] = 0; }
  bench_session& s() { return g_sessions[id]; }
  int32_t id;
};

const char kZeroRows[] =
    "{\"test\":\"SEQ1M Q8T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
    "\"write_lat_us\":0.0},"
    "{\"test\":\"SEQ1M Q1T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
    "\"write_lat_us\":0.0},"
    "{\"test\":\"RND4K Q32T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
    "\"write_lat_us\":0.0},"
    "{\"test\":\"RND4K Q1T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
    "\"write_lat_us\":0.0}";

TEST(Reports, BadIdsGetOneConstantText) {
  const char* first = kestrum_progress(-1);
  EXPECT_STREQ(first, "{\"error\":\"bad id\"}");
  for (int32_t id : {-1, 4, 0, 3, INT32_MIN, INT32_MAX}) {  // 0 and 3: not taken
    EXPECT_EQ(kestrum_progress(id), first) << id;
    EXPECT_EQ(kestrum_result(id), first) << id;
  }
  FakeSession fs(1);
  EXPECT_NE(kestrum_progress(1), first);
  EXPECT_EQ(kestrum_progress(1), fs.s().progress_json);
  EXPECT_EQ(kestrum_result(1), fs.s().result_json);
}

TEST(Reports, GoldenTextsRightAfterStart) {
  FakeSession fs(0, 1, "/data");
  EXPECT_STREQ(kestrum_progress(0),
               "{\"state\":0,\"current_test\":\"\",\"test_index\":-1,\"tests_total\":1,"
               "\"tests_done\":0,\"live_mbps\":0.0,\"prep_pct\":0.0,\"percent\":10.0}");
  const std::string want = std::string(
      "{\"state\":0,\"version\":\"1.0.0\",\"file_size_mb\":64,\"duration_ms\":1000,"
      "\"dir\":\"/data\",\"results\":[") + kZeroRows + "]}";
  EXPECT_EQ(kestrum_result(0), want);
}

TEST(Reports, ProgressPercentAndCurrentTest) {
  struct Case {
    const char* what;
    int32_t state;
    uint32_t mask;
    uint32_t done;  // bit i: results[i].done = 1
    int32_t index;
    double prep;
    const char* current;
    int tests_done;
    const char* percent;
  };
  const Case cases[] = {
      {"preparing", 1, 1, 0, -1, 55.0, "Preparing test file", 0, "5.5"},
      {"preparing overrides the index", 1, 1, 0, 3, 100.0, "Preparing test file", 0, "10.0"},
      {"running before the first test", 2, 0x07, 0, -1, 100.0, "", 0, "10.0"},
      {"one of three", 2, 0x07, 0x01, 1, 100.0, "SEQ1M Q8T1 Write", 1, "40.0"},
      {"one of eight", 2, 0xFF, 0x01, 1, 100.0, "SEQ1M Q8T1 Write", 1, "21.2"},
      {"one of seven", 2, 0x7F, 0x01, 1, 100.0, "SEQ1M Q8T1 Write", 1, "22.9"},
      {"first and last", 2, 0x81, 0x01, 7, 100.0, "RND4K Q1T1 Write", 1, "55.0"},
      {"unselected done not counted", 2, 0x81, 0x7F, 7, 100.0, "RND4K Q1T1 Write", 1, "55.0"},
      {"done whatever the counts", 3, 0xFF, 0x00, 7, 100.0, "RND4K Q1T1 Write", 0, "100.0"},
      {"cancelled in the fill", 4, 0xFF, 0, -1, 37.5, "", 0, "10.0"},
      {"failed on the third of four", 5, 0x0F, 0x03, 2, 100.0, "SEQ1M Q1T1 Read", 2, "55.0"},
      {"index past the plan", 2, 0x01, 0, 8, 100.0, "", 0, "10.0"},
      {"index below -1", 2, 0x01, 0, -2, 100.0, "", 0, "10.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSession fs(2, c.mask);
    fs.s().state = c.state;
    fs.s().test_index = c.index;
    fs.s().prep_pct = c.prep;
    for (int i = 0; i < KS_TESTS; ++i) fs.s().results[i].done = (c.done >> i) & 1;
    const json j = json::parse(kestrum_progress(2));
    EXPECT_EQ(j["state"], c.state);
    EXPECT_EQ(j["current_test"], c.current);
    EXPECT_EQ(j["test_index"], c.index);
    EXPECT_EQ(j["tests_done"], c.tests_done);
    EXPECT_EQ(j["tests_total"], __builtin_popcount(c.mask));
    const std::string text = kestrum_progress(2);
    EXPECT_NE(text.find(std::string("\"percent\":") + c.percent + "}"), std::string::npos)
        << text;
  }
}

TEST(Reports, ResultRowsPairReadAndWriteFigures) {
  FakeSession fs(3, 0xFF);
  fs.s().state = KESTRUM_STATE_DONE;
  test_result* r = fs.s().results;
  r[0].mbps = 1234.567; r[0].iops = 1177.35; r[0].lat_us = 6789.06; r[0].done = 1;
  r[3].mbps = 0.004;    r[3].iops = 0.05;    r[3].lat_us = 1e6;     r[3].done = 1;
  r[6].done = 1;  // completed without an operation: done, figures zero
  const std::string text = kestrum_result(3);
  EXPECT_NE(text.find("{\"test\":\"SEQ1M Q8T1\",\"read_done\":1,\"read_mbps\":1234.57,"
                      "\"read_iops\":1177.3,\"read_lat_us\":6789.1,\"write_done\":0,"
                      "\"write_mbps\":0.00"),
            std::string::npos)
      << text;
  const json j = json::parse(text);
  ASSERT_EQ(j["results"].size(), 4u);
  EXPECT_EQ(j["results"][1]["test"], "SEQ1M Q1T1");
  EXPECT_EQ(j["results"][1]["write_done"], 1);
  EXPECT_EQ(j["results"][1]["write_mbps"], 0.0);
  EXPECT_EQ(j["results"][1]["write_lat_us"], 1000000.0);
  EXPECT_EQ(j["results"][3]["read_done"], 1);
  EXPECT_EQ(j["results"][3]["read_mbps"], 0.0);
  EXPECT_EQ(j["state"], 3);
}

TEST(Reports, ErrorReportCarriesOnlyTheStateAndTheText) {
  FakeSession fs(0, 0xFF);
  fs.s().state = KESTRUM_STATE_ERROR;
  fs.s().results[0].done = 1;
  snprintf(fs.s().error, sizeof fs.s().error, "%s",
           "failed to create test file (disk full or access denied)");
  EXPECT_STREQ(kestrum_result(0),
               "{\"state\":5,\"error\":\"failed to create test file (disk full or access "
               "denied)\"}");
  snprintf(fs.s().error, sizeof fs.s().error, "bad \"x\"\\\ty");
  EXPECT_STREQ(kestrum_result(0), "{\"state\":5,\"error\":\"bad \\\"x\\\"\\\\y\"}");
}

std::string escape(const std::string& src, size_t cap) {
  std::string out(cap, '#');
  json_escape(src.c_str(), out.data(), cap);
  const size_t n = strlen(out.c_str());
  EXPECT_LT(n, cap);
  return out.substr(0, n);
}

TEST(JsonEscape, EscapesDropsAndCuts) {
  struct Case { const char* what; std::string src; size_t cap; std::string want; };
  const Case cases[] = {
      {"empty", "", 3, ""},
      {"plain", "abc", 16, "abc"},
      {"quote backslash tab", "a\"b\\c\td", 16, "a\\\"b\\\\cd"},
      {"controls dropped", "\x01x\x1f\ny\r", 16, "xy"},
      {"DEL and valid UTF-8 kept", "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 32,
       "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"invalid bytes replaced", "a\xff\xc3(\x80", 32,
       "a\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd"},
      {"overlong and surrogate replaced", "\xc0\xaf\xed\xa0\x80", 64,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ten letters in 8", "abcdefghij", 8, "abcdef"},
      {"letter and quotes in 8", "a\"\"\"\"\"", 8, "a\\\"\\\"\\\""},
      {"fits a sequence exactly", "abcd\xe2\x82\xac", 8, "abcd\xe2\x82\xac"},
      {"never splits a UTF-8 sequence", "abcde\xe2\x82\xac", 8, "abcde"},
      {"never splits a replacement", "abcde\xff", 8, "abcde"},
      {"smallest capacity", "\"", 3, "\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape(c.src, c.cap), c.want);
  }
}

TEST(JsonEscape, LongestDirectoriesAreNeverCut) {
  const std::string awkward[] = {std::string(959, '"'), std::string(959, '\xff'),
                                 std::string(959, '\\'), std::string(959, 'a')};
  for (const std::string& dir : awkward) {
    FakeSession fs(1, 1, dir.c_str());
    const json j = json::parse(kestrum_result(1));
    const std::string got = j["dir"];
    if (dir[0] == '\xff') {
      EXPECT_EQ(got.size(), 959u * 3);
    } else {
      EXPECT_EQ(got, dir);
    }
  }
}

// Random directory and error texts of every byte value: each report must
// parse as strict (UTF-8) JSON, and a text that is valid UTF-8 without
// control characters must come back unchanged.
TEST(JsonEscape, RandomTextsAlwaysGiveValidReports) {
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> byte(1, 255), len(0, 959), pick(0, 3);
  const std::string alphabet[] = {"a", "\"", "\\", "\xc3\xa9", "\xe2\x82\xac", "/"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = len(rng);
    const bool clean = round % 2 == 0;
    while (static_cast<int>(text.size()) < n) {
      if (clean) {
        text += alphabet[static_cast<size_t>(byte(rng)) % 6];
      } else {
        text += static_cast<char>(byte(rng));
      }
    }
    if (text.size() > 959) text.resize(959);
    if (clean) {
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
        text.pop_back();  // do not leave a cut sequence at the end
      }
      while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    }
    FakeSession fs(0, 1, text.c_str());
    const char* report = kestrum_result(0);
    json j;
    ASSERT_NO_THROW(j = json::parse(report)) << report;
    if (clean) {
      EXPECT_EQ(j["dir"], text);
    }
    fs.s().state = KESTRUM_STATE_ERROR;
    snprintf(fs.s().error, sizeof fs.s().error, "%s", text.c_str());
    ASSERT_NO_THROW(j = json::parse(kestrum_result(0)));
    EXPECT_EQ(j.size(), 2u);
    ASSERT_NO_THROW(j = json::parse(kestrum_progress(0)));
  }
}

}  // namespace
