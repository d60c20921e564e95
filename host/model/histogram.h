// The library's latency histogram as its detail report hands it on: the
// nonzero buckets as (lower bound in ns, count). The CLI adds such
// histograms of many runs and hosts exactly (bucket by bucket) and reads
// percentiles from the sum, never from averaged percentiles. The buckets
// and the rank rule are histogram_layout.h's, the header-only description
// that the library records by; the CLI links none of the library's code.
#ifndef KESTRUM_HOST_MODEL_HISTOGRAM_H_
#define KESTRUM_HOST_MODEL_HISTOGRAM_H_

#include <cstdint>
#include <map>
#include <optional>

#include "histogram_layout.h"

namespace kcli {

// The lower bound of the open-ended last bucket (about 68.7 s).
inline constexpr uint64_t kHistogramLimitNs = KS_HIST_LIMIT;

// True when `ns` is the lower bound of one of the library's buckets.
bool is_bucket_lower(uint64_t ns);

// The first value past the bucket whose lower bound is `lower` (the next
// bucket's lower bound); nullopt for the last, open-ended bucket. Only for
// values that is_bucket_lower accepts.
std::optional<uint64_t> bucket_upper(uint64_t lower);

struct Histogram {
  std::map<uint64_t, uint64_t> counts;  // bucket lower bound (ns) -> transfers
  uint64_t total = 0;                   // the sum of counts
  // The smallest and largest transfer time, from the detail report's
  // microseconds; they bound the percentiles as the library's do.
  double min_us = 0, max_us = 0;

  bool empty() const { return total == 0; }
  // Adds `count` transfers to the bucket at `lower`.
  void add(uint64_t lower, uint64_t count);
  // Adds every bucket of `other` and widens min/max to cover it: the result
  // is what one histogram of both sets of transfers would have held.
  void merge(const Histogram& other);
};

// The q-quantile in microseconds by the library's rule: the rank
// ks_histogram_rank(q, total), the midpoint (lower bound plus half the
// width, in whole ns) of the bucket that holds the r-th transfer, clamped
// into [min, max]; the maximum for the last bucket. 0 when empty.
double percentile_us(const Histogram& h, double q);

// The sum of all transfer times in seconds, estimated with the mean whole
// nanosecond of each bucket (exact below 128 ns, within 1/128 of the true
// sum above; the last bucket counts as the maximum).
double estimated_sum_seconds(const Histogram& h);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_HISTOGRAM_H_
