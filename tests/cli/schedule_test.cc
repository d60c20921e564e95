// The aggregate of hosts that ran one schedule, over synthetic series with
// absolute times, and the clock warning against the slot.
#include "model/schedule.h"

#include <sys/timex.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run/clock.h"

namespace kcli {
namespace {

// Times are in nanoseconds, so a span in milliseconds is multiplied by this: 250 * kMs is one
// interval of a series.
constexpr int64_t kMs = 1000000;
// Starts are given as offsets from this one instant, so the series of several hosts can be laid
// over each other by absolute time. At 1.7e18 it needs 64 bits and stays below the signed limit of
// about 9.22e18.
constexpr int64_t kT0 = 1'700'000'000'000 * kMs;  // some wall-clock instant
// Positions in ScheduleHost::tests, and the argument block_bytes() takes.
constexpr int kSeq = 0;                           // SEQ1M Q8T1 Read
constexpr int kRnd = 4;                           // RND4K Q32T1 Read

// A host that ran test `test` from kT0 + start_ms with one 250 ms interval
// per figure of `rates` (MB/s); its whole-test figures are the mean.
ScheduleHost ran(const std::string& name, int test, int64_t start_ms,
                 const std::vector<double>& rates) {
  ScheduleHost h;
  h.name = name;
  // Gives every test a row at its own index. The rows not filled in below keep their default
  // outcome.
  h.tests.resize(kTestCount);
  HostTest& t = h.tests[test];
  t.outcome = HostTestOutcome::kRan;
  t.block = block_bytes(test);
  t.start_ns = kT0 + start_ms * kMs;
  // A point carries the end of its interval, so `at` moves on before the push: the first point
  // ends at start + 250 ms, and an interval begins at its end less its length.
  int64_t at = t.start_ns;
  double sum = 0;
  for (double r : rates) {
    at += 250 * kMs;
    t.series.push_back({at, 250.0, r});
    sum += r;
  }
  // The test ends with its last interval. Without rates the end equals the start, and the next
  // line gives 0 instead of dividing by zero.
  t.end_ns = at;
  t.mbps = rates.empty() ? 0 : sum / static_cast<double>(rates.size());
  // MB/s count decimal megabytes while the block is in bytes: 100 MB/s in 1 MiB blocks is 100e6 /
  // 1048576, about 95.4 IOPS.
  t.iops = t.mbps * 1e6 / block_bytes(test);
  return h;
}

// A host with a row for the test but no times or series set. The reason comes back in the
// aggregate behind the host's name, as in "d: No space left on device".
ScheduleHost missed(const std::string& name, int test, HostTestOutcome outcome,
                    const std::string& reason) {
  ScheduleHost h;
  h.name = name;
  h.tests.resize(kTestCount);
  h.tests[test].outcome = outcome;
  h.tests[test].reason = reason;
  return h;
}

// The window runs from the latest start to the earliest end of the hosts. A host's rate in it is
// the mean of its intervals, weighted by the time each spends inside; mbps adds up these rates,
// and a share is one rate over that total.
TEST(Aggregate, OverTheStonewallWindow) {
  struct Case {
    const char* what;
    int test;
    std::vector<ScheduleHost> hosts;
    // sum_mbps adds whole-test means and so can differ from mbps. In the late start both hosts
    // average 150 over their own runs, 300 together, but each holds 100 in the 500 ms they share,
    // which makes 200.
    double window_ms, mbps, sum_mbps;
    std::vector<double> shares;
    // The lowest and the highest host rate over the median one. Rates of 50, 100 and 250 have the
    // median 100, hence 0.5 and 2.5; with two hosts the median is the midpoint, 110 for 120 and
    // 100.
    double spread_min, spread_max;
  };
  // The cut interval, traced: a runs from 0 to 1000 ms and b from 125 to 1125 ms, so the window is
  // 125 to 1000, or 875 ms. In it a reaches (125 * 240 + 750 * 100) / 875 = 120 MB/s and b 100,
  // together 220. Their whole-test means are 135 and 100, hence 235.
  const Case kCases[] = {
      {"three hosts in step share alike",
       kSeq,
       {ran("a", kSeq, 0, {100, 100, 100, 100}), ran("b", kSeq, 0, {100, 100, 100, 100}),
        ran("c", kSeq, 0, {100, 100, 100, 100})},
       1000, 300, 300, {1.0 / 3, 1.0 / 3, 1.0 / 3}, 1, 1},
      // a runs alone for its first 500 ms at twice the rate it keeps once b
      // joins; only the time both ran counts, while the sum of whole-test
      // figures adds a's solo burst.
      {"a late start narrows the window to the overlap",
       kSeq,
       {ran("a", kSeq, 0, {200, 200, 100, 100}), ran("b", kSeq, 500, {100, 100, 200, 200})},
       500, 200, 300, {0.5, 0.5}, 1, 1},
      // b starts 125 ms in: half of a's first interval is outside the window.
      {"an interval cut by the window counts for its part inside",
       kSeq,
       {ran("a", kSeq, 0, {240, 100, 100, 100}), ran("b", kSeq, 125, {100, 100, 100, 100})},
       875, 220, 235, {120.0 / 220, 100.0 / 220}, 100.0 / 110, 120.0 / 110},
      {"unequal hosts: shares and the spread over the median",
       kSeq,
       {ran("a", kSeq, 0, {50, 50}), ran("b", kSeq, 0, {100, 100}), ran("c", kSeq, 0, {250, 250})},
       500, 400, 400, {0.125, 0.25, 0.625}, 0.5, 2.5},
      {"one host alone is its own window",
       kRnd,
       {ran("a", kRnd, 0, {40, 40, 40})},
       750, 40, 40, {1.0}, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const TestAggregate a = aggregate_test(c.test, c.hosts);
    // Fatal, as the figures below mean something only when there is a window; the message then
    // shows the stated reason.
    ASSERT_TRUE(a.has_window) << a.no_window;
    EXPECT_NEAR(a.window_ms, c.window_ms, 1e-6);
    EXPECT_NEAR(a.mbps, c.mbps, 1e-6);
    // IOPS must follow from the rate in the window, not from the hosts' whole-test iops: 220 MB/s
    // in 1 MiB blocks is about 209.8.
    EXPECT_NEAR(a.iops, c.mbps * 1e6 / block_bytes(c.test), 1e-3);
    EXPECT_NEAR(a.sum_mbps, c.sum_mbps, 1e-6);
    // Fatal on a mismatch, because the loop indexes a.hosts by position. Hosts come back in the
    // order they were passed.
    ASSERT_EQ(a.hosts.size(), c.shares.size());
    for (size_t i = 0; i < c.shares.size(); ++i) {
      EXPECT_EQ(a.hosts[i].name, c.hosts[i].name);
      EXPECT_NEAR(a.hosts[i].share, c.shares[i], 1e-9) << a.hosts[i].name;
    }
    EXPECT_NEAR(a.spread_min, c.spread_min, 1e-9);
    EXPECT_NEAR(a.spread_max, c.spread_max, 1e-9);
    EXPECT_TRUE(a.late.empty());
    EXPECT_TRUE(a.failed.empty());
  }
}

// Only a and c shape the window and the total, so each holds 100 of 200 MB/s. The other two must
// not shorten the window or dilute the shares, yet they still have to be named.
TEST(Aggregate, LateAndFailedHostsStayOutOfTheWindow) {
  const std::vector<ScheduleHost> hosts = {
      ran("a", kSeq, 0, {100, 100}),
      missed("b", kSeq, HostTestOutcome::kLate, "the fill ended 2.0 s after the slot began"),
      ran("c", kSeq, 0, {100, 100}),
      missed("d", kSeq, HostTestOutcome::kFailed, "No space left on device"),
  };
  const TestAggregate a = aggregate_test(kSeq, hosts);
  ASSERT_TRUE(a.has_window);
  EXPECT_NEAR(a.mbps, 200, 1e-6);
  ASSERT_EQ(a.hosts.size(), 2u);
  EXPECT_NEAR(a.hosts[0].share, 0.5, 1e-9);
  EXPECT_EQ(a.late, std::vector<std::string>{"b: the fill ended 2.0 s after the slot began"});
  EXPECT_EQ(a.failed, std::vector<std::string>{"d: No space left on device"});
}

// Without an overlap the aggregate carries a reason and a zero rate. The first case is the
// boundary: a ends at 500 ms, exactly where b starts, and a window of no length does not count.
TEST(Aggregate, NoWindowSaysWhy) {
  struct Case {
    const char* what;
    std::vector<ScheduleHost> hosts;
    const char* why;
  };
  const Case kCases[] = {
      {"runs one after the other",
       {ran("a", kSeq, 0, {100, 100}), ran("b", kSeq, 500, {100, 100})},
       "the hosts never ran the test at the same time"},
      {"every host late",
       {missed("a", kSeq, HostTestOutcome::kLate, "late"),
        missed("b", kSeq, HostTestOutcome::kLate, "late")},
       "no host ran the test"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const TestAggregate a = aggregate_test(kSeq, c.hosts);
    EXPECT_FALSE(a.has_window);
    EXPECT_EQ(a.no_window, c.why);
    EXPECT_EQ(a.mbps, 0);
    // Empty even in the first case, where both hosts did run the test, so this list cannot tell
    // who ran when has_window is false.
    EXPECT_TRUE(a.hosts.empty());
  }
}

// Entries come in the order of the test index, here 0, 4 and 7, and tests that no host ran or was
// late for get none.
TEST(Aggregate, ScheduleListsTheTestsSomeHostTookPartIn) {
  ScheduleHost a = ran("a", kSeq, 0, {100});
  // ran() fills one row per call, so the second test's row is copied over from another host built
  // the same way.
  a.tests[kRnd] = ran("a", kRnd, 1000, {4}).tests[kRnd];
  const ScheduleHost b = missed("b", 7, HostTestOutcome::kLate, "late");
  // The tests vector is empty here, not filled with default rows, so its size has to be checked
  // before a test's index is used on it.
  const ScheduleHost c{"c", {}};  // a document without rows takes no part
  const std::vector<TestAggregate> all = aggregate_schedule({a, b, c});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].test, kSeq);
  // b has a row for this test too, but one left at its default outcome, which does not make b a
  // host of the test.
  EXPECT_EQ(all[0].hosts.size(), 1u);
  EXPECT_EQ(all[1].test, kRnd);
  EXPECT_EQ(all[2].test, 7);
  // A test whose only host came late keeps its entry, so the lateness is still reported.
  EXPECT_FALSE(all[2].has_window);
  EXPECT_EQ(all[2].late.size(), 1u);
}

TEST(ClockWarning, AgainstATenthOfTheSlot) {
  // A tenth of this is 200 ms. An error of exactly 200 ms passes and 201 ms warns, so the
  // comparison is strict. An unsynchronised clock warns whatever its error, here 0, and one the
  // system said nothing about does not warn.
  constexpr uint64_t kSlot = 2000 * kMs;
  struct Case {
    const char* what;
    // The braces below fill known, synchronised, offset_ns and max_error_ns, in that order.
    ClockSync clock;
    bool warns;
    const char* says;
  };
  const Case kCases[] = {
      {"the system said nothing", {false, false, 0, 0}, false, ""},
      {"synchronised, small error", {true, true, 1000, 16 * kMs}, false, ""},
      {"error at a tenth of the slot", {true, true, 0, 200 * kMs}, false, ""},
      {"error above a tenth of the slot", {true, true, 0, 201 * kMs}, true,
       "db1's clock may be off by up to 201.0 ms, more than a tenth of the 2.00 s slot"},
      {"unsynchronised", {true, false, 0, 0}, true, "db1's clock is not synchronised"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> w = clock_warning("db1", c.clock, kSlot);
    EXPECT_EQ(w.has_value(), c.warns);
    // The check above is not fatal, so an absent warning must not be dereferenced here.
    if (w) {
      EXPECT_NE(w->find(c.says), std::string::npos) << *w;
    }
  }
}

// Passes in a filled timex and a return state instead of asking the kernel, so the result does not
// depend on the clock of the machine running the test.
TEST(ClockSync, FromTheKernelsState) {
  struct Case {
    const char* what;
    // `state` stands for the return value of the adjtimex call, -1 on failure, and `status` for
    // its STA_ flags. TIME_ERROR or STA_UNSYNC alone is enough to make the clock unsynchronised.
    int state, status;
    // STA_NANO changes the unit of the offset only: 1234 stays 1234 ns, while a maxerror of 500 is
    // still microseconds and becomes 500000 ns. Without the flag an offset of -250 becomes -250000
    // ns.
    long offset, maxerror;
    ClockSync want;
  };
  const Case kCases[] = {
      {"synchronised, offset in µs", TIME_OK, 0, -250, 16000, {true, true, -250000, 16 * kMs}},
      {"offset in ns", TIME_OK, STA_NANO, 1234, 500, {true, true, 1234, 500000}},
      {"flagged unsynchronised", TIME_OK, STA_UNSYNC, 0, 16000000, {true, false, 0, 16000 * kMs}},
      {"kernel says error", TIME_ERROR, 0, 0, 0, {true, false, 0, 0}},
      {"the call failed", -1, 0, 0, 0, {false, false, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    struct timex tx {};
    tx.status = c.status;
    tx.offset = c.offset;
    tx.maxerror = c.maxerror;
    const ClockSync got = clock_sync_of(tx, c.state);
    EXPECT_EQ(got.known, c.want.known);
    EXPECT_EQ(got.synchronised, c.want.synchronised);
    EXPECT_EQ(got.offset_ns, c.want.offset_ns);
    EXPECT_EQ(got.max_error_ns, c.want.max_error_ns);
  }
}

TEST(StartAt, ParsesRfc3339AndRelativeTimes) {
  constexpr int64_t kS = 1000000000;
  // Later than kJan5 by 856800 s, almost ten days, and the absolute cases still parse: a start in
  // the past is not refused at this level.
  constexpr int64_t kNow = 1'800'000'000 * kS;
  // 2027-01-05T10:00:00Z
  constexpr int64_t kJan5 = 1'799'143'200 * kS;
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The zone is taken off to reach UTC, so 11:00+01:00 and 04:30-05:30 are both 10:00Z. Fractions
  // count down to the nanosecond, and digits after the ninth add nothing here. A relative time
  // without a unit is in seconds. 1969 is refused though 1970 gives 0, and 2263 lies past the end
  // of signed 64-bit nanoseconds in 2262.
  const Case kCases[] = {
      {"2027-01-05T10:00:00Z", kJan5},
      {"2027-01-05t10:00:00z", kJan5},
      {"2027-01-05 11:00:00+01:00", kJan5},
      {"2027-01-05T04:30:00-05:30", kJan5},
      {"2027-01-05T10:00:00.25Z", kJan5 + kS / 4},
      {"2027-01-05T10:00:00.123456789123Z", kJan5 + 123456789},
      {"2028-02-29T00:00:00Z", 1'835'395'200 * kS},
      {"1970-01-01T00:00:00Z", 0},
      {"+90s", kNow + 90 * kS},
      {"+90", kNow + 90 * kS},
      {"+1500ms", kNow + kS * 3 / 2},
      {"+2m", kNow + 120 * kS},
      {"+1h", kNow + 3600 * kS},
      {"+0s", kNow},
      // Refused: no zone, a bad date or time, junk, a sign, a unit typo.
      {"2027-01-05T10:00:00", std::nullopt},
      {"2027-02-29T10:00:00Z", std::nullopt},
      {"2027-13-01T10:00:00Z", std::nullopt},
      {"2027-01-05T24:00:00Z", std::nullopt},
      {"2027-01-05T10:00:00.Z", std::nullopt},
      {"2027-01-05T10:00:00Zjunk", std::nullopt},
      {"2027-01-05T10:00:00+1:00", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"+", std::nullopt},
      {"+-5s", std::nullopt},
      {"+5sec", std::nullopt},
      {"+99999999999999999999s", std::nullopt},
      {"90s", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_start_at(c.text, kNow), c.want);
  }
  EXPECT_EQ(rfc3339_ns(kJan5 + kS / 4), "2027-01-05T10:00:00.250Z");
  // What is printed reads back as the same instant. Passing 0 as the current time shows that an
  // absolute text does not depend on it.
  EXPECT_EQ(parse_start_at(rfc3339_ns(kJan5 + 7 * kS), 0), kJan5 + 7 * kS);
}

// A fit label is the name as it stands. Otherwise each unfit byte turns into an underscore, as
// does a leading dot, and a dash and a hash follow: "../etc" begins "_._etc-", and the two UTF-8
// bytes of an accented letter give two underscores.
TEST(HostDir, NamesFromLabels) {
  struct Case {
    const char* label;
    const char* want;  // nullptr: the sanitised stem with a hash appended
    const char* stem;
  };
  const Case kCases[] = {
      {"db1", "db1", nullptr},
      {"node-a.example_1", "node-a.example_1", nullptr},
      {"../etc", nullptr, "_._etc-"},
      {"a/b", nullptr, "a_b-"},
      {".", nullptr, "_-"},
      {"..", nullptr, "_.-"},
      {"", nullptr, "_-"},
      {"ho\nst", nullptr, "ho_st-"},
      {"h\xc3\xa9", nullptr, "h__-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string got = host_dir_name(c.label);
    // These three hold for every label: the name has to stay a single path component that is
    // neither the current nor the parent directory.
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_NE(got, ".");
    EXPECT_NE(got, "..");
    if (c.want) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.rfind(c.stem, 0), 0u) << got;
      // The stem already ends in the dash, so the 12 is the hash alone: "a/b" gives 4 + 12 = 16
      // characters.
      EXPECT_EQ(got.size(), std::string(c.stem).size() + 12) << got;
    }
  }
  // Labels that sanitise alike stay apart; a long label is cut.
  EXPECT_NE(host_dir_name("a/b"), host_dir_name("a:b"));
  // 64 characters are kept, then come the dash and 12 of hash, 77 in all. Length alone brings the
  // hash, even when each character is fit.
  EXPECT_EQ(host_dir_name(std::string(100, 'x')).size(), 64u + 13u);
}

// A scheduled document as a run writes it, cut to what the schedule's
// reader looks at: one run whose detail has a measured test, a late one
// and one the failed run never reached.
nlohmann::json scheduled_document() {
  // Shows the three outcomes: done 1 is a run, done 0 with a "late" text is a late test, and done
  // 0 without one is a failure that has to take its reason from the run's "error". The times lie
  // past 2^53, above which a double no longer holds every whole number, so they stand as integers.
  return nlohmann::json::parse(R"({
    "schema": "kestrum-result/2",
    "schedule": {"start_at_ns": 1799143200000000000, "start_at": "2027-01-05T10:00:00.000Z",
                 "slot_ns": 7000000000},
    "clock": {"synchronised": true, "offset_ns": -2500, "max_error_ns": 16000000},
    "runs": [{"result": {"state": 5, "error": "I/O error during RND4K Q1T1 Read"},
              "detail": {"schema": 1, "state": 5, "tests": [
      {"test": "SEQ1M Q8T1 Read", "done": 1, "ops": 400, "bytes_read": 419430400,
       "bytes_written": 0, "mbps": 209.7, "iops": 200,
       "start_ns": 1799143200000000000, "end_ns": 1799143200500000000,
       "mbps_over_time": [200, 220], "interval_lengths_ms": [250, 250],
       "interval_end_ns": [1799143200250000000, 1799143200500000000]},
      {"test": "SEQ1M Q8T1 Write", "done": 0, "ops": 0, "late": "ready 1.20 s after its slot began",
       "mbps_over_time": [], "interval_lengths_ms": []},
      {"test": "RND4K Q1T1 Read", "done": 0, "ops": 0,
       "mbps_over_time": [], "interval_lengths_ms": []}]}}]
  })");
}

TEST(ScheduleDocument, ReadsTheScheduleTheClockAndEachTest) {
  const Result<ScheduleDocument> d = schedule_document_of(scheduled_document(), "db1", "db1.json");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_TRUE(d->scheduled);
  EXPECT_EQ(d->schedule.start_at_ns, 1799143200000000000);
  EXPECT_EQ(d->schedule.slot_ns, 7000000000u);
  EXPECT_TRUE(d->clock.known);
  EXPECT_EQ(d->clock.offset_ns, -2500);
  ASSERT_EQ(d->labels.size(), 3u);
  // Hides the ran() helper for the rest of this test.
  const HostTest& ran = d->host.tests[0];
  EXPECT_EQ(ran.outcome, HostTestOutcome::kRan);
  // The document has no field for the block; 1 MiB agrees with its 419430400 bytes over 400
  // operations.
  EXPECT_EQ(ran.block, 1u << 20);
  ASSERT_EQ(ran.series.size(), 2u);
  EXPECT_EQ(ran.series[1].end_ns, 1799143200500000000);
  EXPECT_EQ(ran.series[1].mbps, 220);
  EXPECT_EQ(d->host.tests[1].outcome, HostTestOutcome::kLate);
  EXPECT_EQ(d->host.tests[1].reason, "ready 1.20 s after its slot began");
  EXPECT_EQ(d->host.tests[2].outcome, HostTestOutcome::kFailed);
  EXPECT_EQ(d->host.tests[2].reason, "I/O error during RND4K Q1T1 Read");

  // A document without a schedule is no error, so a caller has to look at `scheduled` before it
  // uses the schedule's fields.
  nlohmann::json plain = scheduled_document();
  plain.erase("schedule");
  const Result<ScheduleDocument> p = schedule_document_of(plain, "db1", "db1.json");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->scheduled);
}

// Each case changes one field of a good document, so the refusal can only come from that field.
TEST(ScheduleDocument, HostileFieldsAreAMalformedDocument) {
  using J = nlohmann::json;
  struct Case {
    const char* what;
    const char* pointer;  // JSON pointer of the field to set
    // A null value means that the field is removed, not set to null.
    J value;
    const char* says;
  };
  // Some values sit right at a limit: 86400000000001 ns is a day and one nanosecond, and
  // 18446744073709551615 fits 64 bits only without a sign. "/runs/1" is one past the end of the
  // array, so setting it appends a second run.
  const Case kCases[] = {
      {"schedule not an object", "/schedule", J::array(), "\"schedule\" is not an object"},
      {"start a text", "/schedule/start_at_ns", "soon", "start_at_ns is not a whole number"},
      {"start negative", "/schedule/start_at_ns", -1, "start_at_ns is not a whole number"},
      {"start a fraction", "/schedule/start_at_ns", 1.5, "start_at_ns is not a whole number"},
      {"start beyond 64 bits", "/schedule/start_at_ns", J(18446744073709551615ull),
       "start_at_ns is not a whole number"},
      {"start zero", "/schedule/start_at_ns", 0, "start_at_ns is 0"},
      {"slot zero", "/schedule/slot_ns", 0, "slot_ns is not from 1 ms to a day"},
      {"slot over a day", "/schedule/slot_ns", J(86400000000001ull), "slot_ns is not from 1 ms"},
      {"slot missing", "/schedule/slot_ns", nullptr, "slot_ns"},
      {"clock not an object", "/clock", 3, "\"clock\" is not synchronised"},
      {"clock's flag a number", "/clock/synchronised", 1, "\"clock\" is not synchronised"},
      {"clock's error negative", "/clock/max_error_ns", -5, "max_error_ns is not a whole number"},
      {"two runs", "/runs/1", J::object(), "holds one run, not 2"},
      {"measured test without times", "/runs/0/detail/tests/0/start_ns", nullptr,
       "has no start_ns"},
      {"end before start", "/runs/0/detail/tests/0/end_ns", 1799143199000000000,
       "end_ns of SEQ1M Q8T1 Read is before its start_ns"},
      {"interval after the end", "/runs/0/detail/tests/0/interval_end_ns/1",
       1799143201000000000, "out of order or outside its test"},
      {"interval before the one before", "/runs/0/detail/tests/0/interval_end_ns/0",
       1799143200600000000, "out of order or outside its test"},
      {"times and figures differ in number", "/runs/0/detail/tests/0/interval_end_ns",
       J::array({1799143200250000000}), "does not match its series"},
      {"interval time a text", "/runs/0/detail/tests/0/interval_end_ns/0", "x",
       "interval_end_ns of SEQ1M Q8T1 Read is not a whole number"},
      {"late a number", "/runs/0/detail/tests/1/late", 1, "\"late\" of SEQ1M Q8T1 Write"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, as the edit below alters it.
    J doc = scheduled_document();
    const J::json_pointer at(c.pointer);
    if (c.value.is_null()) {
      // Removal goes through the parent object and the last key of the pointer, so a null case has
      // to name a member of an object, not an array element.
      doc[at.parent_pointer()].erase(at.back());
    } else {
      doc[at] = c.value;
    }
    const Result<ScheduleDocument> d = schedule_document_of(doc, "db1", "db1.json");
    ASSERT_FALSE(d);
    // rfind from position 0 can match only at the front, so the text has to begin with the
    // document's name.
    EXPECT_EQ(d.error().text.rfind("db1.json: malformed result document: ", 0), 0u)
        << d.error().text;
    EXPECT_NE(d.error().text.find(c.says), std::string::npos) << d.error().text;
  }
}

}  // namespace
}  // namespace kcli
