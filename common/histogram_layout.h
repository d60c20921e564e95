// The latency histogram's bucket layout and its rank rule, described once.
// The library records transfer times into these buckets (src/histogram.h)
// and publishes each nonzero bucket by its lower bound; a host rebuilds,
// merges and reads such histograms by the same arithmetic (host/model/histogram.h).
//
// This folder holds what both sides share without either depending on the
// other: header-only, constexpr, no state and no call into the library, so
// a host built on the public header alone may include it. It is not
// installed and not part of the public interface: the bucket bounds that a
// host reads arrive as numbers in the detail report.
//
// Layout: values 0-127 ns have a bucket each (exact). From 128 on, every
// power of two [2^k, 2^(k+1)) is split into 64 equal sub-buckets of width
// 2^(k-6), so a bucket's midpoint is within 1/128 (under 0.8%) of any value
// in it. Regular buckets cover [0, 2^36) ns (about 68.7 s); the last bucket
// takes everything from 2^36 on. 1985 buckets in all.
#ifndef KESTRUM_COMMON_HISTOGRAM_LAYOUT_H_
#define KESTRUM_COMMON_HISTOGRAM_LAYOUT_H_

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

// The bucket that holds `ns`. No branch and no division: with m the index
// of the highest set bit of (ns | 127), i.e. at least 6, the value shifted
// right by m - 6 lies in [64, 128) (or is ns itself below 128), and the
// buckets of each power of two follow those of the one below. Indexes from
// 2^36 on are cut to the last bucket.
constexpr int32_t ks_histogram_index(uint64_t ns) {
  const int32_t m = 63 - std::countl_zero(ns | (KS_HIST_EXACT - 1));
  const int32_t shift = m - 6;
  const int64_t i = static_cast<int64_t>(shift) * KS_HIST_SUB +
                    static_cast<int64_t>(ns >> shift);
  return i < KS_HIST_LAST ? static_cast<int32_t>(i) : KS_HIST_LAST;
}

// The smallest value bucket `i` holds (0 <= i < KS_HIST_BUCKETS); for the
// last bucket that is 2^36. Bucket i holds the values from its lower bound
// up to, not including, the lower bound of bucket i + 1.
constexpr uint64_t ks_histogram_lower(int32_t i) {
  if (i < static_cast<int32_t>(KS_HIST_EXACT)) return static_cast<uint64_t>(i);
  const auto sub = static_cast<uint64_t>(i & (KS_HIST_SUB - 1));
  return (static_cast<uint64_t>(KS_HIST_SUB) + sub) << ((i >> 6) - 1);
}

// The number of values regular bucket `i` holds: 1 below 128, then 2^(k-6)
// for the buckets of [2^k, 2^(k+1)). The last bucket has no width; this
// gives it that of the regular buckets below it.
constexpr uint64_t ks_histogram_width(int32_t i) {
  if (i < static_cast<int32_t>(KS_HIST_EXACT)) return 1;
  return 1ull << ((i >> 6) - 1);
}

// The rank of the q-quantile of `count` values (count >= 1): q is clamped
// into [0, 1] (NaN counts as 0), and r = ceil(q * count), at least 1 and at
// most count, where a product within a relative 1e-9 of an integer is taken
// as that integer, so that a decimal quantile times a count that the
// decimal divides exactly is not pushed one rank up by rounding (q = 0.99
// of 100 values is rank 99, not 100).
constexpr uint64_t ks_histogram_rank(double q, uint64_t count) {
  if (!(q > 0.0)) q = 0.0;  // also NaN
  if (q > 1.0) q = 1.0;
  const double x = q * static_cast<double>(count);
  const double slack = x * 1e-9;
  auto rank = static_cast<uint64_t>(x + slack);  // floor, rounded up
  if (static_cast<double>(rank) < x - slack) rank += 1;
  if (rank < 1) rank = 1;
  if (rank > count) rank = count;
  return rank;
}

static_assert(KS_HIST_SUB == 64, "ks_histogram_lower and the index shift by 6");
static_assert(ks_histogram_lower(KS_HIST_LAST) == KS_HIST_LIMIT, "the last bucket starts at 2^36");
static_assert(ks_histogram_index(KS_HIST_LIMIT - 1) == KS_HIST_LAST - 1, "2^36 - 1 is regular");
static_assert(ks_histogram_lower(KS_HIST_LAST - 1) + ks_histogram_width(KS_HIST_LAST - 1) ==
                  KS_HIST_LIMIT,
              "the regular buckets end where the last begins");
static_assert(ks_histogram_rank(0.99, 100) == 99 && ks_histogram_rank(0.5, 3) == 2 &&
                  ks_histogram_rank(0.0, 5) == 1 && ks_histogram_rank(2.0, 5) == 5,
              "the rank rule: a tolerant ceiling, clamped into [1, count]");

#endif  // KESTRUM_COMMON_HISTOGRAM_LAYOUT_H_
