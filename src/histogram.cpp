// The latency histogram's reset, merge, walk and percentiles; the
// per-transfer record is inline in the header, the bucket arithmetic and
// the rank rule in histogram_layout.h.
#include "histogram.h"

#include <stdint.h>
#include <string.h>

// Empties, combines and reads latency histograms. A record needs its reset before any recording or
// merge, since zeroed memory would hold the minimum at 0. The percentile sums bucket counts
// upwards until they reach the rank, then turns that bucket into a time.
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
  // An empty `from` holds UINT64_MAX here and 0 as its maximum, so merging it changes neither
  // bound.
  if (from->min_ns < into->min_ns) into->min_ns = from->min_ns;
  if (from->max_ns > into->max_ns) into->max_ns = from->max_ns;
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
  const uint64_t rank = ks_histogram_rank(q, h->count);

  int32_t i = 0;
  uint64_t seen = 0;
  // Stops short of the last bucket, so running out means the ranked value lies there.
  for (; i < KS_HIST_LAST; ++i) {
    seen += h->counts[i];
    if (seen >= rank) break;
  }
  if (i == KS_HIST_LAST) return h->max_ns;
  uint64_t mid = ks_histogram_lower(i) + ks_histogram_width(i) / 2;
  // After a single value of 1000 ns both bounds are 1000, so the clamps return exactly 1000
  // whatever the midpoint.
  if (mid < h->min_ns) mid = h->min_ns;
  if (mid > h->max_ns) mid = h->max_ns;
  return mid;
}
