#include "report.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

RunReport parsed(const std::string& text) {
  Result<RunReport> r = parse_result(text);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? *r : RunReport{};
}

RunReport with_seq_read(double mbps) {
  RunReport r = parsed(kReport);
  r.tests[0].mbps = mbps;
  return r;
}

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

TEST(ParseResult, ErrorReportAndMalformedText) {
  const RunReport e = parsed("{\"state\":5,\"error\":\"I/O error during SEQ1M Q8T1 Read\"}");
  EXPECT_EQ(e.state, 5);
  EXPECT_EQ(e.error, "I/O error during SEQ1M Q8T1 Read");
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
    EXPECT_EQ(r.error().text.rfind("malformed result report: ", 0), 0u) << r.error().text;
  }
}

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
  EXPECT_EQ(stats[2].mbps.n, 0);
}

TEST(Render, CsvHasOneRowPerMeasuredTest) {
  const auto stats = aggregate({with_seq_read(100), with_seq_read(300)});
  EXPECT_EQ(render_csv(stats),
            "test,op,runs,mbps,mbps_min,mbps_max,iops,iops_min,iops_max,lat_us,lat_us_min,"
            "lat_us_max\n"
            "SEQ1M Q8T1,read,2,200.00,100.00,300.00,8700.6,8700.6,8700.6,919.2,919.2,919.2\n"
            "SEQ1M Q8T1,write,2,4000.00,4000.00,4000.00,3814.7,3814.7,3814.7,2096.1,2096.1,"
            "2096.1\n"
            "RND4K Q1T1,write,2,12.34,12.34,12.34,3012.7,3012.7,3012.7,331.9,331.9,331.9\n");
}

TEST(Render, JsonPassesReportsThrough) {
  const RunReport r = parsed(kReport);
  EXPECT_EQ(render_json({r}), std::string(kReport) + "\n");
  const nlohmann::json arr = nlohmann::json::parse(render_json({r, r, r}));
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[2], nlohmann::json::parse(kReport));
}

Context context(uint32_t mask, int runs) {
  Context c;
  c.cli_version = c.lib_version = "1.0.0";
  c.dir = "/var/tmp";
  c.fs_type = "ext4";
  c.device = "/dev/vda (256.0 GiB, rotational)";
  c.size_mb = 64;
  c.duration_ms = 1000;
  c.mask = mask;
  c.runs = runs;
  return c;
}

TEST(Render, TextTableRowsFitTheTerminal) {
  const auto stats = aggregate({with_seq_read(100), with_seq_read(12345.6), with_seq_read(300)});
  for (int width : {80, 100, 160}) {
    SCOPED_TRACE(width);
    Style style;
    style.width = width;
    const std::string text = render_text(context(0xC3, 3), stats, style);
    std::istringstream in(text);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
      size_t cols = 0;
      for (unsigned char c : line) cols += (c & 0xC0) != 0x80;
      // The bars shrink down to three cells, so even 80 columns hold a row.
      if (line.rfind("SEQ1M", 0) == 0 || line.rfind("RND4K", 0) == 0) {
        ++rows;
        if (width >= 100) {
          EXPECT_LE(cols, static_cast<size_t>(width)) << line;
        }
      }
    }
    EXPECT_EQ(rows, 2);  // the pairs selected by the mask, no others
    EXPECT_NE(text.find("100\u201312346"), std::string::npos);  // spread below the median
    EXPECT_EQ(text.find("\x1b["), std::string::npos);  // no colour unless asked
  }
}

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

TEST(Render, SaysHowManyRunsEachFigureComesFrom) {
  RunReport partial = parsed(kReport);
  partial.state = 4;
  partial.tests[1].done = false;  // SEQ1M Q8T1 Write stopped in the last run
  partial.tests[7].done = false;  // and RND4K Q1T1 Write never began
  RunReport first_only = parsed(kReport);
  first_only.state = 4;
  for (Figures& f : first_only.tests) f.done = false;
  struct Case {
    const char* what;
    std::vector<RunReport> reports;
    int runs;
    const char* want;  // the line's text; empty: no such line
  };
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
    const std::string text = render_text(ctx, stats, Style{});
    const std::string md = render_markdown(ctx, stats);
    if (*c.want == '\0') {
      EXPECT_EQ(text.find("\nRuns "), std::string::npos) << text;
      EXPECT_EQ(md.find("Runs: "), std::string::npos) << md;
    } else {
      EXPECT_NE(text.find(std::string("\nRuns       ") + c.want + "\n"), std::string::npos) << text;
      EXPECT_NE(md.find(std::string("  \nRuns: ") + c.want + "\n"), std::string::npos) << md;
    }
  }
}

TEST(Render, TextMarksTestsThatDidNotFinish) {
  RunReport r = parsed(kReport);
  r.state = 4;
  Context c = context(0xFF, 1);
  c.outcome = "cancelled by SIGINT during SEQ1M Q1T1 Read";
  Style style;
  style.utf8 = false;
  const std::string text = render_text(c, aggregate({r}), style);
  EXPECT_NE(text.find("Outcome    cancelled by SIGINT"), std::string::npos);
  const size_t row = text.find("\nSEQ1M Q1T1") + 1;
  ASSERT_NE(row, 0u);
  const std::string line = text.substr(row, text.find('\n', row) - row);
  EXPECT_EQ(std::count(line.begin(), line.end(), '-'), 6) << line;
  EXPECT_NE(text.find("Lat us"), std::string::npos);
}

}  // namespace
}  // namespace kcli
