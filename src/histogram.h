// The latency histogram: a fixed-size log-linear record of transfer times in
// integer nanoseconds, with exact count, minimum and maximum.
//
// Layout: values 0-127 have a bucket each (exact). From 128 on, every power
// of two [2^k, 2^(k+1)) is split into 64 equal sub-buckets of width
// 2^(k-6), so a bucket's midpoint is within 1/128 (under 0.8%) of any value
// in it. Regular buckets cover [0, 2^36) ns (about 68.7 s); the last bucket
// takes everything from 2^36 on. 1985 buckets: the record is 15904 bytes
// and holds no pointer, so it can be allocated, copied and zeroed as plain
// memory.
//
// A histogram has one writer at a time and no internal synchronisation: a
// worker records into its own, and a reader merges it only after the
// worker's thread has been joined.
#ifndef KESTRUM_SRC_HISTOGRAM_H_
#define KESTRUM_SRC_HISTOGRAM_H_

#include <stdint.h>

#include <bit>

// Buckets below this value hold one value each.
constexpr uint64_t KS_HIST_EXACT = 128;
// Sub-buckets per power of two (a power of two itself).
constexpr int32_t KS_HIST_SUB = 64;
// Values from here on share the last bucket.
constexpr uint64_t KS_HIST_LIMIT = 1ull << 36;
// Regular buckets, then the last (open-ended) one.
constexpr int32_t KS_HIST_LAST = 31 * KS_HIST_SUB;  // index of 2^36
constexpr int32_t KS_HIST_BUCKETS = KS_HIST_LAST + 1;

struct ks_histogram {
  uint64_t counts[KS_HIST_BUCKETS];
  uint64_t count;   // values recorded, the sum of counts
  uint64_t min_ns;  // smallest value; UINT64_MAX while empty
  uint64_t max_ns;  // largest value; 0 while empty
};

// The bucket that holds `ns`. No branch and no division: with m the index
// of the highest set bit of (ns | 127), i.e. at least 6, the value shifted
// right by m - 6 lies in [64, 128) (or is ns itself below 128), and the
// buckets of each power of two follow those of the one below. Indexes from
// 2^36 on are cut to the last bucket.
inline int32_t ks_histogram_index(uint64_t ns) {
  const int32_t m = 63 - std::countl_zero(ns | (KS_HIST_EXACT - 1));
  const int32_t shift = m - 6;
  const int64_t i = static_cast<int64_t>(shift) * KS_HIST_SUB +
                    static_cast<int64_t>(ns >> shift);
  return i < KS_HIST_LAST ? static_cast<int32_t>(i) : KS_HIST_LAST;
}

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

// The smallest value bucket `i` holds (0 <= i < KS_HIST_BUCKETS); for the
// last bucket that is 2^36. Bucket i holds the values from its lower bound
// up to, not including, the lower bound of bucket i + 1.
uint64_t ks_histogram_lower(int32_t i);

// The first bucket at or after `from` whose count is not zero, or
// KS_HIST_BUCKETS when there is none. Walk the nonzero buckets with
//   for (i = ks_histogram_next(h, 0); i < KS_HIST_BUCKETS;
//        i = ks_histogram_next(h, i + 1))
// and read (ks_histogram_lower(i), h->counts[i]).
int32_t ks_histogram_next(const ks_histogram* h, int32_t from);

// The q-quantile in nanoseconds (q is clamped into [0, 1]; NaN counts as
// 0). Rank rule: r = ceil(q * count), at least 1, where a product within a
// relative 1e-9 of an integer is taken as that integer (so q = 0.99 of 100
// values is rank 99, not 100). The result is the midpoint (lower bound plus
// half the width) of the bucket that holds the r-th smallest value, clamped
// into [min, max]; for the last bucket, which has no upper bound, it is the
// maximum. So the result never exceeds the maximum nor undercuts the
// minimum, is exact below 128 ns, and is within 1/128 of the r-th smallest
// value above. 0 for an empty histogram.
uint64_t ks_histogram_percentile(const ks_histogram* h, double q);

#endif  // KESTRUM_SRC_HISTOGRAM_H_
