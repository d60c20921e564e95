// Exact merge and percentiles of the library's latency histogram, by the
// bucket arithmetic of histogram_layout.h (the CLI links none of the
// library's internals).
#include "model/histogram.h"

#include <algorithm>

namespace kcli {

namespace {

// The width of the regular bucket that holds `ns` (whose lower bound it
// usually is).
constexpr uint64_t width_of(uint64_t ns) { return ks_histogram_width(ks_histogram_index(ns)); }

uint64_t clamp_ns(uint64_t ns, const Histogram& h) {
  const double v = std::clamp(static_cast<double>(ns), h.min_us * 1000.0, h.max_us * 1000.0);
  return static_cast<uint64_t>(v + 0.5);
}

}  // namespace

bool is_bucket_lower(uint64_t ns) {
  return ns <= kHistogramLimitNs && ks_histogram_lower(ks_histogram_index(ns)) == ns;
}

std::optional<uint64_t> bucket_upper(uint64_t lower) {
  if (lower >= kHistogramLimitNs) return std::nullopt;
  return lower + width_of(lower);
}

void Histogram::add(uint64_t lower, uint64_t count) {
  if (count == 0) return;
  counts[lower] += count;
  total += count;
}

void Histogram::merge(const Histogram& other) {
  if (other.empty()) return;
  if (empty()) {
    min_us = other.min_us;
    max_us = other.max_us;
  } else {
    min_us = std::min(min_us, other.min_us);
    max_us = std::max(max_us, other.max_us);
  }
  for (const auto& [lower, count] : other.counts) add(lower, count);
}

double percentile_us(const Histogram& h, double q) {
  if (h.empty()) return 0;
  const uint64_t rank = ks_histogram_rank(q, h.total);
  uint64_t seen = 0;
  for (const auto& [lower, count] : h.counts) {
    seen += count;
    if (seen < rank) continue;
    if (lower >= kHistogramLimitNs) return h.max_us;
    return static_cast<double>(clamp_ns(lower + width_of(lower) / 2, h)) / 1000.0;
  }
  return h.max_us;
}

double estimated_sum_seconds(const Histogram& h) {
  double ns = 0;
  for (const auto& [lower, count] : h.counts) {
    const double mid = lower >= kHistogramLimitNs
                           ? h.max_us * 1000.0
                           : static_cast<double>(lower) +
                                 static_cast<double>(width_of(lower) - 1) / 2;
    ns += mid * static_cast<double>(count);
  }
  return ns / 1e9;
}

}  // namespace kcli
