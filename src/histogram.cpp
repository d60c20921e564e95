// The latency histogram's bucket arithmetic, merge and percentiles; the
// per-transfer record is inline in the header.
#include "histogram.h"

#include <stdint.h>
#include <string.h>

namespace {

// The number of values bucket i (a regular one) holds: 1 below 128, then
// 2^(k-6) for the buckets of [2^k, 2^(k+1)).
uint64_t bucket_width(int32_t i) {
  if (i < static_cast<int32_t>(KS_HIST_EXACT)) return 1;
  return 1ull << ((i >> 6) - 1);
}

// ceil(x) for x >= 0, with a value within a relative 1e-9 of an integer
// taken as that integer, so that a decimal quantile times a count that the
// decimal divides exactly is not pushed one rank up by rounding.
uint64_t tolerant_ceil(double x) {
  const double slack = x * 1e-9;
  const auto whole = static_cast<uint64_t>(x + slack);  // floor, rounded up
  if (static_cast<double>(whole) >= x - slack) return whole;
  return whole + 1;
}

}  // namespace

static_assert(KS_HIST_SUB == 64, "bucket_width and the index assume 64");
static_assert(sizeof(ks_histogram) == (KS_HIST_BUCKETS + 3) * sizeof(uint64_t),
              "the record is plain counts");

void ks_histogram_reset(ks_histogram* h) {
  memset(h->counts, 0, sizeof h->counts);
  h->count = 0;
  h->min_ns = UINT64_MAX;
  h->max_ns = 0;
}

void ks_histogram_merge(ks_histogram* into, const ks_histogram* from) {
  for (int32_t i = 0; i < KS_HIST_BUCKETS; ++i) into->counts[i] += from->counts[i];
  into->count += from->count;
  if (from->min_ns < into->min_ns) into->min_ns = from->min_ns;
  if (from->max_ns > into->max_ns) into->max_ns = from->max_ns;
}

uint64_t ks_histogram_lower(int32_t i) {
  if (i < static_cast<int32_t>(KS_HIST_EXACT)) return static_cast<uint64_t>(i);
  const auto sub = static_cast<uint64_t>(i & (KS_HIST_SUB - 1));
  return (static_cast<uint64_t>(KS_HIST_SUB) + sub) << ((i >> 6) - 1);
}

int32_t ks_histogram_next(const ks_histogram* h, int32_t from) {
  if (from < 0) from = 0;
  for (int32_t i = from; i < KS_HIST_BUCKETS; ++i) {
    if (h->counts[i] != 0) return i;
  }
  return KS_HIST_BUCKETS;
}

uint64_t ks_histogram_percentile(const ks_histogram* h, double q) {
  if (h->count == 0) return 0;
  if (!(q > 0.0)) q = 0.0;  // also NaN
  if (q > 1.0) q = 1.0;
  uint64_t rank = tolerant_ceil(q * static_cast<double>(h->count));
  if (rank < 1) rank = 1;
  if (rank > h->count) rank = h->count;

  int32_t i = 0;
  uint64_t seen = 0;
  for (; i < KS_HIST_LAST; ++i) {
    seen += h->counts[i];
    if (seen >= rank) break;
  }
  if (i == KS_HIST_LAST) return h->max_ns;
  uint64_t mid = ks_histogram_lower(i) + bucket_width(i) / 2;
  if (mid < h->min_ns) mid = h->min_ns;
  if (mid > h->max_ns) mid = h->max_ns;
  return mid;
}
