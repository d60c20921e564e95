// The steady-state verdict on tables of throughput series, and the
// sparkline of ramps, flat and zero series.
#include "model/steady.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kcli {
namespace {

// A series whose 1-second windows have the given figures: each window is
// four intervals that swing around its figure, so the window mean, not any
// single interval, must decide.
std::vector<double> from_windows(const std::vector<double>& windows) {
  std::vector<double> s;
  for (double w : windows) {
    for (double d : {-3.0, 3.0, -1.0, 1.0}) s.push_back(w + d);
  }
  return s;
}

std::vector<double> flat(size_t n, double v) { return std::vector<double>(n, v); }

std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A test of 10 s, the shortest that is judged: a first half the verdict
// must ignore (here nothing at all), then the five judged windows.
std::vector<double> judged(const std::vector<double>& windows) {
  return concat(flat(20, 0), from_windows(windows));
}

TEST(SteadyState, VerdictsOfSeries) {
  struct Case {
    const char* what;
    std::vector<double> series;
    Verdict want;
  };
  const Case kCases[] = {
      {"flat", flat(40, 1000), Verdict::kSteady},
      {"flat with noise under both bounds", judged({100, 108, 92, 104, 96}), Verdict::kSteady},
      {"slow rise within 10%", judged({95, 98, 100, 102, 105}), Verdict::kSteady},
      {"a shallow dip stays steady", judged({100, 100, 85, 100, 100}), Verdict::kSteady},
      {"ramp", judged({80, 90, 100, 110, 120}), Verdict::kRising},
      {"range within 20% but rise above 10%", judged({92, 96, 100, 104, 108}),
       Verdict::kRising},
      {"still falling", judged({120, 110, 100, 90, 80}), Verdict::kFalling},
      {"one spike, no trend", judged({100, 100, 150, 100, 100}), Verdict::kTooWide},
      {"range just over 20%, no trend", judged({89, 110, 90, 110, 101}), Verdict::kTooWide},
      {"spike in the last second reads as a rise", judged({100, 100, 100, 100, 150}),
       Verdict::kRising},
      // The dip from about 55 to 15 MB/s that recovered; the line through it
      // falls, so it read as "still falling".
      {"dip that recovered", judged({55, 55, 15, 15, 55}), Verdict::kDipped},
      {"one-second dip that recovered", judged({100, 60, 100, 100, 100}), Verdict::kDipped},
      {"dip that recovered within 20%", judged({100, 95, 40, 70, 82}), Verdict::kDipped},
      {"dip that recovered halfway is a fall", judged({100, 100, 40, 60, 70}),
       Verdict::kFalling},
      {"dip at the end is a fall", judged({55, 55, 55, 55, 15}), Verdict::kFalling},
      {"dip that has not come back", judged({55, 55, 15, 15, 20}), Verdict::kFalling},
      {"a rise through a dip is a rise", judged({80, 90, 60, 110, 120}), Verdict::kRising},
      {"low start is a ramp, not a dip", judged({15, 55, 55, 55, 55}), Verdict::kRising},
      {"warm-up in the first half ignored", concat(flat(20, 5000), flat(20, 100)),
       Verdict::kSteady},
      {"warm-up inside the last five seconds", concat(flat(24, 400), flat(16, 100)),
       Verdict::kFalling},
      {"exactly ten seconds", flat(40, 1), Verdict::kSteady},
      {"one interval short of ten seconds", flat(39, 1000), Verdict::kTooShort},
      {"five seconds, ramp and all", from_windows({80, 90, 100, 110, 120}),
       Verdict::kTooShort},
      {"empty", {}, Verdict::kTooShort},
      {"all zero", flat(40, 0), Verdict::kNoThroughput},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(judge_steady(c.series).verdict, c.want);
  }
}

TEST(SteadyState, ReportsWhatTheCriteriaMeasured) {
  const SteadyState s = judge_steady(concat(flat(23, 999), from_windows({80, 90, 100, 110, 120})));
  const std::array<double, kSteadyWindows> want = {80, 90, 100, 110, 120};
  EXPECT_EQ(s.windows, want);
  EXPECT_DOUBLE_EQ(s.mean, 100);
  EXPECT_DOUBLE_EQ(s.range, 40);
  EXPECT_DOUBLE_EQ(s.rise, 40);
  EXPECT_FALSE(s.range_ok);
  EXPECT_FALSE(s.rise_ok);

  const SteadyState spike = judge_steady(judged({100, 100, 150, 100, 100}));
  EXPECT_FALSE(spike.range_ok);
  EXPECT_TRUE(spike.rise_ok);
  EXPECT_DOUBLE_EQ(spike.rise, 0);
}

TEST(SteadyState, Texts) {
  EXPECT_EQ(verdict_text(Verdict::kSteady), "steady");
  EXPECT_EQ(verdict_text(Verdict::kRising), "not steady: still rising (try a longer -t)");
  EXPECT_EQ(verdict_text(Verdict::kFalling), "not steady: still falling (try a longer -t)");
  EXPECT_EQ(verdict_text(Verdict::kDipped), "not steady: dipped and recovered");
  EXPECT_EQ(verdict_text(Verdict::kTooShort), "too short to judge");
  EXPECT_NE(verdict_text(Verdict::kTooWide).find("20%"), std::string::npos);
  EXPECT_NE(verdict_text(Verdict::kNoThroughput), "");
}

TEST(Sparkline, Shapes) {
  std::vector<double> ramp8;
  for (int i = 0; i < 8; ++i) ramp8.push_back(i * 10.0);
  std::vector<double> ramp80;
  for (int i = 0; i < 80; ++i) ramp80.push_back(i);
  std::vector<double> ramp41;
  for (int i = 0; i <= 40; ++i) ramp41.push_back(i);

  struct Case {
    const char* what;
    std::vector<double> series;
    int max_chars;
    std::string want;
  };
  const Case kCases[] = {
      {"ramp, one block per level", ramp8, 40,
       "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
      {"ramp averaged in tens", ramp80, 8,  // share means 4.5, 14.5, .. 74.5 of 79
       "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
      {"spike averaged away, still scaled to the series max", {0, 100, 0, 0, 50, 50}, 3,
       "\u2585\u2581\u2585"},
      {"flat", flat(5, 300), 40, "\u2588\u2588\u2588\u2588\u2588"},
      {"all zero", flat(3, 0), 40, "\u2581\u2581\u2581"},
      {"a dip to zero", {50, 0, 50}, 40, "\u2588\u2581\u2588"},
      {"empty", {}, 40, ""},
      {"no room", ramp8, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sparkline(c.series, c.max_chars), c.want);
  }
  // 41 figures into 40 characters: never more than the limit, and still a
  // line from the lowest to the full block that never falls (the blocks are
  // E2 96 81..88 in UTF-8, so the last byte orders them).
  const std::string s = sparkline(ramp41, 40);
  ASSERT_EQ(s.size(), 40u * 3);
  EXPECT_EQ(s.substr(0, 3), "\u2581");
  EXPECT_EQ(s.substr(s.size() - 3), "\u2588");
  for (size_t i = 5; i < s.size(); i += 3) EXPECT_LE(s[i - 3], s[i]) << i / 3;
}

// Late samples stretch intervals; the series is cut back into 250 ms of
// test time, so the verdict sees the five seconds a 5 s test ran.
TEST(PerInterval, CutsTheSeriesByTime) {
  struct Case {
    const char* what;
    std::vector<double> mbps, lengths;
    std::vector<double> want;
  };
  const Case kCases[] = {
      {"on time", {1, 2, 3}, {250, 250, 250}, {1, 2, 3}},
      {"a pause stretched one interval", {4, 1}, {250, 1000}, {4, 1, 1, 1, 1}},
      {"the first bin clipped at the start", {2, 2}, {240, 250}, {2, 2}},
      {"two half intervals make one", {2, 4, 6}, {125, 125, 250}, {3, 6}},
      {"lengths that do not match", {1, 2}, {250}, {1, 2}},
      {"a length that is not positive", {1, 2}, {250, 0}, {1, 2}},
      {"empty", {}, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> got = per_interval(c.mbps, c.lengths);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << i;
  }
  // 10 s in 38 late samples of 263.2 ms: forty figures, judged steady.
  const std::vector<double> late = per_interval(flat(38, 700), flat(38, 263.2));
  EXPECT_EQ(late.size(), 40u);
  EXPECT_EQ(judge_steady(late).verdict, Verdict::kSteady);
}

// The one verdict of the text and the page: the asked time decides
// "too short" before the series does.
TEST(JudgeTest, AskedTimeThenSeries) {
  struct Case {
    const char* what;
    std::vector<double> series;
    uint32_t duration_ms;
    Verdict want;
  };
  const Case kCases[] = {
      {"10 s, forty steady figures", flat(40, 700), 10000, Verdict::kSteady},
      {"a 5 s test whose series is long enough", flat(40, 700), 5000, Verdict::kTooShort},
      {"just under 10 s", flat(40, 700), 9999, Verdict::kTooShort},
      {"10 s asked, a series cut short", flat(39, 700), 10000, Verdict::kTooShort},
      {"10 s, still rising", from_windows({100, 100, 100, 100, 100, 100, 200, 300, 400, 500}),
       10000, Verdict::kRising},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(judge_test(c.series, c.duration_ms).verdict, c.want);
  }
}

}  // namespace
}  // namespace kcli
