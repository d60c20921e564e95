// Throughput over time as the user reads it: the steady-state verdict on a
// test's series of 250 ms throughput figures, and the sparkline that draws
// the series in one line of text.
#ifndef KESTRUM_HOST_MODEL_STEADY_H_
#define KESTRUM_HOST_MODEL_STEADY_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kcli {

// The series has one MB/s figure per 250 ms interval; four make a 1-second
// window, and the verdict looks at the last five windows.
constexpr int kIntervalMs = 250;
constexpr int kIntervalsPerWindow = 4;
constexpr int kSteadyWindows = 5;
// A test is judged only when it ran at least twice the span it judges (10 s),
// so the judged windows never include its first half: the start of a test
// (a cache filling, a device waking) is not a state the verdict should name.
constexpr int kSteadyMinWindows = 2 * kSteadyWindows;
constexpr int kSteadyMinTestMs = kSteadyMinWindows * kIntervalsPerWindow * kIntervalMs;
// Criterion (a): max - min of the window figures at most 20% of their mean.
constexpr double kSteadyRangeLimit = 0.20;
// Criterion (b): the rise of the least-squares line from the first to the
// fifth window at most 10% of the mean, either way.
constexpr double kSteadyRiseLimit = 0.10;

enum class Verdict {
  kSteady,        // both criteria hold
  kRising,        // the line rises more than (b) allows; (a) may hold or not
  kFalling,       // the line falls more than (b) allows; (a) may hold or not
  kTooWide,       // (b) holds but (a) does not: swings with no clear trend
  kTooShort,      // fewer than ten full windows (a test shorter than 10 s)
  kNoThroughput,  // five windows whose mean is 0 (or not a finite figure)
  // A criterion fails because of a dip that recovered: the lowest window
  // lies between the first and the last, more than 20% below both the
  // highest window before it and the last one, and the last window is back
  // within 20% of that highest one. Checked before (b), which would read
  // a dip in the later windows as a fall.
  kDipped,
};

struct SteadyState {
  Verdict verdict = Verdict::kTooShort;
  // The five window figures, oldest first, and what the criteria measured;
  // all zero for kTooShort.
  std::array<double, kSteadyWindows> windows{};
  double mean = 0;
  double range = 0;  // max - min of the windows
  double rise = 0;   // slope per window times 4: fifth window minus first
  bool range_ok = false;
  bool rise_ok = false;
};

// Judges a test's series (oldest first): kTooShort for fewer than
// kSteadyMinWindows windows' worth of intervals. The windows are cut from
// the end of the series, so everything before the last five seconds is
// ignored. All limits are inclusive.
SteadyState judge_steady(const std::vector<double>& interval_mbps);

// The series as the verdict and the sparkline need it: one figure per
// 250 ms of the test's time, cut from its end, from the MB/s of intervals
// whose true lengths are `lengths_ms` (a late sample stretches one). Each
// figure is the time-weighted mean of what its 250 ms covered; the count
// is the covered time in 250 ms steps, rounded, so a test of 5 s whose
// samples ran late still gives 20. `mbps` unchanged when the lengths do
// not match it.
std::vector<double> per_interval(const std::vector<double>& mbps,
                                 const std::vector<double>& lengths_ms);

// The verdict on one test of a run that asked for `duration_ms` per test,
// from its per_interval series: kTooShort below kSteadyMinTestMs whatever
// the series holds, else judge_steady. The text and the page both judge
// with it, so they never disagree on a test.
SteadyState judge_test(const std::vector<double>& per_interval_mbps, uint32_t duration_ms);

// What the CLI prints for a verdict: "steady", "not steady: still rising
// (try a longer -t)", "not steady: still falling (try a longer -t)", "not
// steady: swings wider than 20% of the mean, no clear trend", "not steady:
// dipped and recovered", "too short to judge", or "not measurable: no
// throughput".
std::string verdict_text(Verdict verdict);

// The series as a line of the block characters U+2581..U+2588, one per
// figure, or, when there are more than `max_chars` figures, `max_chars`
// characters each showing the mean of a consecutive, near-equal share of
// them. Heights are scaled from 0 (lowest block) to the series' largest
// figure (full block), rounded to the nearest of the eight. Empty for an
// empty series or max_chars < 1; all lowest blocks when no figure is above 0.
std::string sparkline(const std::vector<double>& series, int max_chars);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_STEADY_H_
