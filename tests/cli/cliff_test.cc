// The change-point test on tables of synthetic throughput series: falls
// found where they are, at the levels they have, and the shapes that are
// no cliff (noise, rises, ramps, lone slow or fast intervals, short series);
// the size of a file that fills the free space, and the chart that marks
// the fall.
#include "model/cliff.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/html_charts.h"

namespace kcli {
namespace {

struct Trace {
  std::vector<double> mbps;
  std::vector<double> lengths_ms;
};

// `n` intervals of 250 ms at `level`, with noise of `noise` (a share of the
// level) drawn as the mean of three uniform draws, so it is bell-shaped and
// bounded; the generator is seeded, so every series is the same each run.
Trace level(size_t n, double level, double noise = 0, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  Trace s;
  for (size_t i = 0; i < n; ++i) {
    double u = 0;
    for (int k = 0; k < 3; ++k) u += static_cast<double>(gen()) / 4294967295.0 * 2 - 1;
    s.mbps.push_back(level * (1 + noise * u / 3 * 1.7));
    s.lengths_ms.push_back(250);
  }
  return s;
}

Trace then(Trace a, const Trace& b) {
  a.mbps.insert(a.mbps.end(), b.mbps.begin(), b.mbps.end());
  a.lengths_ms.insert(a.lengths_ms.end(), b.lengths_ms.begin(), b.lengths_ms.end());
  return a;
}

Trace with(Trace s, size_t i, double mbps) {
  s.mbps[i] = mbps;
  return s;
}

// From `from` to `to` MB/s in equal steps over `n` intervals of 250 ms.
Trace ramp(size_t n, double from, double to) {
  Trace s;
  for (size_t i = 0; i < n; ++i) {
    s.mbps.push_back(from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1));
    s.lengths_ms.push_back(250);
  }
  return s;
}

// The intervals of `s` from `from` on, `factor` times as long (a series
// that was folded, or whose later samples ran late).
// `pairs` pairs of intervals at `lo` and `hi`: a level that whole
// transfers quantise, as a throttled device's is.
Trace alternating(size_t pairs, double lo, double hi) {
  Trace s;
  for (size_t i = 0; i < 2 * pairs; ++i) {
    s.mbps.push_back(i % 2 ? hi : lo);
    s.lengths_ms.push_back(250);
  }
  return s;
}

Trace stretched(Trace s, size_t from, double factor) {
  for (size_t i = from; i < s.lengths_ms.size(); ++i) s.lengths_ms[i] *= factor;
  return s;
}

// The bytes the series wrote in its first `ms`, each interval at its figure.
double bytes_until(const Trace& s, double ms) {
  double at = 0, bytes = 0;
  for (size_t i = 0; i < s.mbps.size() && at < ms; ++i) {
    bytes += s.mbps[i] * 1e3 * std::fmin(s.lengths_ms[i], ms - at);
    at += s.lengths_ms[i];
  }
  return bytes;
}

TEST(Cliff, FallsAreFoundWhereTheyAre) {
  struct Case {
    const char* what;
    Trace series;
    double at_ms, before, after;  // where the fall is, and its two levels
    double at_tolerance_ms;
    double level_tolerance = 0.01;  // a share of each level
  };
  const Case kCases[] = {
      {"clean fall on an interval's edge", then(level(60, 3100), level(140, 850)), 15000, 3100,
       850, 1},
      {"fall inside an interval, 40% of it still fast",
       then(then(level(60, 3100), level(1, 0.4 * 3100 + 0.6 * 850)), level(139, 850)), 15100,
       3100, 850, 1},
      {"fall with 5% noise on both sides",
       then(level(60, 3100, 0.05, 7), level(140, 850, 0.05, 8)), 15000, 3100, 850, 250},
      // The noise of the part of each side that is averaged stays in it.
      {"fall with 20% noise after it (a device collecting garbage)",
       then(level(60, 3100, 0.02, 3), level(140, 850, 0.20, 4)), 15000, 3100, 850, 250, 0.03},
      {"fall of 20% with little noise", then(level(40, 1000, 0.01, 5), level(40, 800, 0.01, 6)),
       10000, 1000, 800, 250},
      {"fall early: one second fast, then slow", then(level(4, 2000), level(100, 500)), 1000,
       2000, 500, 1},
      {"fall late: one second slow at the end", then(level(100, 2000), level(4, 500)), 25000,
       2000, 500, 1},
      {"a lone slow interval after the fall is no second fall",
       with(then(level(60, 3100), level(140, 850)), 100, 100), 15000, 3100, 850, 1, 0.02},
      {"intervals twice as long after the fall (folded)",
       stretched(then(level(60, 3100), level(70, 850)), 60, 2), 15000, 3100, 850, 1},
      // The throttled loop device's shape: a burst where the series starts,
      // a level of whole transfers, a stall where the limit fell.
      {"a burst at the start and a stall at the fall leave the levels",
       then(then(then(Trace{{54.4, 50.2}, {250, 250}}, alternating(8, 33.5, 46.1)),
                 Trace{{0.0}, {250}}),
            alternating(20, 8.4, 12.6)),
       4500, 39.8, 10.5, 250},
      {"folded intervals on both sides, fall inside one",
       stretched(then(then(level(30, 3100), level(1, 0.5 * 3100 + 0.5 * 850)), level(70, 850)),
                 0, 4),
       30500, 3100, 850, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Cliff got = find_cliff(c.series.mbps, c.series.lengths_ms);
    ASSERT_TRUE(got.found) << cliff_text(got);
    EXPECT_NEAR(got.at_ms, c.at_ms, c.at_tolerance_ms);
    EXPECT_NEAR(got.before_mbps, c.before, c.level_tolerance * c.before);
    EXPECT_NEAR(got.after_mbps, c.after, c.level_tolerance * c.after);
    // The bytes are what the series wrote until the fall.
    EXPECT_NEAR(got.at_bytes, bytes_until(c.series, got.at_ms), 0.01 * got.at_bytes);
    EXPECT_GE(got.t, kCliffMinT);
  }
}

TEST(Cliff, ShapesThatAreNoCliff) {
  struct Case {
    const char* what;
    Trace series;
    double mean;  // the figure "no cliff" gives: the series' mean over time
  };
  const Case kCases[] = {
      {"flat", level(200, 1000), 1000},
      {"rise: slow first, then fast", then(level(60, 850), level(140, 3100)), 0},
      {"ramp down from 3000 to 1000", ramp(200, 3000, 1000), 2000},
      {"ramp down with a flat start", then(level(20, 3000), ramp(180, 3000, 1000)), 0},
      {"one slow interval in the middle", with(level(200, 1000), 100, 100), 0},
      {"one stall to zero in the middle", with(level(200, 1000), 100, 0), 0},
      {"one slow interval at the end", with(level(200, 1000), 199, 100), 0},
      {"three slow intervals at the end: under a second",
       then(level(197, 1000), level(3, 100)), 0},
      {"one fast interval at the start", with(level(200, 1000), 0, 2500), 0},
      {"two fast intervals at the start", with(with(level(200, 1000), 0, 2500), 1, 2500), 0},
      {"a fall of 10%: below the step that counts", then(level(100, 1000), level(100, 900)),
       950},
      {"short: seven intervals with a fall", then(level(4, 2000), level(3, 500)), 0},
      {"short: a fall with under a second on each side",
       stretched(then(level(4, 2000), level(4, 500)), 0, 0.8), 0},
      {"single interval", level(1, 700), 700},
      {"empty", Trace{}, 0},
      {"lengths that do not match", Trace{{1000, 1000, 500}, {250, 250}}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Cliff got = find_cliff(c.series.mbps, c.series.lengths_ms);
    EXPECT_FALSE(got.found) << cliff_text(got);
    if (c.mean > 0) {
      EXPECT_NEAR(got.before_mbps, c.mean, 0.001 * c.mean);
    }
    EXPECT_EQ(got.after_mbps, 0);
    EXPECT_EQ(got.at_ms, 0);
  }
  // No length, no mean: the series is not one the run could give.
  Trace zero = then(level(50, 2000), level(50, 500));
  zero.lengths_ms[10] = 0;
  EXPECT_FALSE(find_cliff(zero.mbps, zero.lengths_ms).found);
  EXPECT_EQ(find_cliff(zero.mbps, zero.lengths_ms).before_mbps, 0);
}

// A steady device whose figures swing never passes: many draws of noise
// as wide as a busy device's, each searched over every split.
TEST(Cliff, SteadyNoiseNeverPasses) {
  struct Case {
    const char* what;
    size_t n;
    double noise;
  };
  const Case kCases[] = {
      {"2 minutes, 10% noise", 480, 0.10},
      {"10 s, 25% noise", 40, 0.25},
      {"60 s, 40% noise", 240, 0.40},
      {"2 s, 40% noise", 8, 0.40},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (uint32_t seed = 1; seed <= 200; ++seed) {
      const Trace s = level(c.n, 1500, c.noise, seed);
      const Cliff got = find_cliff(s.mbps, s.lengths_ms);
      EXPECT_FALSE(got.found) << "seed " << seed << ": " << cliff_text(got);
    }
  }
}

TEST(Cliff, Sentences) {
  struct Case {
    const char* what;
    Cliff cliff;
    const char* want;
  };
  const Case kCases[] = {
      {"gigabytes", {true, 7548, 23.4e9, 3100, 850, 40},
       "fast for the first 23.4 GB (7.5 s) at 3100 MB/s, then 850 MB/s"},
      {"megabytes and slow levels", {true, 2621, 104.9e6, 40.02, 9.94, 40},
       "fast for the first 104.9 MB (2.6 s) at 40 MB/s, then 9.9 MB/s"},
      {"below 10 MB/s one decimal", {true, 2000, 10e6, 5.04, 1.26, 40},
       "fast for the first 10.0 MB (2.0 s) at 5.0 MB/s, then 1.3 MB/s"},
      {"minutes", {true, 125400, 1.2e12, 9600, 2000, 40},
       "fast for the first 1.2 TB (2 min 5 s) at 9600 MB/s, then 2000 MB/s"},
      {"hours", {true, 5 * 3600e3 + 7 * 60e3, 20e12, 1100, 480, 40},
       "fast for the first 20.0 TB (5 h 7 min) at 1100 MB/s, then 480 MB/s"},
      {"no cliff", {false, 0, 0, 1201.6, 0, 0}, "no cliff: 1202 MB/s throughout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cliff_text(c.cliff), c.want);
  }
}

TEST(FillSize, TheFreeSpaceLessItsMargin) {
  constexpr unsigned long long kMiB = 1ull << 20, kGiB = 1ull << 30;
  struct Case {
    const char* what;
    unsigned long long free_bytes, want_mb;
    bool asks;  // whether that file needs the user's consent
  };
  const Case kCases[] = {
      {"nothing free", 0, 0, false},
      {"less than the margin", kGiB - 1, 0, false},
      {"just the margin", kGiB, 0, false},
      {"the margin and 64 MiB", kGiB + 64 * kMiB, 64, false},
      {"10 GiB: the 1 GiB margin, exactly 90%", 10 * kGiB, 9 * 1024, false},
      {"11 GiB: the 1 GiB margin, over 90%", 11 * kGiB, 10 * 1024, true},
      {"50 GiB: 2% is 1 GiB", 50 * kGiB, 49 * 1024, true},
      {"100 GiB: the 2% margin", 100 * kGiB, 98 * 1024, true},
      {"a part MiB left over is not taken", 100 * kGiB + kMiB / 2, 98 * 1024, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fill_size_mb(c.free_bytes), c.want_mb);
    if (c.want_mb > 0) {
      EXPECT_EQ(fill_needs_consent(c.want_mb, c.free_bytes), c.asks);
    }
  }
  // A size the user gave is asked about by the same rule, one MiB past 90%.
  EXPECT_FALSE(fill_needs_consent(9 * 1024, 10 * kGiB));
  EXPECT_TRUE(fill_needs_consent(9 * 1024 + 1, 10 * kGiB));
  EXPECT_TRUE(fill_needs_consent(64, 0));
}

TEST(FillSize, TheQuestionAndTheRefusal) {
  const unsigned long long free_bytes = 80'100'000'000ull;
  const unsigned long long size_mb = fill_size_mb(free_bytes);
  EXPECT_EQ(fill_question(size_mb, free_bytes, "/var/tmp"),
            "the test file takes 78.5 GB of the 80.1 GB free in /var/tmp (98%); write it? [y/N] ");
  // A name that holds a control character is shown escaped, never raw.
  EXPECT_EQ(fill_refusal(size_mb, free_bytes, "/mnt/a\nb"),
            "the test file takes 78.5 GB of the 80.1 GB free in /mnt/a\\x0ab (98%): give --yes "
            "to write it, or a smaller -s");
  EXPECT_EQ(fill_refusal(64, 0, "/mnt/\x1b[2J").find('\x1b'), std::string::npos);
}

TEST(CliffJson, WrittenAndReadBack) {
  const Cliff fall{true, 2621.456, 104857600.4, 40.016, 9.994, 51};
  const Cliff none{false, 0, 0, 1201.555, 0, 0};
  EXPECT_EQ(cliff_json(fall).dump(),
            R"({"found":true,"at_bytes":104857600,"at_ms":2621.46,"before_mbps":40.02,)"
            R"("after_mbps":9.99,"text":"fast for the first 104.9 MB (2.6 s) at 40 MB/s, )"
            R"(then 10.0 MB/s"})");
  EXPECT_EQ(cliff_json(none).dump(),
            R"({"found":false,"mbps":1201.56,"text":"no cliff: 1202 MB/s throughout"})");
  for (const Cliff& c : {fall, none}) {
    const std::optional<Cliff> back = read_cliff(nlohmann::json::parse(cliff_json(c).dump()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(cliff_text(*back), cliff_text(c));
  }

  struct Case {
    const char* what;
    const char* json;
  };
  const Case kBad[] = {
      {"not an object", "[]"},
      {"no found", R"({"mbps":1})"},
      {"found not a boolean", R"({"found":1,"mbps":1})"},
      {"no cliff without its mean", R"({"found":false})"},
      {"a cliff without its bytes", R"({"found":true,"at_ms":1,"before_mbps":2,"after_mbps":1})"},
      {"a level as text", R"({"found":true,"at_bytes":1,"at_ms":1,"before_mbps":"2",)"
                          R"("after_mbps":1})"},
      {"a negative time", R"({"found":true,"at_bytes":1,"at_ms":-1,"before_mbps":2,)"
                          R"("after_mbps":1})"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read_cliff(nlohmann::json::parse(c.json)).has_value());
  }
}

// The x of the chart's cliff line, or -1 without one.
double cliff_x(const std::string& svg) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex("<line class=\"cliff\" x1=\"([0-9.]+)\""))) return -1;
  return std::stod(m[1]);
}

TEST(CliffChart, TheFallIsMarkedWhereItIs) {
  struct Case {
    const char* what;
    Trace series;
    double want_x;  // of the cliff line; -1: none drawn
    const char* axis;
  };
  // The plot spans x = 54 to 388 of the chart's 400 user units.
  const Case kCases[] = {
      {"a fall at 15 s of 50 s", then(level(60, 3100), level(140, 850)), 54 + 334 * 0.3,
       "time (s)"},
      {"a fall at 40 s of 50 s: the words left of the line",
       then(level(160, 3100), level(40, 850)), 54 + 334 * 0.8, "time (s)"},
      {"no cliff: no line", level(200, 1000), -1, "time (s)"},
      {"an hour in minutes, folded", stretched(then(level(60, 3100), level(180, 850)), 0, 60),
       54 + 334 * 0.25, "time (min)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Cliff cliff = find_cliff(c.series.mbps, c.series.lengths_ms);
    const std::string svg =
        sustained_chart("seq1m-q1t1-write", "SEQ1M Q1T1 Write", c.series.mbps,
                        c.series.lengths_ms, cliff)
            .str();
    EXPECT_NE(svg.find("<desc id=\"tp-seq1m-q1t1-write-d\">MB/s of SEQ1M Q1T1 Write over "),
              std::string::npos);
    EXPECT_NE(svg.find(": " + cliff_text(cliff) + "</desc>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(std::string(">") + c.axis + "<"), std::string::npos);
    EXPECT_EQ(svg.find("<polyline") != std::string::npos, true);
    if (c.want_x < 0) {
      EXPECT_EQ(cliff_x(svg), -1);
      EXPECT_EQ(svg.find("cliff after"), std::string::npos);
      continue;
    }
    EXPECT_NEAR(cliff_x(svg), c.want_x, 0.11);
    const std::string words = "cliff after " + bytes_text(cliff.at_bytes);
    const bool left = c.want_x > 54 + 334 / 2.0;
    EXPECT_NE(svg.find(std::string("text-anchor=\"") + (left ? "end" : "start") +
                       "\" class=\"cliff\">" + words + "</text>"),
              std::string::npos)
        << svg;
  }
}

}  // namespace
}  // namespace kcli
