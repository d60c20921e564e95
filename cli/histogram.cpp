// Bucket arithmetic, exact merge and percentiles of the library's latency
// histogram, rebuilt from its published layout (the CLI links none of the
// library's internals).
#include "histogram.h"

#include <algorithm>
#include <bit>

namespace kcli {

namespace {

constexpr uint64_t kExact = 128;  // values below have a bucket each

// The width of the regular bucket whose lower bound is `lower`: 1 below
// 128, else 2^(k-6) within [2^k, 2^(k+1)).
uint64_t width_of(uint64_t lower) {
  if (lower < kExact) return 1;
  const int k = 63 - std::countl_zero(lower);
  return uint64_t{1} << (k - 6);
}

uint64_t tolerant_ceil(double x) {
  const double slack = x * 1e-9;
  const auto whole = static_cast<uint64_t>(x + slack);
  if (static_cast<double>(whole) >= x - slack) return whole;
  return whole + 1;
}

uint64_t clamp_ns(uint64_t ns, const Histogram& h) {
  const double v = std::clamp(static_cast<double>(ns), h.min_us * 1000.0, h.max_us * 1000.0);
  return static_cast<uint64_t>(v + 0.5);
}

}  // namespace

bool is_bucket_lower(uint64_t ns) {
  if (ns < kExact || ns == kHistogramLimitNs) return true;
  if (ns > kHistogramLimitNs) return false;
  return ns % width_of(ns) == 0;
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
  q = std::clamp(q > 0 ? q : 0.0, 0.0, 1.0);
  const uint64_t rank = std::clamp<uint64_t>(tolerant_ceil(q * static_cast<double>(h.total)), 1,
                                             h.total);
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
