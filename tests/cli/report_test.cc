/*
 * Checks the path from a library's report text to printed output. Text goes through parse_result
 * into a RunReport, aggregate turns a list of reports into per-test statistics, and the text,
 * Markdown and CSV renderers take those statistics, the first two with a Context of header facts.
 * JSON output skips the statistics and works from the reports themselves. Inputs come from two
 * sources: kReport, a sparse report parsed from text, and measured(), which fills a complete
 * report with details in memory. For a failed run the detail report has to be attached and
 * keep_measured called before aggregate, or the figures measured before the failure are not
 * counted.
 */
#include "formats/report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "terminal.h"

namespace kcli {
namespace {

// A result report as the library prints it: the first pair measured, the
// RND4K Q1T1 write test measured, everything else not.
const char kReport[] =
    "{\"state\":3,\"version\":\"1.0.0\",\"file_size_mb\":64,\"duration_ms\":1000,"
    "\"dir\":\"/dev/shm/a \\\"b\\\"\",\"results\":["
    "{\"test\":\"SEQ1M Q8T1\",\"read_done\":1,\"read_mbps\":9123.45,\"read_iops\":8700.6,"
    "\"read_lat_us\":919.2,\"write_done\":1,\"write_mbps\":4000.00,\"write_iops\":3814.7,"
    "\"write_lat_us\":2096.1},"
    "{\"test\":\"SEQ1M Q1T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
    "\"write_lat_us\":0.0},"
    "{\"test\":\"RND4K Q32T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":0,\"write_mbps\":0.00,\"write_iops\":0.0,"
    "\"write_lat_us\":0.0},"
    "{\"test\":\"RND4K Q1T1\",\"read_done\":0,\"read_mbps\":0.00,\"read_iops\":0.0,"
    "\"read_lat_us\":0.0,\"write_done\":1,\"write_mbps\":12.34,\"write_iops\":3012.7,"
    "\"write_lat_us\":331.9}]}";

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions need a function that
// returns void. A text that fails to parse is recorded as a failure, and the caller goes on with
// an empty report instead of dereferencing an error.
RunReport parsed(const std::string& text) {
  Result<RunReport> r = parse_result(text);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? *r : RunReport{};
}

// Changes one figure and leaves the IOPS, latency and raw text of kReport as they were. Runs built
// this way differ in the MB/s of SEQ1M Q8T1 Read alone, so the median, minimum and maximum of the
// other figures coincide.
RunReport with_seq_read(double mbps) {
  RunReport r = parsed(kReport);
  r.tests[0].mbps = mbps;
  return r;
}

// Row k of "results" lands in two slots, the read in tests[2k] and the write in tests[2k+1]. The
// write half of the fourth row is therefore tests[7]. The directory comes out with its JSON
// escapes resolved, while raw keeps the input text unchanged, which render_json depends on.
TEST(ParseResult, ReadsEveryFigure) {
  const RunReport r = parsed(kReport);
  EXPECT_EQ(r.state, 3);
  EXPECT_EQ(r.version, "1.0.0");
  EXPECT_EQ(r.file_size_mb, 64);
  EXPECT_EQ(r.duration_ms, 1000);
  EXPECT_EQ(r.dir, "/dev/shm/a \"b\"");
  EXPECT_TRUE(r.tests[0].done);
  EXPECT_DOUBLE_EQ(r.tests[0].mbps, 9123.45);
  EXPECT_DOUBLE_EQ(r.tests[1].lat_us, 2096.1);
  EXPECT_FALSE(r.tests[2].done);
  EXPECT_FALSE(r.tests[6].done);
  EXPECT_TRUE(r.tests[7].done);
  EXPECT_DOUBLE_EQ(r.tests[7].iops, 3012.7);
  EXPECT_EQ(r.raw, kReport);
}

// A report with a state and an error but no results is valid, since that is all a failed run
// prints.
TEST(ParseResult, ErrorReportAndMalformedText) {
  const RunReport e = parsed("{\"state\":5,\"error\":\"I/O error during SEQ1M Q8T1 Read\"}");
  EXPECT_EQ(e.state, 5);
  EXPECT_EQ(e.error, "I/O error during SEQ1M Q8T1 Read");
  // Three ways to be malformed: an object without a state, a text cut off in the middle, and a
  // finished run whose results list has no rows.
  const char* const kMalformed[] = {
      "{\"error\":\"bad id\"}",
      "{\"state\":3,",
      ("{\"state\":3,\"version\":\"1.0.0\",\"file_size_mb\":64,"
       "\"duration_ms\":1000,\"dir\":\"/\",\"results\":[]}"),
  };
  for (const char* text : kMalformed) {
    SCOPED_TRACE(text);
    const Result<RunReport> r = parse_result(text);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match at the start alone, so this is a "starts with" test. The
    // rest of the message is left open, and is printed if the check fails.
    EXPECT_EQ(r.error().text.rfind("malformed result report: ", 0), 0u) << r.error().text;
  }
}

// Inputs are deliberately unsorted. An odd count takes the middle value; an even count takes the
// mean of the middle two, so 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. Duplicates count
// separately, and an empty list gives zeros with n = 0, so n tells "not measured" from a real
// zero.
TEST(Summarize, MedianAndSpread) {
  struct Case {
    std::vector<double> values;
    int n;
    double median, min, max;
  };
  const Case kCases[] = {
      {{}, 0, 0, 0, 0},
      {{5}, 1, 5, 5, 5},
      {{3, 1, 2}, 3, 2, 1, 3},
      {{4, 1, 3, 2}, 4, 2.5, 1, 4},
      {{7, 7, 1}, 3, 7, 1, 7},
  };
  for (const Case& c : kCases) {
    const Stat s = summarize(c.values);
    EXPECT_EQ(s.n, c.n);
    EXPECT_DOUBLE_EQ(s.median, c.median);
    EXPECT_DOUBLE_EQ(s.min, c.min);
    EXPECT_DOUBLE_EQ(s.max, c.max);
  }
}

// The cancelled run carries 0 MB/s for its unfinished test. Were that zero counted, the four
// values 0, 100, 200, 300 would give a median of 150 and a minimum of 0. Skipping it by its done
// flag leaves 100, 200, 300, with median 200 and minimum 100.
TEST(Aggregate, CountsOnlyMeasuredTests) {
  RunReport cancelled = with_seq_read(0);
  cancelled.state = 4;
  cancelled.tests[0].done = false;  // under way when cancelled
  const std::vector<RunReport> runs = {with_seq_read(100), with_seq_read(300), cancelled,
                                       with_seq_read(200)};
  const auto stats = aggregate(runs);
  EXPECT_EQ(stats[0].mbps.n, 3);
  EXPECT_DOUBLE_EQ(stats[0].mbps.median, 200);
  EXPECT_DOUBLE_EQ(stats[0].mbps.min, 100);
  EXPECT_DOUBLE_EQ(stats[0].mbps.max, 300);
  EXPECT_EQ(stats[1].mbps.n, 4);  // the write test finished in all four
  // SEQ1M Q1T1 Read was not done in any of the runs, so its statistics stay empty rather than
  // averaging the zeros in the report.
  EXPECT_EQ(stats[2].mbps.n, 0);
}

// The median of 100 and 300 is 200, between its own minimum and maximum. Tests without a
// measurement get no row at all. The last column, io, is empty here because these reports have no
// detail report to say how the I/O was done.
TEST(Render, CsvHasOneRowPerMeasuredTest) {
  const auto stats = aggregate({with_seq_read(100), with_seq_read(300)});
  EXPECT_EQ(render_csv(stats),
            "test,op,runs,mbps,mbps_min,mbps_max,iops,iops_min,iops_max,lat_us,lat_us_min,"
            "lat_us_max,io\n"
            "SEQ1M Q8T1,read,2,200.00,100.00,300.00,8700.6,8700.6,8700.6,919.2,919.2,919.2,\n"
            "SEQ1M Q8T1,write,2,4000.00,4000.00,4000.00,3814.7,3814.7,3814.7,2096.1,2096.1,"
            "2096.1,\n"
            "RND4K Q1T1,write,2,12.34,12.34,12.34,3012.7,3012.7,3012.7,331.9,331.9,331.9,\n");
}

// A single report is printed as its own text plus a newline, compared byte for byte. Several are
// wrapped in an array, which is compared after parsing, so the white space between the elements is
// not fixed by this test.
TEST(Render, JsonPassesReportsThrough) {
  const RunReport r = parsed(kReport);
  EXPECT_EQ(render_json({r}), std::string(kReport) + "\n");
  const nlohmann::json arr = nlohmann::json::parse(render_json({r, r, r}));
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[2], nlohmann::json::parse(kReport));
}

// Leaves warnings, outcome, latency and memory at their defaults, so a test that needs one of them
// sets it afterwards. The duration of 1000 ms is below the 10 s from which a steady state is
// judged.
Context context(uint32_t mask, int runs) {
  Context c;
  c.cli_version = c.lib_version = "1.0.0";
  c.dir = "/var/tmp";
  c.fs_type = "ext4";
  c.device = "/dev/vda (256.0 GiB, rotational)";
  c.plan = RunPlan{64, 1000, mask, runs};
  return c;
}

// The fence has one backtick more than the longest run inside the name: a``b`c holds a run of two
// and gets a fence of three. A name that begins or ends with a backtick also needs a space on both
// sides, or its backtick would join the fence; Markdown strips that pair of spaces again.
TEST(Render, MarkdownCodeSpanHoldsBackticks) {
  struct Case {
    const char* dir;
    const char* want;
  };
  const Case kCases[] = {
      {"/var/tmp", "`/var/tmp`"},
      {"/tmp/a`b", "``/tmp/a`b``"},
      {"/tmp/a``b`c", "```/tmp/a``b`c```"},
      {"/tmp/end`", "`` /tmp/end` ``"},
      {"`", "`` ` ``"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(code_span(c.dir), c.want);
    // The same names go through the full Markdown report, to show that its header quotes the
    // directory this way too. No runs are needed for that, so aggregate gets an empty list.
    Context ctx = context(0x01, 1);
    ctx.dir = c.dir;
    const std::string md = render_markdown(ctx, aggregate({}));
    EXPECT_NE(md.find(std::string(" on ") + c.want + ", ext4"), std::string::npos) << md;
  }
}

TEST(Render, WarningsStandUnderTheTable) {
  Context c = context(0xC3, 1);
  c.warnings = {"test SEQ1M Q8T1 Read was paused for 3.0 s; its figures are low"};
  const auto stats = aggregate({parsed(kReport)});
  const std::string text = render_text(c, stats, Style{});
  // The leading newline ties the match to the start of a line. If the row were missing, find would
  // return npos, the largest size_t, and the comparison with the warning's position below would
  // fail.
  const size_t row = text.find("\nRND4K Q1T1");
  const size_t warning = text.find("\nWarning    test SEQ1M Q8T1 Read was paused for 3.0 s");
  ASSERT_NE(warning, std::string::npos) << text;
  EXPECT_LT(row, warning);
  EXPECT_LT(warning, text.find("MB/s = 10^6"));
  const std::string md = render_markdown(c, stats);
  EXPECT_NE(md.find("| RND4K Q1T1 |"), std::string::npos);
  EXPECT_GT(md.find("*Warning: test SEQ1M Q8T1 Read was paused for 3.0 s; its figures are low.*"),
            md.find("| RND4K Q1T1 |"));
}

// Covers the line that tells the reader when figures rest on fewer runs than were asked for. The
// number asked for comes from the plan in the Context, the number measured from the statistics, so
// a run that never took place is noticed as well.
TEST(Render, SaysHowManyRunsEachFigureComesFrom) {
  RunReport partial = parsed(kReport);
  partial.state = 4;
  partial.tests[1].done = false;  // SEQ1M Q8T1 Write stopped in the last run
  partial.tests[7].done = false;  // and RND4K Q1T1 Write never began
  // Stands for a second run that was stopped before it measured anything, so all figures of the
  // pair come from the run before it.
  RunReport first_only = parsed(kReport);
  first_only.state = 4;
  for (Figures& f : first_only.tests) f.done = false;
  struct Case {
    const char* what;
    std::vector<RunReport> reports;
    int runs;
    const char* want;  // the line's text; empty: no such line
  };
  // In the third case, SEQ1M Q8T1 Read is done in both reports and the two write tests in the
  // first alone, so tests with equal counts share a group: "2 runs", then "1 run". RND4K Q1T1 Read
  // is done in neither and is not named. When the counts are all equal, as in the last case, one
  // short phrase replaces the list. With a single run asked for, the line is left out even though
  // tests are missing.
  const Case kCases[] = {
      {"every run complete", {parsed(kReport), parsed(kReport), parsed(kReport)}, 3, ""},
      {"one run asked", {partial}, 1, ""},
      {"stopped in run 2 of 3", {parsed(kReport), partial}, 3,
       "SEQ1M Q8T1 Read from 2 runs; SEQ1M Q8T1 Write, RND4K Q1T1 Write from 1 run"},
      {"stopped before run 2 measured a test", {parsed(kReport), first_only}, 3,
       "every figure from 1 of 3 runs"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Context ctx = context(0xC3, c.runs);
    const auto stats = aggregate(c.reports);
    Style wide;  // the line unbroken
    wide.width = 200;
    const std::string text = render_text(ctx, stats, wide);
    const std::string md = render_markdown(ctx, stats);
    if (*c.want == '\0') {
      EXPECT_EQ(text.find("\nRuns "), std::string::npos) << text;
      EXPECT_EQ(md.find("Runs: "), std::string::npos) << md;
    } else {
      // The two spaces before the newline in the Markdown form are its hard line break; without
      // them the Runs line would flow into the line above it.
      EXPECT_NE(text.find(std::string("\nRuns       ") + c.want + "\n"), std::string::npos) << text;
      EXPECT_NE(md.find(std::string("  \nRuns: ") + c.want + "\n"), std::string::npos) << md;
    }
  }
}

// Turning utf8 off makes the dash a plain '-', one byte that std::count can count. The labels
// contain no hyphen, so the count is the number of missing figures: four for a test on its own
// line, eight for a read and write pair on one line.
TEST(Render, TextMarksTestsThatDidNotFinish) {
  RunReport r = parsed(kReport);
  r.state = 4;
  Context c = context(0xFF, 1);
  c.outcome = "cancelled by SIGINT during SEQ1M Q1T1 Read";
  Style style;
  style.utf8 = false;
  const std::string text = render_text(c, aggregate({r}), style);
  EXPECT_NE(text.find("Outcome    cancelled by SIGINT"), std::string::npos);
  // A line per test at 80 columns, a line per pair side by side: every
  // figure of a test that did not finish is a dash.
  const size_t row = text.find("\nSEQ1M Q1T1 Read") + 1;
  // If the row is missing, npos + 1 wraps around to 0, which a real match cannot give, as it lies
  // at least one past the newline.
  ASSERT_NE(row, 0u) << text;
  const std::string stacked = text.substr(row, text.find('\n', row) - row);
  EXPECT_EQ(std::count(stacked.begin(), stacked.end(), '-'), 4) << stacked;
  EXPECT_NE(text.find("Lat us"), std::string::npos);
  // Side by side, a pair whose tests did not finish shows dashes.
  style.width = 200;
  const std::string wide = render_text(c, aggregate({r}), style);
  const size_t pair = wide.find("\nSEQ1M Q1T1") + 1;
  ASSERT_NE(pair, 0u) << wide;
  const std::string line = wide.substr(pair, wide.find('\n', pair) - pair);
  EXPECT_EQ(std::count(line.begin(), line.end(), '-'), 8) << line;
}

}  // namespace
}  // namespace kcli

namespace kcli {
namespace {

// A run in which every test was measured: SEQ tests at `seq_mbps`, RND
// tests at `rnd_iops`, every mean latency `lat_us` and the p99 `p99_us`,
// each test with a detail report whose series is `series`.
RunReport measured(double seq_mbps, double rnd_iops, double lat_us, double p99_us,
                   const std::vector<double>& series = std::vector<double>(20, 100.0)) {
  // MB/s and IOPS are kept consistent with the transfer size, 4096 bytes for RND tests and 1 MiB
  // for SEQ tests. For example, 20000 IOPS become 81.92 MB/s, and 900 MB/s become about 858.3
  // IOPS.
  RunReport r;
  r.state = 3;
  r.has_detail = true;
  r.detail.state = 3;
  for (int i = 0; i < kTestCount; ++i) {
    const bool rnd = kPlan[i].random;
    r.tests[i] = {true, rnd ? rnd_iops * 4096 / 1e6 : seq_mbps,
                  rnd ? rnd_iops : seq_mbps * 1e6 / (1 << 20), lat_us};
    TestDetail& d = r.detail.tests[i];
    d.present = d.done = true;
    d.ops = 1000;
    // Ordered as min, p50, p90, p99, p99.9, p99.99 and max. With a mean of 48.5 and a p99 of
    // 123.25 this gives 24.25, 48.5, 72.75, then 123.25 three times, and 135.575, the figures the
    // latency table test expects in rounded form.
    d.lat_us = {lat_us / 2, lat_us, lat_us * 1.5, p99_us, p99_us, p99_us, p99_us * 1.1};
    d.mbps_over_time = series;
  }
  return r;
}

// The lines of `text`, and the table's part of them: up to the first blank
// line after the headings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and yields an empty string for a blank line, which table_lines uses
  // to find the end of the table.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Splitting on white space makes the checks independent of column padding. A label such as "RND4K
// Q1T1 Read" takes up three fields, so in a one-test-per-line table the MB/s are f[3], the mean
// latency f[5] and the p99 f[6].
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Looks for all eight block widths, from one eighth to a full cell, since a short bar may consist
// of a partial cell alone. Bars drawn with '#' are not recognised. Sparklines use the full block
// as well, so a caller that counts bars must pass in table lines and nothing below them.
bool has_bar(const std::string& line) {
  for (const char* b : {"\u258F", "\u258E", "\u258D", "\u258C", "\u258B", "\u258A", "\u2589",
                        "\u2588"}) {
    if (line.find(b) != std::string::npos) return true;
  }
  return false;
}

// The table's lines: from the heading "Test" to the next blank line.
std::vector<std::string> table_lines(const std::string& text) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : lines_of(text)) {
    // The second condition starts the table at a heading that names both Read and Write, for
    // layouts whose first heading line does not begin with "Test".
    if (line.rfind("Test", 0) == 0 || (!in && line.find("Read") != std::string::npos &&
                                       line.find("Write") != std::string::npos)) {
      in = true;
    }
    // Stops at the first blank line after the heading, which keeps the sparklines and the latency
    // table below out of the result.
    if (in && line.empty()) break;
    if (in) out.push_back(line);
  }
  return out;
}

TEST(TextTable, FitsEveryWidthWithTheLargestFigures) {
  const std::vector<RunReport> typical = {measured(3456.7, 123456.7, 123.4, 456.7)};
  // The largest figures the library produces: MB/s of 6 digits, IOPS of 7,
  // a mean latency just below 0.1 s and a p99 of a minute.
  const std::vector<RunReport> extreme = {measured(999999.99, 9999999.9, 99999.9, 60e6)};
  // Spreads the three runs far apart, so that median and range differ and the table needs more
  // room. The same largest figures that still have bars at 80 columns with one run lose them with
  // three, and at 132 columns three runs are still stacked where one run is paired at 100.
  const std::vector<RunReport> extreme3 = {measured(999999.99, 9999999.9, 99999.9, 60e6),
                                           measured(100000, 1000000, 10000, 1e6),
                                           measured(123456, 1234567, 12345, 9e6)};
  struct Case {
    const char* what;
    std::vector<RunReport> runs;
    int width;
    Layout layout;
  };
  const Case kCases[] = {
      {"typical, wide terminal", typical, 200, Layout::kPairsWithBars},
      {"typical, 100 columns", typical, 100, Layout::kPairsWithBars},
      {"typical, 80 columns", typical, 80, Layout::kStackedWithBars},
      {"typical, a file or pipe", typical, 0, Layout::kStackedWithBars},
      // Narrow figures leave room for bars even at 60 columns.
      {"typical, 60 columns", typical, 60, Layout::kStackedWithBars},
      {"extreme, wide terminal", extreme, 160, Layout::kPairsWithBars},
      {"extreme, 100 columns", extreme, 100, Layout::kPairsWithBars},
      {"extreme, 90 columns", extreme, 90, Layout::kStackedWithBars},
      {"extreme, 80 columns", extreme, 80, Layout::kStackedWithBars},
      {"extreme, 60 columns", extreme, 60, Layout::kStacked},
      {"extreme, three runs, 80 columns", extreme3, 80, Layout::kStacked},
      {"extreme, three runs, 132 columns", extreme3, 132, Layout::kStackedWithBars},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Context ctx = context(KESTRUM_ALL_TESTS, static_cast<int>(c.runs.size()));
    ctx.plan.duration_ms = 5000;
    // Adds the latency table and a warning longer than 80 columns, so the width check below also
    // covers the table under the main one and the wrapping of long messages.
    ctx.latency = true;
    ctx.warnings = {"test RND4K Q32T1 Write in run 2: 3 of 32 workers stopped on EIO (I/O error "
                    "reported by the device); its figures come from the others"};
    Style style;
    style.width = c.width;
    const Stats stats = aggregate(c.runs);
    // The layout is checked twice: as choose_layout reports it, and through the number of bars in
    // the rendered text, so the choice and the drawing cannot drift apart unnoticed.
    EXPECT_EQ(choose_layout(ctx, stats, style), c.layout);
    const std::string text = render_text(ctx, stats, style);
    // A width of 0 stands for a file or pipe, which is laid out as for 80 columns.
    const size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 80;
    // Uses columns() instead of the string's size because a block character takes three bytes in
    // UTF-8, so a byte count would reject lines that fit.
    for (const std::string& line : lines_of(text)) EXPECT_LE(columns(line), width) << line;
    const std::vector<std::string> table = table_lines(text);
    const size_t bars = std::count_if(table.begin(), table.end(), has_bar);
    // Paired layout has one line per read and write pair, four in all; stacked layout has one per
    // test, eight in all. Tests of one kind have equal figures within a run, so no bar shrinks to
    // nothing and the count is exact.
    EXPECT_EQ(bars, c.layout == Layout::kStacked ? 0u : c.layout == Layout::kPairsWithBars ? 4u : 8u)
        << text;
    // The latency columns switch to ms before a figure gets too wide.
    if (c.runs.size() > 1 || c.runs[0].tests[0].lat_us > 1e4) {
      EXPECT_NE(text.find("p99 ms"), std::string::npos) << text;
    }
  }
}

TEST(TextTable, BarsCompareLikeWithLike) {
  // IOPS decide among the 4 KiB tests, MB/s among the 1 MiB tests: the
  // fastest of each kind fills its bar, however the kinds compare.
  RunReport r = measured(1000, 10000, 100, 200);
  r.tests[2].mbps = 250;      // SEQ1M Q1T1 Read: a quarter of the fastest
  r.tests[6].iops = 5000;     // RND4K Q1T1 Read: half the fastest IOPS
  Style style;
  style.width = 80;
  style.utf8 = false;         // '#' bars: whole cells, easy to count
  const std::string text = render_text(context(KESTRUM_ALL_TESTS, 1), aggregate({r}), style);
  // Takes the line that starts with the label and counts its '#' cells. This needs the stacked
  // layout that a width of 80 gives; in a paired layout one line would hold the bars of two tests.
  auto cells = [&text](const char* label) {
    const size_t at = text.find(std::string("\n") + label + " ");
    EXPECT_NE(at, std::string::npos) << label << "\n" << text;
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    return std::count(line.begin(), line.end(), '#');
  };
  const long full = cells("SEQ1M Q8T1 Read");
  EXPECT_GE(full, 10);  // the narrowest bar the table draws
  // 10000 IOPS of 4096 bytes are 40.96 MB/s, so on a common MB/s scale this bar would be about a
  // twenty-fourth of the SEQ1M one. Equal lengths show that the two kinds are scaled separately.
  EXPECT_EQ(cells("RND4K Q32T1 Read"), full);
  // Expected lengths are rounded to whole cells, halves away from zero: a full bar of 10 cells
  // would give 3 for a quarter and 5 for a half.
  EXPECT_EQ(cells("SEQ1M Q1T1 Read"), std::lround(full / 4.0));
  EXPECT_EQ(cells("RND4K Q1T1 Read"), std::lround(full / 2.0));
}

TEST(TextTable, P99AndOverTimeUnderTheTable) {
  std::vector<double> rising;
  for (int i = 0; i < 40; ++i) rising.push_back(100.0 + 10.0 * i);
  struct Case {
    const char* what;
    std::vector<double> series;
    // Matches the length of the series at 250 ms per point in each case: 40 points for 10000 ms,
    // 20 for 5000 and 12 for 3000.
    uint32_t duration_ms;
    const char* verdict;
  };
  // A test shorter than 10 s is not judged: its line ends with the sparkline.
  const Case kCases[] = {
      {"flat", std::vector<double>(40, 500.0), 10000, "steady"},
      {"rising", rising, 10000, "not steady: still rising (try a longer -t)"},
      {"5 s, flat", std::vector<double>(20, 500.0), 5000, "\u2588"},
      {"shorter than 5 s", std::vector<double>(12, 500.0), 3000, "\u2588"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Context ctx = context(KESTRUM_RND4K_Q1T1_READ, 1);
    ctx.plan.duration_ms = c.duration_ms;
    const std::string text =
        render_text(ctx, aggregate({measured(900, 20000, 48.5, 123.25, c.series)}), Style{});
    const std::vector<std::string> lines = lines_of(text);
    const auto row = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("RND4K Q1T1 Read ", 0) == 0;
    });
    ASSERT_NE(row, lines.end()) << text;
    const std::vector<std::string> f = fields(*row);
    ASSERT_GE(f.size(), 7u) << *row;
    EXPECT_EQ(f[5], "48.5");  // the mean, then the p99
    EXPECT_EQ(f[6], "123");
    // The label starts two lines: first the table row, then the line with the sparkline. Searching
    // from row + 1 finds the second one.
    const auto spark = std::find_if(row + 1, lines.end(), [](const std::string& l) {
      return l.rfind("RND4K Q1T1 Read ", 0) == 0;
    });
    ASSERT_NE(spark, lines.end()) << text;
    EXPECT_TRUE(spark->find("\u2581") != std::string::npos ||
                spark->find("\u2588") != std::string::npos) << *spark;
    // Compares the end of the line, in bytes. For the short runs the expected ending is the full
    // block itself, which shows that no verdict follows the sparkline.
    EXPECT_EQ(spark->substr(spark->size() - strlen(c.verdict)), c.verdict) << *spark;
    // The heading names a steady state only where one was judged.
    EXPECT_EQ(text.find("and steady state") != std::string::npos, c.duration_ms >= 10000);
  }
}

// The unit is chosen per column, not per cell. One maximum of 250000 µs turns the max column to ms
// for both rows, while the other columns, whose largest value is 2500, stay in µs.
TEST(TextTable, LatencyTableInUnitsThatFit) {
  Context ctx = context(KESTRUM_SEQ1M_Q8T1_READ | KESTRUM_RND4K_Q1T1_READ, 1);
  ctx.latency = true;
  RunReport r = measured(900, 20000, 48.5, 123.25);
  r.detail.tests[0].lat_us = {12.5, 800, 900, 1500, 2000, 2500, 250000};  // max: 0.25 s
  const std::string text = render_text(ctx, aggregate({r}), Style{});
  const std::vector<std::string> lines = lines_of(text);
  const auto head = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("Latency", 0) == 0; });
  ASSERT_NE(head, lines.end()) << text;
  EXPECT_EQ(fields(*head),
            (std::vector<std::string>{"Latency", "min", "p50", "p90", "p99", "p99.9", "p99.99",
                                      "max"}));
  EXPECT_EQ(fields(head[1]), (std::vector<std::string>{"per", "transfer", "\u00b5s", "\u00b5s",
                                                       "\u00b5s", "\u00b5s", "\u00b5s", "\u00b5s",
                                                       "ms"}));
  EXPECT_EQ(fields(head[2]), (std::vector<std::string>{"SEQ1M", "Q8T1", "Read", "12.5", "800",
                                                       "900", "1500", "2000", "2500", "250"}));
  // The maximum of 135.575 µs becomes 0.14 in the ms column. 24.25 and 72.75 are exact ties, and
  // the expected 24.2 and 72.8 take the even last digit.
  EXPECT_EQ(fields(head[3]), (std::vector<std::string>{"RND4K", "Q1T1", "Read", "24.2", "48.5",
                                                       "72.8", "123", "123", "123", "0.14"}));
}

TEST(TextTable, BufferedTestsAreMarkedAndExplained) {
  RunReport r = measured(900, 20000, 48.5, 123.25);
  // Both tests of the pair get the same reason, so the note under the table names the pair once,
  // as "SEQ1M Q8T1". The RND4K Q1T1 read below is buffered without its write, so its note has to
  // say Read.
  for (int i : {0, 1}) {
    r.detail.tests[i].buffered = true;
    r.detail.tests[i].io_reason = "EINVAL";
  }
  r.detail.tests[6].buffered = true;
  r.detail.tests[6].io_reason = "page cache";
  const Context ctx = context(KESTRUM_ALL_TESTS, 1);
  const Stats stats = aggregate({r});
  const std::string text = render_text(ctx, stats, Style{});
  for (const std::string& line : table_lines(text)) {
    if (line.rfind("Test", 0) == 0) continue;
    // Matching the pair's label without an operation covers its read and its write row; the RND4K
    // label includes Read so that its unbuffered write row is expected to have no mark.
    const bool buffered = line.rfind("SEQ1M Q8T1", 0) == 0 || line.rfind("RND4K Q1T1 Read", 0) == 0;
    const std::vector<std::string> f = fields(line);
    ASSERT_GE(f.size(), 4u) << line;
    EXPECT_EQ(f[3], buffered ? (f[3].substr(0, f[3].size() - 1) + "~") : f[3]) << line;
    EXPECT_EQ(f[3].back() == '~', buffered) << line;  // the mark follows the MB/s
  }
  EXPECT_NE(text.find("\n~ SEQ1M Q8T1 ran buffered: direct I/O refused by the file system: "
                      "figures\n  include the page cache\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n~ RND4K Q1T1 Read ran buffered: the file system does not do direct I/O "
                      "on this\n"),
            std::string::npos)
      << text;
  const std::string md = render_markdown(ctx, stats);
  // Markdown and CSV say "buffered" in words where the text table uses '~', and the Markdown note
  // stays on one line while the text note wraps with an indent.
  EXPECT_NE(md.find("| SEQ1M Q8T1 | 900.00 (buffered) |"), std::string::npos) << md;
  EXPECT_NE(md.find("*SEQ1M Q8T1 ran buffered: direct I/O refused by the file system: figures "
                    "include the page cache.*"),
            std::string::npos)
      << md;
  const std::string csv = render_csv(stats);
  EXPECT_NE(csv.find("SEQ1M Q8T1,read,1,900.00,"), std::string::npos) << csv;
  const std::vector<std::string> rows = lines_of(csv);
  // A heading and one row for each of the eight tests. Row k belongs to test k - 1, so the
  // buffered tests 0, 1 and 6 are rows 1, 2 and 7.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0].substr(rows[0].size() - 3), ",io");
  for (size_t k = 1; k < rows.size(); ++k) {
    const bool buffered = k == 1 || k == 2 || k == 7;
    EXPECT_EQ(rows[k].substr(rows[k].rfind(',') + 1), buffered ? "buffered" : "direct") << rows[k];
  }
}

// With the header off, the facts the banner already gave must not be printed again, but the
// outcome, known only after the run, must be, and at the very start of the text. The labels are
// searched with their padding, so the bare word elsewhere would not count.
TEST(TextTable, UnderTheBannerTheHeaderSaysOnlyWhatIsNew) {
  Context ctx = context(KESTRUM_RND4K_Q1T1_READ, 1);
  ctx.memory = true;
  ctx.outcome = "cancelled by SIGINT after the last test";
  Style style;
  style.header = false;
  const std::string text = render_text(ctx, aggregate({measured(900, 20000, 48.5, 123.25)}), style);
  for (const char* gone : {"kestrum 1.0.0", "Directory  ", "Settings   ", "memory file system"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(text.rfind("Outcome    cancelled by SIGINT", 0), 0u) << text;
}

}  // namespace
}  // namespace kcli

namespace kcli {
namespace {

// The run index counts from zero and the text from one: index 1 of 3 reads "in run 2", and a
// single run is not numbered. The remark that the figures come from the other workers appears only
// if the test was still measured, so the test that lost its one worker goes without it.
TEST(Failures, WorkerWarningsAndTheCauseOfAFailedRun) {
  RunReport r = measured(900, 20000, 48.5, 123.25);
  r.detail.tests[0].worker_errors = 3;
  r.detail.tests[0].worker_errno = "EIO";
  r.detail.tests[7].worker_errors = 1;  // the only worker: the test is not measured
  r.detail.tests[7].worker_errno = "ENOSPC";
  r.detail.tests[7].done = false;
  EXPECT_EQ(worker_warnings(r, 0, 1),
            (std::vector<std::string>{
                "test SEQ1M Q8T1 Read: 3 of 8 workers stopped on EIO (I/O error or a transfer "
                "cut short); its figures come from the others",
                "test RND4K Q1T1 Write: 1 of 1 worker stopped on ENOSPC (disk full)"}));
  EXPECT_EQ(worker_warnings(r, 1, 3)[0].rfind("test SEQ1M Q8T1 Read in run 2: 3 of 8", 0), 0u);
  // The worker counts are still in the detail, but without has_detail they must be ignored.
  r.has_detail = false;
  EXPECT_TRUE(worker_warnings(r, 0, 1).empty());

  RunReport failed;
  failed.state = KESTRUM_STATE_ERROR;
  failed.error = "failed to create test file (disk full or access denied)";
  EXPECT_EQ(failure_text(failed), failed.error);  // no detail: the library's text alone
  failed.has_detail = true;
  // The system's message is joined into the sentence with a small first letter, "too many open
  // files", followed by the symbolic errno name.
  failed.detail.errno_name = "EMFILE";
  failed.detail.errno_text = "Too many open files";
  EXPECT_EQ(failure_text(failed),
            "failed to create test file (disk full or access denied); cause: too many open "
            "files, errno EMFILE");
}

// One test object of a detail report as the library writes it.
std::string detail_test(const char* label, int done, const char* figures) {
  // The figures argument is pasted in as raw JSON members, so it must hold complete "name":value
  // pairs with no comma at either end.
  return std::string("{\"test\":\"") + label + "\",\"done\":" + std::to_string(done) +
         ",\"io\":\"direct\",\"io_checked\":true,\"ops\":10," + figures +
         ",\"lat_us\":{\"min\":1.00,\"p50\":1.00,\"p90\":1.00,\"p99\":1.00,"
         "\"p99_9\":1.00,\"p99_99\":1.00,\"max\":1.00},\"interval_ms\":250,"
         "\"mbps_over_time\":[],\"interval_lengths_ms\":[],\"worker_errors\":0,"
         "\"histogram_ns\":[]}";
}

// A failed run's result report holds only the error; its detail report
// gives the figures of the tests measured before the failure, which the
// report then shows beside the test the failure stopped.
TEST(Failures, AFailedRunKeepsItsMeasuredFiguresAndNamesItsTest) {
  const std::string seq8 = detail_test(
      "SEQ1M Q8T1 Read", 1, "\"mbps\":2345.68,\"iops\":2237.1,\"mean_lat_us\":3571.4");
  const std::string seq1 = detail_test(
      "SEQ1M Q1T1 Read", 1, "\"mbps\":1987.65,\"iops\":1895.5,\"mean_lat_us\":527.3");
  // done is 0 although the test is listed, which means it was started and not finished. That is
  // how the stopped test is recognised.
  const std::string rnd =
      detail_test("RND4K Q32T1 Read", 0, "\"mbps\":0.00,\"iops\":0.0,\"mean_lat_us\":0.0");
  // EAGAIN gets its own wording here, in place of the "Resource temporarily unavailable" that the
  // detail report below supplies.
  const std::string cause = "; cause: cannot create threads (resource limit), errno EAGAIN";
  struct Case {
    const char* what;
    const char* error;
    std::string tests;  // the detail report's tests; "none": no detail report
    std::vector<int> want_kept;
    const char* want_failed;
    std::string want_outcome;
  };
  // The outcome adds "in RND4K Q32T1 Read" only where the error text does not name the test
  // already. An empty tests list still allows the cause to be given, since the errno belongs to
  // the whole detail report. Without a detail report there is no cause, and no failed test is
  // reported even though the error text names one.
  const Case kCases[] = {
      {"a test failed after two were measured", "I/O error during RND4K Q32T1 Read",
       seq8 + "," + seq1 + "," + rnd, {0, 2}, "RND4K Q32T1 Read",
       "run failed: I/O error during RND4K Q32T1 Read" + cause},
      {"an error text that names no test", "test file replaced during the run",
       seq8 + "," + rnd, {0}, "RND4K Q32T1 Read",
       "run failed: test file replaced during the run in RND4K Q32T1 Read" + cause},
      {"the fill failed: no test started",
       "failed to create test file (disk full or access denied)", "", {}, "",
       "run failed: failed to create test file (disk full or access denied)" + cause},
      {"no detail report", "I/O error during RND4K Q32T1 Read", "none", {}, "",
       "run failed: I/O error during RND4K Q32T1 Read"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RunReport r = parsed("{\"state\":5,\"error\":\"" + std::string(c.error) + "\"}");
    if (c.tests != "none") {
      Result<RunDetail> d = parse_detail(
          "{\"schema\":1,\"state\":5,\"errno\":\"EAGAIN\",\"errno_text\":\"Resource "
          "temporarily unavailable\",\"tests\":[" + c.tests + "]}");
      ASSERT_TRUE(d.ok()) << d.error().text;
      r.detail = *d;
      r.has_detail = true;
    }
    // Copies the figures of finished tests from the detail report into tests, where aggregate
    // looks for them, so it has to run after the detail is attached and before the statistics are
    // made.
    keep_measured(&r);
    std::vector<int> kept;
    for (int i = 0; i < kTestCount; ++i) {
      if (r.tests[i].done) kept.push_back(i);
    }
    EXPECT_EQ(kept, c.want_kept);
    EXPECT_EQ(failed_test(r), c.want_failed);
    EXPECT_EQ(failure_outcome(r), c.want_outcome);
    const Stats stats = aggregate({r});
    for (const int i : c.want_kept) EXPECT_EQ(stats[i].mbps.n, 1);
  }
  // The figures are the library's, as the result report would give them.
  RunReport r = parsed("{\"state\":5,\"error\":\"I/O error during RND4K Q32T1 Read\"}");
  Result<RunDetail> d =
      parse_detail("{\"schema\":1,\"state\":5,\"tests\":[" + seq8 + "," + rnd + "]}");
  ASSERT_TRUE(d.ok()) << d.error().text;
  r.detail = *d;
  r.has_detail = true;
  keep_measured(&r);
  // Exact comparison works because the figures are passed on without arithmetic: the same decimal
  // text parses to the same double.
  EXPECT_EQ(r.tests[0].mbps, 2345.68);
  EXPECT_EQ(r.tests[0].iops, 2237.1);
  EXPECT_EQ(r.tests[0].lat_us, 3571.4);
  // A completed run keeps its result report's own figures.
  RunReport done = parsed(kReport);
  // Attaches a detail report that disagrees on purpose: 2345.68 MB/s for a test the result report
  // puts at 9123.45, and an unfinished RND4K Q32T1 Read. For a run in state 3 neither may change
  // the figures or name a failed test.
  done.detail = *d;
  done.has_detail = true;
  keep_measured(&done);
  EXPECT_EQ(done.tests[0].mbps, 9123.45);
  EXPECT_FALSE(done.tests[4].done);
  EXPECT_EQ(failed_test(done), "");
}

}  // namespace
}  // namespace kcli
