// The steady-state verdict over the last five 1-second windows of a test
// of at least ten, and the throughput sparkline.
#include "model/steady.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kcli {

namespace {

constexpr const char* kBlocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                    "\u2585", "\u2586", "\u2587", "\u2588"};

// True when the windows hold a dip that recovered (Verdict::kDipped): the
// lowest window is neither the first nor the last, lies more than the range
// limit below the highest window before it and below the last, and the
// last is back within the range limit of that highest one.
bool dipped_and_recovered(const std::array<double, kSteadyWindows>& w) {
  const size_t low = static_cast<size_t>(std::min_element(w.begin(), w.end()) - w.begin());
  if (low == 0 || low + 1 == w.size()) return false;
  const double before = *std::max_element(w.begin(), w.begin() + static_cast<long>(low));
  const double last = w.back();
  const double floor = (1 - kSteadyRangeLimit) * std::min(before, last);
  return w[low] < floor && std::fabs(last - before) <= kSteadyRangeLimit * before;
}

}  // namespace

SteadyState judge_test(const std::vector<double>& per_interval_mbps, uint32_t duration_ms) {
  if (duration_ms < static_cast<uint32_t>(kSteadyMinTestMs)) return SteadyState{};
  return judge_steady(per_interval_mbps);
}

SteadyState judge_steady(const std::vector<double>& interval_mbps) {
  SteadyState s;
  const size_t need = static_cast<size_t>(kIntervalsPerWindow) * kSteadyWindows;
  if (interval_mbps.size() < static_cast<size_t>(kIntervalsPerWindow) * kSteadyMinWindows) {
    return s;
  }

  const size_t first = interval_mbps.size() - need;
  for (int w = 0; w < kSteadyWindows; ++w) {
    double sum = 0;
    for (int k = 0; k < kIntervalsPerWindow; ++k) {
      sum += interval_mbps[first + static_cast<size_t>(w * kIntervalsPerWindow + k)];
    }
    s.windows[static_cast<size_t>(w)] = sum / kIntervalsPerWindow;
  }

  double sum = 0;
  for (double v : s.windows) sum += v;
  s.mean = sum / kSteadyWindows;
  const auto [lo, hi] = std::minmax_element(s.windows.begin(), s.windows.end());
  s.range = *hi - *lo;
  // Least squares over x = 0..4: the slope is sum((x - 2) * y) / 10.
  double sxy = 0;
  for (int w = 0; w < kSteadyWindows; ++w) sxy += (w - 2) * s.windows[static_cast<size_t>(w)];
  s.rise = sxy / 10.0 * (kSteadyWindows - 1);

  if (!std::isfinite(s.mean) || !(s.mean > 0)) {
    s.verdict = Verdict::kNoThroughput;
    return s;
  }
  s.range_ok = s.range <= kSteadyRangeLimit * s.mean;
  s.rise_ok = std::fabs(s.rise) <= kSteadyRiseLimit * s.mean;
  if ((!s.rise_ok || !s.range_ok) && dipped_and_recovered(s.windows)) {
    s.verdict = Verdict::kDipped;
  } else if (!s.rise_ok) {
    s.verdict = s.rise > 0 ? Verdict::kRising : Verdict::kFalling;
  } else {
    s.verdict = s.range_ok ? Verdict::kSteady : Verdict::kTooWide;
  }
  return s;
}

std::vector<double> per_interval(const std::vector<double>& mbps,
                                 const std::vector<double>& lengths_ms) {
  if (mbps.size() != lengths_ms.size() || mbps.empty()) return mbps;
  double total = 0;
  for (double l : lengths_ms) {
    if (!(l > 0)) return mbps;
    total += l;
  }
  const long n = std::max(1L, std::lround(total / kIntervalMs));
  std::vector<double> out(static_cast<size_t>(n), 0.0);
  // Bin k covers [total - (n - k) * 250, total - (n - k - 1) * 250), the
  // first one clipped at the start.
  double start = 0;
  for (size_t i = 0; i < mbps.size(); ++i) {
    const double end = start + lengths_ms[i];
    for (long k = 0; k < n; ++k) {
      const double lo = std::max(0.0, total - static_cast<double>(n - k) * kIntervalMs);
      const double hi = total - static_cast<double>(n - k - 1) * kIntervalMs;
      const double overlap = std::min(end, hi) - std::max(start, lo);
      if (overlap > 0) out[static_cast<size_t>(k)] += mbps[i] * overlap / (hi - lo);
    }
    start = end;
  }
  return out;
}

std::string verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSteady:
      return "steady";
    case Verdict::kRising:
      return "not steady: still rising (try a longer -t)";
    case Verdict::kFalling:
      return "not steady: still falling (try a longer -t)";
    case Verdict::kTooWide:
      return "not steady: swings wider than 20% of the mean, no clear trend";
    case Verdict::kDipped:
      return "not steady: dipped and recovered";
    case Verdict::kTooShort:
      return "too short to judge";
    case Verdict::kNoThroughput:
      return "not measurable: no throughput";
  }
  return "";
}

std::string sparkline(const std::vector<double>& series, int max_chars) {
  std::string out;
  if (series.empty() || max_chars < 1) return out;
  const size_t n = series.size();
  const size_t chars = std::min(n, static_cast<size_t>(max_chars));
  double top = 0;
  for (double v : series) {
    if (v > top) top = v;
  }
  for (size_t j = 0; j < chars; ++j) {
    const size_t from = j * n / chars;
    const size_t to = (j + 1) * n / chars;
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += series[i];
    const double mean = sum / static_cast<double>(to - from);
    // NaN and non-positive shares fail the test and draw the lowest block.
    const double ratio = top > 0 ? mean / top : 0.0;
    const int level = ratio > 0 ? static_cast<int>(std::lround(std::min(ratio, 1.0) * 7.0)) : 0;
    out += kBlocks[level];
  }
  return out;
}

}  // namespace kcli
