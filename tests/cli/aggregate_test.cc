// The aggregate as merge shows it: the table and its notes in text and
// markdown, the merged document's object, and the page's stacked chart.
#include "formats/aggregate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kcli {
namespace {

// Checks how the results of several hosts that ran one schedule are combined and shown.
// three_hosts builds a merge by hand and has aggregate_schedule work out its sums; the format
// tests render that merge as text, markdown, JSON and a chart. scheduled builds single documents,
// which schedule_merge must join or turn down with a warning. The last tests read the JSON back
// through aggregate_of, first intact and then with one value spoiled. The expected figures follow
// from the rates and times given to ran_at, so changing those moves them.
constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1'799'143'200'000 * kMs;  // 2027-01-05T10:00:00Z

// Builds a finished test at a constant rate. The time is advanced before each point is stored, so
// a point carries the end of its interval: 8 intervals from 0 ms are stamped 250 to 2000, and
// end_ns falls at 2000 ms. iops follows from rate and block: 8 MB/s at 4096 bytes is 8e6 / 4096 =
// 1953.125.
HostTest ran_at(int64_t start_ms, double mbps, int intervals, uint32_t block) {
  HostTest t;
  t.outcome = HostTestOutcome::kRan;
  t.block = block;
  t.start_ns = kT0 + start_ms * kMs;
  int64_t at = t.start_ns;
  for (int i = 0; i < intervals; ++i) {
    at += 250 * kMs;
    t.series.push_back({at, 250, mbps});
  }
  t.end_ns = at;
  t.mbps = mbps;
  t.iops = mbps * 1e6 / block;
  return t;
}

// Three hosts on two rows: in the first, all ran, one 250 ms late; in the
// second, one host was late and one failed.
ScheduleMerge three_hosts() {
  ScheduleMerge m;
  m.schedule = {kT0, 7000 * kMs};
  m.labels = {"SEQ1M Q8T1 Read", "RND4K Q32T1 Read"};
  const char* names[] = {"node-a", "node-b", "<b>c|d"};
  for (int h = 0; h < 3; ++h) {
    ScheduleHost host;
    host.name = names[h];
    // The first and third host run from 0 to 2000 ms, the second from 250 to 2250. All three
    // overlap from 250 to 2000, which is the 1.75 s window expected below, at 3 x 100 = 300 MB/s.
    host.tests.push_back(ran_at(h == 1 ? 250 : 0, 100, 8, 1 << 20));
    host.tests.push_back(ran_at(7000, 8, 8, 4096));
    m.hosts.push_back(std::move(host));
  }
  // Assigning {} drops the figures and series that ran_at put there, so a host that missed the
  // test has nothing left to add to the sums.
  m.hosts[1].tests[1] = {};
  m.hosts[1].tests[1].outcome = HostTestOutcome::kLate;
  m.hosts[1].tests[1].reason = "ready 1.50 s after its slot began";
  m.hosts[2].tests[1] = {};
  m.hosts[2].tests[1].outcome = HostTestOutcome::kFailed;
  m.hosts[2].tests[1].reason = "No space left on device";
  // Has to follow the replaced outcomes, since the sums are worked out from the hosts as they
  // stand at this call.
  m.tests = aggregate_schedule(m.hosts);
  return m;
}

TEST(AggregateFormats, TextAndMarkdownShowTheFiguresAndWhoMissed) {
  const ScheduleMerge m = three_hosts();
  struct Case {
    const char* what;
    std::string out;
    std::vector<std::string> has;
  };
  // The markdown case wants the pipe in the third host's name escaped, as a bare one would end the
  // table cell.
  const Case kCases[] = {
      {"text",
       aggregate_text(m),
       {"Aggregate (one schedule: first test at 2027-01-05T10:00:00.000Z, a slot of 7.00 s, "
        "3 hosts)",
        "SEQ1M Q8T1 Read", "1.75 s", "300", "node-a 33%, node-b 33%, <b>c|d 33%",
        "Late          RND4K Q32T1 Read: node-b: ready 1.50 s after its slot began",
        "Failed        RND4K Q32T1 Read: <b>c|d: No space left on device", "Sum MB/s"}},
      {"markdown",
       aggregate_markdown(m),
       {"**Aggregate**", "| SEQ1M Q8T1 Read |", "<b>c\\|d 33%",
        "*Late          RND4K Q32T1 Read: node-b: ready 1.50 s after its slot began*"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const std::string& want : c.has) EXPECT_NE(c.out.find(want), std::string::npos) << want << "\n" << c.out;
  }
}

TEST(AggregateFormats, JsonCarriesWindowSumsAndShares) {
  const nlohmann::ordered_json j = aggregate_json(three_hosts());
  EXPECT_EQ(j["start_at_ns"], kT0);
  EXPECT_EQ(j["start_at"], "2027-01-05T10:00:00.000Z");
  EXPECT_EQ(j["slot_ns"], 7000 * kMs);
  ASSERT_EQ(j["tests"].size(), 2u);
  const auto& seq = j["tests"][0];
  EXPECT_EQ(seq["test"], "SEQ1M Q8T1 Read");
  EXPECT_EQ(seq["window"], true);
  EXPECT_EQ(seq["window_start_ns"], kT0 + 250 * kMs);
  EXPECT_DOUBLE_EQ(seq["window_ms"].get<double>(), 1750);
  EXPECT_DOUBLE_EQ(seq["mbps"].get<double>(), 300);
  EXPECT_DOUBLE_EQ(seq["sum_mbps"].get<double>(), 300);
  EXPECT_EQ(seq["hosts"].size(), 3u);
  EXPECT_EQ(seq["hosts"][2]["host"], "<b>c|d");
  const auto& rnd = j["tests"][1];
  // Only node-a ran this test. The other two hosts appear under late and failed with their
  // reasons, not as hosts with a share of zero.
  EXPECT_EQ(rnd["hosts"].size(), 1u);
  EXPECT_DOUBLE_EQ(rnd["iops"].get<double>(), 8e6 / 4096);
  EXPECT_EQ(rnd["late"], nlohmann::ordered_json({"node-b: ready 1.50 s after its slot began"}));
  EXPECT_EQ(rnd["failed"], nlohmann::ordered_json({"<b>c|d: No space left on device"}));
}

TEST(AggregateFormats, ChartStacksTheHostsAndShadesTheWindow) {
  const ScheduleMerge m = three_hosts();
  const std::string svg = aggregate_chart(m, m.tests[0]).str();
  EXPECT_NE(svg.find("class=\"window\""), std::string::npos) << svg;
  size_t lines = 0;
  // Counts one line per host. Searching on from at + 1 steps past the match just found; from at
  // the loop would never end.
  for (size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_EQ(svg.find("<b>c"), std::string::npos) << "a host name reached the page unescaped";
  EXPECT_NE(svg.find("&lt;b&gt;c|d"), std::string::npos);
  // No host with a series: no chart.
  ScheduleMerge none = m;
  // Only the hosts' series are emptied. The copied none.tests keeps its sums, so the sums alone
  // must not be enough to draw a chart.
  for (ScheduleHost& h : none.hosts) h.tests[0].series.clear();
  EXPECT_TRUE(aggregate_chart(none, none.tests[0]).empty());
}

// start moves the schedule but not the measured test, which begins at kT0 whatever is passed.
// Documents with different starts thus hold the same figures, and only their schedules can keep
// them apart.
ScheduleDocument scheduled(const std::string& name, int64_t start, ClockSync clock = {}) {
  ScheduleDocument d;
  d.scheduled = true;
  d.schedule = {start, 7000 * kMs};
  d.clock = clock;
  d.host.name = name;
  d.labels = {"SEQ1M Q8T1 Read"};
  d.host.tests = {ran_at(0, 100, 8, 1 << 20)};
  return d;
}

TEST(AggregateFormats, OnlyDocumentsOfOneScheduleAreAggregated) {
  ScheduleDocument plain;
  plain.host.name = "db3";
  struct Case {
    const char* what;
    std::vector<ScheduleDocument> docs;
    bool merged;
    std::vector<std::string> warnings;  // each a part of one warning, in order
  };
  // Documents that all lack a schedule are left unmerged without a word, while a mix, or two
  // different starts, draws a warning. A poor clock warns too but does not stop the merge.
  const Case kCases[] = {
      {"one schedule", {scheduled("db1", kT0), scheduled("db2", kT0)}, true, {}},
      {"no schedule at all", {plain, plain}, false, {}},
      {"starts differ",
       {scheduled("db1", kT0), scheduled("db2", kT0 + 1000 * kMs)},
       false,
       {"no aggregate: the documents are not of one schedule, so their tests did not run at "
        "the same time (db1: first test at 2027-01-05T10:00:00.000Z, a slot of 7.00 s; db2: "
        "first test at 2027-01-05T10:00:01.000Z"}},
      {"one without", {scheduled("db1", kT0), plain}, false, {"db3: no schedule)"}},
      {"a poor clock is named, the aggregate stays",
       {scheduled("db1", kT0, {true, true, 0, 900 * kMs}),
        scheduled("db2", kT0, {true, false, 0, 0})},
       true,
       {"db1's clock may be off by up to 900.0 ms", "db2's clock is not synchronised"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> warnings;
    const std::optional<ScheduleMerge> m = schedule_merge(c.docs, &warnings);
    EXPECT_EQ(m.has_value(), c.merged);
    // Stops the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
    }
    if (m) {
      ASSERT_EQ(m->tests.size(), 1u);
      // Both hosts ran 100 MB/s over the same 2 s, so the sum is 200.
      EXPECT_NEAR(m->tests[0].mbps, 200, 1e-6);
    }
  }
}

TEST(AggregateFormats, TestsLineUpByLabelNotPosition) {
  ScheduleDocument a = scheduled("db1", kT0), b = scheduled("db2", kT0);
  // db2 ran one test more, before the shared one.
  b.labels = {"SEQ1M Q8T1 Write", "SEQ1M Q8T1 Read"};
  // Tests belong to labels by index, so this list follows the order of b.labels: the write in the
  // second slot, then the read at kT0.
  b.host.tests = {ran_at(7000, 50, 4, 1 << 20), ran_at(0, 100, 8, 1 << 20)};
  std::vector<std::string> warnings;
  const std::optional<ScheduleMerge> m = schedule_merge({a, b}, &warnings);
  ASSERT_TRUE(m);
  // The first document's labels lead and db2's extra one follows, although db2 lists it first.
  EXPECT_EQ(m->labels, (std::vector<std::string>{"SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write"}));
  ASSERT_EQ(m->tests.size(), 2u);
  EXPECT_EQ(m->tests[0].hosts.size(), 2u);
  EXPECT_NEAR(m->tests[0].mbps, 200, 1e-6);
  EXPECT_EQ(m->tests[1].hosts.size(), 1u);
}

TEST(AggregateFormats, MergedDocumentReadsItsAggregateBack) {
  const ScheduleMerge m = three_hosts();
  // Goes through text, as a document read from a file would, and so also turns the ordered JSON
  // into the plain kind.
  const nlohmann::json merged = {{"aggregate", nlohmann::json::parse(aggregate_json(m).dump())}};
  const Result<std::optional<ScheduleMerge>> back = aggregate_of(merged, "merged.json");
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_TRUE(back->has_value());
  const ScheduleMerge& b = **back;
  EXPECT_EQ(b.schedule, m.schedule);
  EXPECT_EQ(b.labels, m.labels);
  ASSERT_EQ(b.tests.size(), 2u);
  EXPECT_NEAR(b.tests[0].mbps, 300, 1e-9);
  EXPECT_EQ(b.tests[1].late, m.tests[1].late);
  // The page shows the same table and the same charts as from the merge.
  EXPECT_EQ(aggregate_section(b).str(), aggregate_section(m).str());
  EXPECT_NE(aggregate_section(b).str().find("&lt;b&gt;c|d 33%"), std::string::npos);

  // A document with no aggregate is not an error: the Result succeeds and the optional inside it
  // is empty.
  const Result<std::optional<ScheduleMerge>> none = aggregate_of({{"rows", 1}}, "merged.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(AggregateFormats, HostileAggregateIsAMalformedMergedDocument) {
  using J = nlohmann::json;
  struct Case {
    const char* what;
    const char* pointer;
    J value;
    const char* says;
  };
  const Case kCases[] = {
      {"start a text", "/aggregate/start_at_ns", "x", "start_at_ns of the aggregate"},
      {"negative window", "/aggregate/tests/0/window_start_ns", -1, "window_start_ns of SEQ1M"},
      {"figure infinite-like", "/aggregate/tests/0/mbps", 1e300, "mbps of SEQ1M Q8T1 Read"},
      {"negative share", "/aggregate/tests/0/hosts/0/share", -0.5, "share of node-a in SEQ1M"},
      {"series of unequal length", "/aggregate/tests/0/hosts/0/mbps_over_time", J::array({1}),
       "differ in length"},
      {"tests not a list", "/aggregate/tests", 5, "its aggregate"},
      {"late not texts", "/aggregate/tests/1/late", J::array({1}), "its aggregate"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    J merged = {{"aggregate", J::parse(aggregate_json(three_hosts()).dump())}};
    // Each case starts from a valid document and overwrites one value, so the error can only come
    // from that value.
    merged[J::json_pointer(c.pointer)] = c.value;
    const Result<std::optional<ScheduleMerge>> r = aggregate_of(merged, "merged.json");
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(r.error().text.rfind("merged.json: malformed merged document: its aggregate: ", 0),
              0u)
        << r.error().text;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
  }
}

}  // namespace
}  // namespace kcli
