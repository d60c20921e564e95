/*
 * Checks the JSON texts that kestrum_progress, kestrum_result and kestrum_detail produce, without
 * running a benchmark. A test claims a session slot through FakeSession, writes the state, results
 * and details a run would leave, then calls the report functions in the same thread. It compares
 * the text with an exact string, or parses it and checks keys and values. The slots are global, so
 * a claim lasts only for the life of its FakeSession, and table-driven tests claim the same slot
 * afresh for each row. json_escape is also tested directly, since directory and error texts pass
 * through it.
 */
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "export.h"
#include "report.h"
#include "gtest/gtest.h"
#include "kestrum.h"
#include "nlohmann/json.hpp"
#include "testutil.h"

namespace {

using nlohmann::json;

// A taken slot filled by hand, as the driver would have left it.
struct FakeSession {
  // Indexes g_sessions with no range check, so the id must be a real slot; the tests here use 0 to
  // 3. The defaults describe a run that has been accepted but has not begun: pending, no current
  // test, no result done and every detail idle.
  explicit FakeSession(int32_t id, uint32_t mask = 1, const char* dir = "/data") : id(id) {
    bench_session& s = g_sessions[id];
    g_in_use[id] = 1;
    s.state = KESTRUM_STATE_PENDING;
    s.test_mask = mask;
    // An index of -1 means no test has started, which the progress report shows as an empty
    // current_test.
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
    s.error_errno = 0;
    for (test_detail& d : s.details) {
      d.phase = KS_DETAIL_IDLE;
      // Direct I/O with no worker errors keeps the optional io_reason and worker_errno keys out of
      // the detail report, so a test sees them only if it asks for them.
      d.io_mode = KS_IO_DIRECT;
      d.io_checked = 1;
      d.worker_errors = 0;
      d.worker_errno = 0;
      d.ops = 0;
      d.intervals = 0;
      ks_histogram_reset(&d.histogram);
    }
  }
  // Giving the slot back makes its id a bad id again. This lets the next loop round claim the same
  // slot, and BadIdsGetOneConstantText relies on slots 0 and 3 being free.
  ~FakeSession() { g_in_use[id] = 0; }
  bench_session& s() { return g_sessions[id]; }
  int32_t id;
};

// Four rows cover the eight tests, since each row joins a read and a write of the same pattern.
// MB/s has two decimals, IOPS and latency have one, and a test that was not run still appears with
// zeros.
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

// EXPECT_EQ on two char pointers compares addresses, so this demands one shared constant for every
// bad id, and the session's own buffer for a taken one. Because the text lives in the session,
// other tests copy it into a std::string before they keep it.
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

// Comparing whole strings pins the key order and number formats as well as the values. The
// percentage is already 10.0 because the first tenth belongs to preparation, and outside the
// preparing state that tenth counts as complete.
TEST(Reports, GoldenTextsRightAfterStart) {
  FakeSession fs(0, 1, "/data");
  EXPECT_STREQ(kestrum_progress(0),
               "{\"state\":0,\"current_test\":\"\",\"test_index\":-1,\"tests_total\":1,"
               "\"tests_done\":0,\"live_mbps\":0.0,\"prep_pct\":0.0,\"percent\":10.0}");
  // std::string on one side makes the comparison below one of contents, not addresses.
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
  // Preparation fills the first 10 percent and the selected tests share the other 90. A prep of 55
  // gives 5.5; one test done of three gives 10 + 90/3 = 40.0; one of eight gives 21.25, which
  // prints as 21.2 because the tie rounds to even. State 3 gives 100.0 whatever the counts. With
  // mask 0x81 and done bits 0x7F only bit 0 is both selected and done, so the result is 10 + 90/2
  // = 55.0.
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
    // The closing brace in the searched text proves that percent is the last key and that no
    // further digits follow the expected ones.
    EXPECT_NE(text.find(std::string("\"percent\":") + c.percent + "}"), std::string::npos)
        << text;
  }
}

TEST(Reports, ResultRowsPairReadAndWriteFigures) {
  FakeSession fs(3, 0xFF);
  fs.s().state = KESTRUM_STATE_DONE;
  // Even indexes are reads and odd ones writes, and index / 2 is the row. So r[0] is the read of
  // row 0, r[3] the write of row 1 and r[6] the read of row 3.
  test_result* r = fs.s().results;
  r[0].mbps = 1234.567; r[0].iops = 1177.35; r[0].lat_us = 6789.06; r[0].done = 1;
  r[3].mbps = 0.004;    r[3].iops = 0.05;    r[3].lat_us = 1e6;     r[3].done = 1;
  r[6].done = 1;  // completed without an operation: done, figures zero
  // 1177.35 prints as 1177.3, not 1177.4, because the nearest double lies just below the tie.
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
  // 0.004 MB/s rounds to 0.00 in the text, so a finished test can show a zero figure. Only the
  // done flag tells it from a test that never ran.
  EXPECT_EQ(j["results"][1]["write_mbps"], 0.0);
  EXPECT_EQ(j["results"][1]["write_lat_us"], 1000000.0);
  EXPECT_EQ(j["results"][3]["read_done"], 1);
  EXPECT_EQ(j["results"][3]["read_mbps"], 0.0);
  EXPECT_EQ(j["state"], 3);
}

TEST(Reports, ErrorReportCarriesOnlyTheStateAndTheText) {
  FakeSession fs(0, 0xFF);
  fs.s().state = KESTRUM_STATE_ERROR;
  // A finished result is planted here to prove that the error report leaves the rows out even when
  // there are figures.
  fs.s().results[0].done = 1;
  snprintf(fs.s().error, sizeof fs.s().error, "%s",
           "failed to create test file (disk full or access denied)");
  EXPECT_STREQ(kestrum_result(0),
               "{\"state\":5,\"error\":\"failed to create test file (disk full or access "
               "denied)\"}");
  // The text holds quotes, a backslash and a tab. The quotes and the backslash gain a backslash
  // each, while the tab is dropped without a substitute.
  snprintf(fs.s().error, sizeof fs.s().error, "bad \"x\"\\\ty");
  EXPECT_STREQ(kestrum_result(0), "{\"state\":5,\"error\":\"bad \\\"x\\\"\\\\y\"}");
}

// Runs json_escape on a buffer of exactly cap bytes and returns the text up to the NUL. The '#'
// filling exposes a missing terminator: strlen then runs on to the string's own NUL at cap, and
// the length check fails.
std::string escape(const std::string& src, size_t cap) {
  std::string out(cap, '#');
  json_escape(src.c_str(), out.data(), cap);
  const size_t n = strlen(out.c_str());
  EXPECT_LT(n, cap);
  return out.substr(0, n);
}

TEST(JsonEscape, EscapesDropsAndCuts) {
  struct Case { const char* what; std::string src; size_t cap; std::string want; };
  // Capacities include the NUL. Ten letters in 8 bytes stop at six, since a plain letter too is
  // taken only while a two-byte escape would still fit. "abcd" plus a three-byte sequence needs 4
  // + 3 + 1 = 8 and fits; "abcde" plus the same needs 9, so the whole sequence is left out. Each
  // invalid byte becomes its own U+FFFD, so the five bytes of the overlong and surrogate case give
  // five replacements.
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
  // These are the inputs that grow most. A quote or backslash doubles, giving 1918 bytes, and an
  // invalid byte triples, giving 2877, so the result buffer must hold the tripled directory as
  // well as the rest of the report.
  const std::string awkward[] = {std::string(959, '"'), std::string(959, '\xff'),
                                 std::string(959, '\\'), std::string(959, 'a')};
  for (const std::string& dir : awkward) {
    FakeSession fs(1, 1, dir.c_str());
    const json j = json::parse(kestrum_result(1));
    const std::string got = j["dir"];
    // The 0xff bytes cannot come back as they were: each returns as the three bytes of U+FFFD, so
    // only the length is checked.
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
  // The fixed seed repeats the same texts on each run with the same library, so a failure can be
  // reproduced. Bytes start at 1 because a NUL would end the C string early.
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> byte(1, 255), len(0, 959), pick(0, 3);
  const std::string alphabet[] = {"a", "\"", "\\", "\xc3\xa9", "\xe2\x82\xac", "/"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = len(rng);
    // Even rounds build valid UTF-8 that must survive unchanged. Odd rounds use arbitrary bytes,
    // for which only a parseable report is required.
    const bool clean = round % 2 == 0;
    while (static_cast<int>(text.size()) < n) {
      if (clean) {
        text += alphabet[static_cast<size_t>(byte(rng)) % 6];
      } else {
        text += static_cast<char>(byte(rng));
      }
    }
    // The last piece may overshoot: with 958 bytes present, a three-byte character makes 961, and
    // the cut to 959 leaves a lone lead byte.
    if (text.size() > 959) text.resize(959);
    if (clean) {
      // Drops trailing continuation bytes first and then the lead byte before them. A complete
      // last character goes too, which does no harm because the report is compared with the
      // trimmed text.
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
    // The same text now goes through the error path. The parsed object must have exactly two keys,
    // the state and the error.
    fs.s().state = KESTRUM_STATE_ERROR;
    snprintf(fs.s().error, sizeof fs.s().error, "%s", text.c_str());
    ASSERT_NO_THROW(j = json::parse(kestrum_result(0)));
    EXPECT_EQ(j.size(), 2u);
    // The progress report must stay valid too while the session holds this error text.
    ASSERT_NO_THROW(j = json::parse(kestrum_progress(0)));
  }
}

// --- The detail report ----------------------------------------------------

using ordered = nlohmann::ordered_json;

// Key order can be checked only on ordered_json, which keeps the order of the text; the plain json
// type sorts its keys.
std::vector<std::string> keys_of(const ordered& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The keys of a test object in the order of the report, with the two that
// appear only when they apply.
std::vector<std::string> test_keys(bool buffered, bool worker_errno) {
  // The list leaves out the quota counters, which the report adds at the end of the object when
  // throttle_known is set. It therefore matches only tests where that flag is zero.
  std::vector<std::string> k = {"test", "done", "io"};
  if (buffered) k.push_back("io_reason");
  for (const char* key : {"io_checked", "ops", "mbps", "iops", "mean_lat_us", "lat_us",
                          "interval_ms", "mbps_over_time",
                          "interval_lengths_ms", "worker_errors"}) {
    k.push_back(key);
  }
  if (worker_errno) k.push_back("worker_errno");
  for (const char* key : {"histogram_ns", "buffer", "cpus", "shared_device", "paused_intervals",
                          "bytes_read", "bytes_written", "effective_cpus"}) {
    k.push_back(key);
  }
  return k;
}

// Puts detail i of the session in `phase` with one interval and one
// transfer of 1000 ns.
void start_detail(bench_session& s, int i, int32_t phase) {
  // Recording adds to the histogram, so the expected [[1000,1]] holds only when this is called
  // once on a detail that FakeSession has just reset.
  test_detail& d = s.details[i];
  d.ops = 1;
  d.interval_mbps[0] = 4.1;
  d.interval_ms[0] = 250.2;
  d.intervals = 1;
  ks_histogram_record(&d.histogram, 1000);
  d.phase = phase;
}

TEST(Detail, BadIdGetsTheConstantText) {
  // Compares addresses again, so the detail report must return the very constant that the progress
  // report uses. Id 2 is in range but not taken.
  for (int32_t id : {-1, 4, 2, INT32_MIN}) EXPECT_EQ(kestrum_detail(id), kestrum_progress(-1));
  EXPECT_STREQ(kestrum_detail(-1), "{\"error\":\"bad id\"}");
}

// Every state gives one JSON object with the schema, the state, the errno
// of a failed run, and the selected tests that have started, in run order.
TEST(Detail, EveryStateListsTheStartedTestsInRunOrder) {
  struct Case {
    const char* what;
    int32_t state;
    uint32_t mask;
    const char* phases;  // per plan row: '.' idle, 'R' running, 'F' final
    int32_t error_errno;
    std::vector<std::string> want_tests;
    const char* want_errno;  // null: no errno keys
    const char* want_errno_text;
  };
  const Case kCases[] = {
      {"pending", 0, 0xFF, "........", 0, {}, nullptr, nullptr},
      {"preparing", 1, 0xFF, "........", 0, {}, nullptr, nullptr},
      {"running the third of four", 2, 0x0F, "FFR.....", 0,
       {"SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write", "SEQ1M Q1T1 Read"}, nullptr, nullptr},
      {"done, first and last", 3, 0x81, "F......F", 0, {"SEQ1M Q8T1 Read", "RND4K Q1T1 Write"},
       nullptr, nullptr},
      {"cancelled in the second", 4, 0x30, "....FF..", 0,
       {"RND4K Q32T1 Read", "RND4K Q32T1 Write"}, nullptr, nullptr},
      {"failed with an errno", 5, 0x03, "FF......", ENOSPC,
       {"SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write"}, "ENOSPC", "No space left on device"},
      {"failed in the fill", 5, 0xFF, "........", ENOENT, {}, "ENOENT",
       "No such file or directory"},
      {"failed without an errno", 5, 0x01, "F.......", 0, {"SEQ1M Q8T1 Read"}, nullptr,
       nullptr},
      {"an errno outside state 5 is not shown", 4, 0x01, "F.......", EIO,
       {"SEQ1M Q8T1 Read"}, nullptr, nullptr},
      {"an unselected row is not listed", 3, 0x02, "FF......", 0, {"SEQ1M Q8T1 Write"},
       nullptr, nullptr},
  };
  // The mask and the phase decide together which tests are listed. With mask 0x02 and phases
  // "FF......", both details are final but only the write at bit 1 is selected, so one label is
  // expected.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSession fs(1, c.mask);
    fs.s().state = c.state;
    fs.s().error_errno = c.error_errno;
    for (int i = 0; i < KS_TESTS; ++i) {
      if (c.phases[i] != '.') start_detail(fs.s(), i, c.phases[i] == 'F' ? KS_DETAIL_FINAL
                                                                           : KS_DETAIL_RUNNING);
      // The done flag comes from the results, separately from the phase of the detail, so both are
      // set to agree here.
      fs.s().results[i].done = c.phases[i] == 'F' ? 1 : 0;
    }
    ordered j;
    ASSERT_NO_THROW(j = ordered::parse(kestrum_detail(1))) << kestrum_detail(1);
    // The exact key list also proves absence: errno and errno_text must be missing unless the
    // state is 5 and an errno was stored, and when present they stand between state and tests.
    std::vector<std::string> want_keys = {"schema", "state"};
    if (c.want_errno != nullptr) {
      want_keys.push_back("errno");
      want_keys.push_back("errno_text");
    }
    want_keys.push_back("tests");
    EXPECT_EQ(keys_of(j), want_keys);
    EXPECT_EQ(j["schema"], KESTRUM_DETAIL_SCHEMA);
    EXPECT_EQ(j["state"], c.state);
    if (c.want_errno != nullptr) {
      EXPECT_EQ(j["errno"], c.want_errno);
      EXPECT_EQ(j["errno_text"], c.want_errno_text);
    }
    std::vector<std::string> labels;
    for (const ordered& t : j["tests"]) {
      labels.push_back(t["test"]);
      EXPECT_EQ(keys_of(t), test_keys(false, false));
      // In this table a test is done exactly when its phase is final, so the flag can choose the
      // expected latencies. The single 1000 ns transfer then reads as 1.0, because lat_us is in
      // microseconds.
      const bool final = t["done"] == 1;
      EXPECT_EQ(t["ops"], 1);
      EXPECT_EQ(t["mbps_over_time"], ordered::parse("[4.1]"));
      EXPECT_EQ(t["interval_lengths_ms"], ordered::parse("[250.2]"));
      // The running test has no latencies or histogram until its end.
      EXPECT_EQ(t["lat_us"]["p50"], final ? 1.0 : 0.0);
      EXPECT_EQ(t["histogram_ns"], final ? ordered::parse("[[1000,1]]") : ordered::array());
    }
    // Comparing the whole vector checks the order and the count of the tests as well as their
    // names.
    EXPECT_EQ(labels, c.want_tests);
  }
}

// Whether the transfer buffers sat on huge pages, running and final alike.
TEST(Detail, BufferSaysHugeOrPages) {
  for (int32_t phase : {KS_DETAIL_RUNNING, KS_DETAIL_FINAL}) {
    for (int32_t huge : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "phase " << phase << " huge " << huge);
      FakeSession fs(3, 0x04);
      fs.s().state = KESTRUM_STATE_RUNNING;
      fs.s().details[2].huge_buffers = huge;
      fs.s().details[2].phase = phase;
      const ordered j = ordered::parse(kestrum_detail(3));
      // On a const value operator[] needs the element to exist, so the count is asserted before
      // element 0 is read.
      ASSERT_EQ(j["tests"].size(), 1u);
      EXPECT_EQ(j["tests"][0]["buffer"], huge != 0 ? "huge" : "pages");
    }
  }
}

// One test's object: the I/O mode and why, the failures, the percentiles
// from the histogram and the series, each figure in its format.
TEST(Detail, TestObjectCarriesModeFailuresPercentilesAndSeries) {
  struct Case {
    const char* what;
    int32_t io_mode;
    int32_t io_checked;
    int32_t phase;
    int32_t worker_errors;
    int32_t worker_errno;
    const char* want_io;
    const char* want_reason;  // null: no io_reason
    int32_t want_errors;
    const char* want_worker_errno;  // null: no worker_errno
  };
  // Each row with a buffered mode has its own reason, and an unconfirmed direct mode stays
  // "direct" with io_checked false. A worker failure whose errno is 0 is reported as EIO. Failures
  // of a running test are held back: two stored errors still give 0 and no worker_errno.
  const Case kCases[] = {
      {"direct, confirmed", KS_IO_DIRECT, 1, KS_DETAIL_FINAL, 0, 0, "direct", nullptr, 0,
       nullptr},
      {"direct, unconfirmed", KS_IO_DIRECT, 0, KS_DETAIL_FINAL, 0, 0, "direct", nullptr, 0,
       nullptr},
      {"direct open refused", KS_IO_REFUSED, 1, KS_DETAIL_FINAL, 0, 0, "buffered", "EINVAL", 0,
       nullptr},
      {"page cache", KS_IO_PAGE_CACHE, 1, KS_DETAIL_FINAL, 0, 0, "buffered", "page cache", 0,
       nullptr},
      {"block below the direct-I/O alignment", KS_IO_UNALIGNED, 1, KS_DETAIL_FINAL, 0, 0,
       "buffered", "alignment", 0, nullptr},
      {"three workers failed", KS_IO_DIRECT, 1, KS_DETAIL_FINAL, 3, ENOSPC, "direct", nullptr,
       3, "ENOSPC"},
      {"a short transfer is EIO", KS_IO_DIRECT, 1, KS_DETAIL_FINAL, 1, 0, "direct", nullptr, 1,
       "EIO"},
      {"failures count only once final", KS_IO_DIRECT, 1, KS_DETAIL_RUNNING, 2, EIO, "direct",
       nullptr, 0, nullptr},
  };
  // Exact values (below 128 ns) whose ranks put each percentile in a bucket
  // of its own: p50 10 ns, p90 20, p99 30, p99.9 40, p99.99 50; max 60.
  const uint64_t kValues[][2] = {{10, 5000}, {20, 4000}, {30, 900}, {40, 90}, {50, 9}, {60, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Mask 0x40 selects only bit 6, so details[6] becomes the sole entry of the tests array,
    // labelled "RND4K Q1T1 Read".
    FakeSession fs(2, 0x40);
    fs.s().state = KESTRUM_STATE_RUNNING;
    test_detail& d = fs.s().details[6];
    d.io_mode = c.io_mode;
    d.io_checked = c.io_checked;
    d.worker_errors = c.worker_errors;
    d.worker_errno = c.worker_errno;
    // The running totals are 5000, 9000, 9900, 9990, 9999 and 10000, exactly the ranks that the
    // percentiles of 10000 transfers ask for. A rank one too high would land in the next bucket
    // and change the printed figure.
    for (const auto& v : kValues) {
      for (uint64_t n = 0; n < v[1]; ++n) ks_histogram_record(&d.histogram, v[0]);
    }
    d.ops = 10000;
    // Covers the limits of the series format: 0.05 prints as 0.1, a negative and a NaN print as
    // 0.0, and 1e13 is cut to 999999999999.9. JSON has no NaN, so printing one as it stands would
    // make the report unparseable.
    const double mbps[] = {812.34, 0.05, -3.0, 1e13, std::nan("")};
    // 251.25 is exact in binary, so it is a true tie and rounds to the even digit, 251.2.
    const double lengths[] = {250.06, 250.0, 251.25, 1e300, 250.0};
    for (int k = 0; k < 5; ++k) {
      d.interval_mbps[k] = mbps[k];
      d.interval_ms[k] = lengths[k];
    }
    d.intervals = 5;
    d.phase = c.phase;
    const std::string text = kestrum_detail(2);
    ordered j;
    ASSERT_NO_THROW(j = ordered::parse(text)) << text;
    ASSERT_EQ(j["tests"].size(), 1u);
    const ordered& t = j["tests"][0];
    EXPECT_EQ(keys_of(t), test_keys(c.want_reason != nullptr, c.want_worker_errno != nullptr));
    EXPECT_EQ(t["test"], "RND4K Q1T1 Read");
    // The detail may be final while its result is not marked done, and the report then still says
    // 0: done follows results[6], which this test never sets.
    EXPECT_EQ(t["done"], 0);
    EXPECT_EQ(t["io"], c.want_io);
    if (c.want_reason != nullptr) {
      EXPECT_EQ(t["io_reason"], c.want_reason);
    }
    EXPECT_EQ(t["io_checked"], c.io_checked != 0);
    EXPECT_EQ(t["ops"], 10000);
    EXPECT_EQ(t["interval_ms"], 250);
    EXPECT_EQ(t["worker_errors"], c.want_errors);
    if (c.want_worker_errno != nullptr) {
      EXPECT_EQ(t["worker_errno"], c.want_worker_errno);
    }
    // Figures of the series in "%.1f", negatives and NaN as 0, the absurd
    // cut below 10^12.
    EXPECT_NE(text.find("\"mbps_over_time\":[812.3,0.1,0.0,999999999999.9,0.0],"
                        "\"interval_lengths_ms\":[250.1,250.0,251.2,999999999999.9,250.0]"),
              std::string::npos)
        << text;
    // Nanoseconds are printed as microseconds with two decimals, so 10 ns is 0.01. A running test
    // gives zeros and an empty histogram although the same values are already recorded.
    if (c.phase == KS_DETAIL_FINAL) {
      EXPECT_NE(text.find("\"lat_us\":{\"min\":0.01,\"p50\":0.01,\"p90\":0.02,\"p99\":0.03,"
                          "\"p99_9\":0.04,\"p99_99\":0.05,\"max\":0.06}"),
                std::string::npos)
          << text;
      EXPECT_EQ(t["histogram_ns"],
                ordered::parse("[[10,5000],[20,4000],[30,900],[40,90],[50,9],[60,1]]"));
    } else {
      EXPECT_NE(text.find("\"lat_us\":{\"min\":0.00,\"p50\":0.00,\"p90\":0.00,\"p99\":0.00,"
                          "\"p99_9\":0.00,\"p99_99\":0.00,\"max\":0.00}"),
                std::string::npos)
          << text;
      EXPECT_EQ(t["histogram_ns"], ordered::array());
    }
  }
}

// What the host did to a test's figures: the CPUs its workers had, another
// session on its device, and the intervals far longer than a pass, counted
// in the running test's series too.
TEST(Detail, SaysWhatTheHostDidToTheFigures) {
  struct Case {
    const char* what;
    int32_t phase;
    int32_t cpus;
    int32_t shared;
    std::vector<double> lengths;
    int want_paused;
  };
  // An interval counts as paused only when it is longer than 1000 ms: of 999.9, 1000.0 and 1000.1
  // just the last one counts. A cpus value of 0 stands for an unknown affinity and is passed
  // through as it is.
  const Case kCases[] = {
      {"undisturbed", KS_DETAIL_FINAL, 15, 0, {250.1, 250.0, 250.3}, 0},
      {"pinned to one CPU", KS_DETAIL_FINAL, 1, 0, {250.1}, 0},
      {"affinity unknown", KS_DETAIL_FINAL, 0, 0, {250.1}, 0},
      {"another session on the device", KS_DETAIL_FINAL, 15, 1, {250.1}, 0},
      {"stopped for 2 s", KS_DETAIL_FINAL, 15, 0, {250.1, 2250.4, 250.0}, 1},
      {"1000 ms exactly is not a pause", KS_DETAIL_FINAL, 15, 0, {999.9, 1000.0, 1000.1}, 1},
      {"while the test runs", KS_DETAIL_RUNNING, 4, 1, {1500.0, 250.0}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSession fs(2, 0x10);
    fs.s().state = KESTRUM_STATE_RUNNING;
    test_detail& d = fs.s().details[4];
    for (size_t k = 0; k < c.lengths.size(); ++k) {
      d.interval_mbps[k] = 100.0;
      d.interval_ms[k] = c.lengths[k];
    }
    // The report reads only as many entries as this count says, so it must match the number filled
    // above.
    d.intervals = static_cast<int32_t>(c.lengths.size());
    d.cpus = c.cpus;
    d.shared_device = c.shared;
    d.phase = c.phase;
    ordered j;
    ASSERT_NO_THROW(j = ordered::parse(kestrum_detail(2))) << kestrum_detail(2);
    const ordered& t = j["tests"][0];
    EXPECT_EQ(keys_of(t), test_keys(false, false));
    EXPECT_EQ(t["cpus"], c.cpus);
    EXPECT_EQ(t["shared_device"], c.shared != 0);
    EXPECT_EQ(t["paused_intervals"], c.want_paused);
  }
}

// The largest report: eight tests, each with every bucket of its histogram
// nonzero at the widest count, a full series of the widest figures, the
// widest ops, latencies, mode and errno; the run failed with an errno.
TEST(Detail, LargestReportFitsItsBufferAndParses) {
  // Every part of the report is pushed to a wide form at once, because the buffer has to hold the
  // sum of them. A new field in the detail report should get its widest value here too, or this
  // test no longer measures the worst case.
  FakeSession fs(3, KESTRUM_ALL_TESTS);
  fs.s().state = KESTRUM_STATE_ERROR;
  fs.s().error_errno = ENOTRECOVERABLE;
  for (int i = 0; i < KS_TESTS; ++i) {
    test_detail& d = fs.s().details[i];
    d.io_mode = KS_IO_PAGE_CACHE;
    d.io_checked = 0;
    d.worker_errors = 64;
    d.worker_errno = ENOTRECOVERABLE;
    d.ops = UINT64_MAX;
    // Subtracting b keeps each count at 20 digits but makes it different from its neighbours, so
    // the check on the last bucket below also proves that the buckets are in order.
    for (int b = 0; b < KS_HIST_BUCKETS; ++b) d.histogram.counts[b] = UINT64_MAX - b;
    d.histogram.count = UINT64_MAX;
    d.histogram.min_ns = UINT64_MAX - 1;
    d.histogram.max_ns = UINT64_MAX;
    for (int k = 0; k < KS_MAX_INTERVALS; ++k) {
      d.interval_mbps[k] = 999999999999.9;
      d.interval_ms[k] = 999999999999.9;
    }
    d.intervals = KS_MAX_INTERVALS;
    // The minimum is the widest 32-bit value in decimal, 11 characters with its sign.
    d.cpus = INT32_MIN;
    d.shared_device = 1;
    d.effective_cpus = 1e300;
    d.quota_periods = UINT64_MAX;
    d.throttled_periods = UINT64_MAX;
    d.throttled_us = UINT64_MAX;
    d.throttle_known = 1;
    d.phase = KS_DETAIL_FINAL;
    fs.s().results[i].mbps = 1e300;
    fs.s().results[i].iops = 1e300;
    fs.s().results[i].lat_us = 1e300;
    fs.s().results[i].done = 1;
  }
  const char* text = kestrum_detail(3);
  const size_t len = strlen(text);
  // Strictly less, because the terminating NUL needs a byte of the capacity as well.
  EXPECT_LT(len, KS_DETAIL_JSON_CAP);
  printf("largest detail report: %zu of %zu bytes\n", len, KS_DETAIL_JSON_CAP);
  json j;
  ASSERT_NO_THROW(j = json::parse(text)) << std::string(text, 200);
  EXPECT_EQ(j["errno"], "ENOTRECOVERABLE");
  ASSERT_EQ(j["tests"].size(), 8u);
  for (const json& t : j["tests"]) {
    EXPECT_EQ(t["histogram_ns"].size(), static_cast<size_t>(KS_HIST_BUCKETS));
    // The last bucket is listed under KS_HIST_LIMIT, and its count is the one written for b =
    // KS_HIST_BUCKETS - 1.
    EXPECT_EQ(t["histogram_ns"].back()[0], KS_HIST_LIMIT);
    EXPECT_EQ(t["histogram_ns"].back()[1].get<uint64_t>(), UINT64_MAX - (KS_HIST_BUCKETS - 1));
    EXPECT_EQ(t["mbps_over_time"].size(), static_cast<size_t>(KS_MAX_INTERVALS));
    EXPECT_EQ(t["interval_lengths_ms"].size(), static_cast<size_t>(KS_MAX_INTERVALS));
    // Read back as uint64_t because a double cannot hold this value exactly, and a rounded figure
    // could hide a lost digit.
    EXPECT_EQ(t["ops"].get<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(t["worker_errno"], "ENOTRECOVERABLE");
    // Each interval length was set far above 1000 ms, so the whole series counts as paused.
    EXPECT_EQ(t["paused_intervals"], KS_MAX_INTERVALS);
    EXPECT_EQ(t["throttled_periods"].get<uint64_t>(), UINT64_MAX);
  }
}

// What a CPU quota left a test: the effective CPUs in every phase, the
// throttling once the caller has published it, in the report's formats.
TEST(Detail, EffectiveCpusAndTheQuotasThrottling) {
  struct Case {
    const char* what;
    double effective;
    int32_t known;
    const char* want;  // the test object's tail
  };
  // throttle_known alone decides whether the three counters appear; the number of effective CPUs
  // plays no part. 24973712 microseconds are printed as 24973.7 ms.
  const Case kCases[] = {
      {"a quota of 0.1 CPU that held the test back", 0.1, 1,
       "\"effective_cpus\":0.10,\"quota_periods\":37,\"throttled_periods\":20,"
       "\"throttled_ms\":24973.7}"},
      {"the counters not (yet) known", 0.1, 0, "\"effective_cpus\":0.10}"},
      {"no quota: the affinity's CPUs", 15.0, 1,
       "\"effective_cpus\":15.00,\"quota_periods\":37,\"throttled_periods\":20,"
       "\"throttled_ms\":24973.7}"},
      {"neither known", 0.0, 0, "\"effective_cpus\":0.00}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeSession fs(2, 0x10);
    fs.s().state = KESTRUM_STATE_DONE;
    test_detail& d = fs.s().details[4];
    d.effective_cpus = c.effective;
    d.quota_periods = 37;
    d.throttled_periods = 20;
    d.throttled_us = 24973712;
    d.throttle_known = c.known;
    d.phase = KS_DETAIL_FINAL;
    const std::string text = kestrum_detail(2);
    // Starting at bytes_written and ending with the closing brace fixes both ends of the tail, so
    // an extra key between or after the expected ones makes the search fail.
    EXPECT_NE(text.find(std::string("\"bytes_written\":0,") + c.want), std::string::npos)
        << text;
  }
}

// A run that failed in its third test: the result report holds only the
// error, the detail report the figures of the two measured tests in the
// result report's formats, and zeros for the failed one.
TEST(Detail, FailedRunKeepsTheFiguresOfItsMeasuredTests) {
  FakeSession fs(1, 0x7);
  fs.s().state = KESTRUM_STATE_ERROR;
  fs.s().error_errno = EINVAL;
  snprintf(fs.s().error, sizeof fs.s().error, "I/O error during SEQ1M Q1T1 Read");
  const double kFigures[2][3] = {{2345.678, 2237.1, 3571.44}, {1987.654, 1895.5, 4218.06}};
  for (int i = 0; i < 3; ++i) {
    fs.s().details[i].phase = KS_DETAIL_FINAL;
    // The third test keeps a final detail but gets no result, as if it had ended by failing. It
    // must still be listed, with done 0 and zero figures.
    if (i == 2) continue;
    fs.s().results[i].mbps = kFigures[i][0];
    fs.s().results[i].iops = kFigures[i][1];
    fs.s().results[i].lat_us = kFigures[i][2];
    fs.s().results[i].done = 1;
  }
  EXPECT_STREQ(kestrum_result(1),
               "{\"state\":5,\"error\":\"I/O error during SEQ1M Q1T1 Read\"}");
  const std::string text = kestrum_detail(1);
  // The figures are searched for as text because parsing would hide the formats: 2345.678 must
  // print as 2345.68 and a latency of 3571.44 as 3571.4.
  EXPECT_NE(text.find("\"test\":\"SEQ1M Q8T1 Read\",\"done\":1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"mbps\":2345.68,\"iops\":2237.1,\"mean_lat_us\":3571.4,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"mbps\":1987.65,\"iops\":1895.5,\"mean_lat_us\":4218.1,"),
            std::string::npos)
      << text;
  json j;
  ASSERT_NO_THROW(j = json::parse(text)) << text;
  ASSERT_EQ(j["tests"].size(), 3u);
  EXPECT_EQ(j["tests"][2]["done"], 0);
  EXPECT_EQ(j["tests"][2]["mbps"], 0.0);
  EXPECT_EQ(j["tests"][2]["mean_lat_us"], 0.0);
}

// LeakSanitizer's switches, present only in a build that has it.
extern "C" void __lsan_disable() __attribute__((weak));
// A weak symbol that no library defines has a null address, so each switch must be tested before
// it is called.
extern "C" void __lsan_enable() __attribute__((weak));

// A host whose thread uses a locale with a decimal comma (a GUI toolkit
// sets one) still gets full stops: the locale is built with localedef, as
// a user's system would have it.
TEST(Detail, NumbersHaveAFullStopInADecimalCommaLocale) {
  kt::TempDir locales("/tmp");
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + locales.path +
                          "/de_DE.UTF-8 >/dev/null 2>&1";
  // Building the locale needs a tool and source data that a machine may lack, so failure skips the
  // test instead of failing it.
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8";
  setenv("LOCPATH", locales.path.c_str(), 1);
  // glibc keeps the locale path it was given for the life of the process,
  // which LeakSanitizer (when present) would report as a leak.
  if (__lsan_disable != nullptr) __lsan_disable();
  // LOCPATH must already be set here, since glibc looks it up while loading the locale. It is
  // removed straight afterwards so that later lookups use the system's path again.
  const locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (__lsan_enable != nullptr) __lsan_enable();
  unsetenv("LOCPATH");
  ASSERT_NE(de, static_cast<locale_t>(nullptr));
  // uselocale changes the calling thread only. Until the old locale is back, only EXPECT checks
  // may be used, because an ASSERT would return early and leave the thread with the comma locale.
  const locale_t before = uselocale(de);
  char probe[16];
  // Proves that plain printf formatting really gives a comma now. Without this check the test
  // could pass without testing anything.
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5") << "the fixture's locale has a decimal comma";

  FakeSession fs(0, 0x01);
  fs.s().state = KESTRUM_STATE_DONE;
  start_detail(fs.s(), 0, KS_DETAIL_FINAL);
  const std::string text = kestrum_detail(0);
  // A null argument only asks for the current locale and changes nothing. The report code has to
  // switch locales for its own formatting and must put back the one it found.
  EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), de) << "the host's locale is restored";
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");
  // The thread must stop using the locale before it is freed.
  uselocale(before);
  freelocale(de);
  EXPECT_NE(text.find("\"mbps_over_time\":[4.1],\"interval_lengths_ms\":[250.2]"),
            std::string::npos)
      << text;
  // The single transfer of 1000 ns is 1.00 microsecond, so this checks the latency format for a
  // full stop as well as the series above.
  EXPECT_NE(text.find("\"min\":1.00,"), std::string::npos) << text;
  EXPECT_TRUE(json::accept(text));
}

}  // namespace
