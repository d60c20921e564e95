// The latency histogram: a fixed-size log-linear record of transfer times in
// integer nanoseconds, with exact count, minimum and maximum. Its buckets
// are those of histogram_layout.h (1985 of them, exact below 128 ns, within
// 1/128 above): the record is 15904 bytes and holds no pointer, so it can
// be allocated, copied and zeroed as plain memory.
//
// A histogram has one writer at a time and no internal synchronisation: a
// worker records into its own, and a reader merges it only after the
// worker's thread has been joined.
#ifndef KESTRUM_SRC_HISTOGRAM_H_
#define KESTRUM_SRC_HISTOGRAM_H_

#include <stdint.h>

#include "histogram_layout.h"

struct ks_histogram {
  uint64_t counts[KS_HIST_BUCKETS];
  uint64_t count;   // values recorded, the sum of counts
  uint64_t min_ns;  // smallest value; UINT64_MAX while empty
  uint64_t max_ns;  // largest value; 0 while empty
};

// Adds one value. The hot path of a worker: one bucket increment, the count
// and two compare-and-selects, no call, no allocation.
inline void ks_histogram_record(ks_histogram* h, uint64_t ns) {
  h->counts[ks_histogram_index(ns)] += 1;
  h->count += 1;
  h->min_ns = ns < h->min_ns ? ns : h->min_ns;
  h->max_ns = ns > h->max_ns ? ns : h->max_ns;
}

// Empties the histogram: all counts 0, min UINT64_MAX, max 0.
void ks_histogram_reset(ks_histogram* h);

// Adds every count of `from` into `into` and widens into's minimum and
// maximum to cover from's; afterwards `into` is exactly what recording both
// sets of values into one histogram would have given. `from` is unchanged;
// the two may not be the same record.
void ks_histogram_merge(ks_histogram* into, const ks_histogram* from);

// The first bucket at or after `from` whose count is not zero, or
// KS_HIST_BUCKETS when there is none. Walk the nonzero buckets with
//   for (i = ks_histogram_next(h, 0); i < KS_HIST_BUCKETS;
//        i = ks_histogram_next(h, i + 1))
// and read (ks_histogram_lower(i), h->counts[i]).
int32_t ks_histogram_next(const ks_histogram* h, int32_t from);

// The q-quantile in nanoseconds (q is clamped into [0, 1]; NaN counts as
// 0). The rank r is ks_histogram_rank's (histogram_layout.h). The result
// is the midpoint (lower bound plus
// half the width) of the bucket that holds the r-th smallest value, clamped
// into [min, max]; for the last bucket, which has no upper bound, it is the
// maximum. So the result never exceeds the maximum nor undercuts the
// minimum, is exact below 128 ns, and is within 1/128 of the r-th smallest
// value above. 0 for an empty histogram.
uint64_t ks_histogram_percentile(const ks_histogram* h, double q);

#endif  // KESTRUM_SRC_HISTOGRAM_H_
