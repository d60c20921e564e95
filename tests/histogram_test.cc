// The latency histogram: bucket bounds, the error bound of its percentiles
// against an exact sort, the rank rule, clamping into [min, max], merging
// and the open-ended last bucket.
#include "histogram.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kNoMin = UINT64_MAX;

// A histogram on the heap, reset, holding `values`.
struct Hist {
  std::unique_ptr<ks_histogram> owner = std::make_unique<ks_histogram>();
  ks_histogram* h = owner.get();
  explicit Hist(const std::vector<uint64_t>& values = {}) {
    ks_histogram_reset(h);
    for (uint64_t v : values) ks_histogram_record(h, v);
  }
};

// Log-uniform values from 1 ns to 60 s, the same for every run.
std::vector<uint64_t> log_uniform(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> exponent(0.0, std::log(60e9));
  std::vector<uint64_t> out(n);
  for (auto& v : out) v = static_cast<uint64_t>(std::exp(exponent(gen)));
  return out;
}

TEST(HistogramBuckets, ValueToLowerBound) {
  struct Case {
    uint64_t ns, lower;
  };
  const Case kCases[] = {
      {0, 0},
      {1, 1},
      {127, 127},
      {128, 128},  // first shared bucket: width 2
      {129, 128},
      {130, 130},
      {255, 254},
      {256, 256},  // width 4
      {259, 256},
      {260, 260},
      {1000, 1000},  // width 8
      {1023, 1016},
      {1024, 1024},
      {(1ull << 20) + (1ull << 14) - 1, 1ull << 20},  // width 2^14
      {(1ull << 20) + (1ull << 14), (1ull << 20) + (1ull << 14)},
      {(1ull << 36) - 1, (1ull << 36) - (1ull << 29)},  // last regular: width 2^29
      {1ull << 36, 1ull << 36},                        // the last bucket
      {1ull << 40, 1ull << 36},
      {UINT64_MAX, 1ull << 36},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ns);
    const int32_t i = ks_histogram_index(c.ns);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, KS_HIST_BUCKETS);
    EXPECT_EQ(ks_histogram_lower(i), c.lower);
  }
  EXPECT_EQ(ks_histogram_index(1ull << 36), KS_HIST_LAST);
  EXPECT_EQ(ks_histogram_index((1ull << 36) - 1), KS_HIST_LAST - 1);
}

// The buckets tile [0, 2^36) without gap or overlap: each bucket's first
// and last value map to it, and its width is 1 below 128, else at most
// 1/64 of its lower bound.
TEST(HistogramBuckets, TileTheRangeInOrder) {
  for (int32_t i = 0; i < KS_HIST_LAST; ++i) {
    SCOPED_TRACE(i);
    const uint64_t lo = ks_histogram_lower(i);
    const uint64_t next = ks_histogram_lower(i + 1);
    ASSERT_LT(lo, next);
    ASSERT_EQ(ks_histogram_index(lo), i);
    ASSERT_EQ(ks_histogram_index(next - 1), i);
    if (lo < KS_HIST_EXACT) {
      ASSERT_EQ(next - lo, 1u);
    } else {
      ASSERT_LE((next - lo) * 64, lo);
    }
  }
  EXPECT_EQ(ks_histogram_lower(KS_HIST_LAST), KS_HIST_LIMIT);
  EXPECT_EQ(sizeof(ks_histogram), 15904u);
}

// Every percentile of 200000 log-uniform values from 1 ns to 60 s is within
// 1/128 of the exact order statistic of the rank rule (exact below 128 ns).
TEST(HistogramPercentile, ErrorBoundAgainstExactSort) {
  constexpr size_t kN = 200000;
  std::vector<uint64_t> values = log_uniform(kN, 12345);
  Hist hist(values);
  std::sort(values.begin(), values.end());

  // q = k / 1000 and a few tail quantiles; ranks as exact integers.
  std::vector<std::pair<double, uint64_t>> qs;
  for (uint64_t k = 0; k <= 1000; ++k) {
    qs.emplace_back(static_cast<double>(k) / 1000.0, std::max<uint64_t>(1, k * kN / 1000));
  }
  qs.emplace_back(0.9999, 199980);
  qs.emplace_back(0.99999, 199998);
  qs.emplace_back(0.999995, 199999);

  for (const auto& [q, rank] : qs) {
    SCOPED_TRACE(q);
    const uint64_t exact = values[rank - 1];
    const uint64_t got = ks_histogram_percentile(hist.h, q);
    const uint64_t err = got > exact ? got - exact : exact - got;
    if (exact < KS_HIST_EXACT) {
      EXPECT_EQ(got, exact);
    } else {
      EXPECT_LE(err * 128, exact) << "got " << got << " exact " << exact;
    }
  }
  EXPECT_EQ(hist.h->min_ns, values.front());
  EXPECT_EQ(hist.h->max_ns, values.back());
  EXPECT_EQ(hist.h->count, kN);
}

// The rank rule on values 1..100, each in its own exact bucket.
TEST(HistogramPercentile, RankRule) {
  std::vector<uint64_t> values;
  for (uint64_t v = 1; v <= 100; ++v) values.push_back(v);
  Hist hist(values);
  struct Case {
    double q;
    uint64_t want;
  };
  const Case kCases[] = {
      {0.0, 1},    {0.001, 1},   {0.5, 50}, {0.505, 51},  {0.9, 90},
      {0.99, 99},  {0.999, 100}, {1.0, 100}, {-1.0, 1},   {2.0, 100},
      {NAN, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(ks_histogram_percentile(hist.h, c.q), c.want);
  }
}

// Percentiles never leave [min, max], even where the bucket's midpoint
// lies outside it.
TEST(HistogramPercentile, ClampedIntoMinMax) {
  struct Case {
    const char* what;
    std::vector<uint64_t> values;
    double q;
    uint64_t want;
  };
  const Case kCases[] = {
      {"empty", {}, 0.5, 0},
      {"single sample, low q", {1001}, 0.0, 1001},  // bucket [1000, 1008)
      {"single sample, high q", {1001}, 1.0, 1001},
      {"all equal", {130, 130, 130, 130}, 0.99, 130},  // bucket [130, 132)
      {"midpoint below min", {1006, 1007, 900000}, 0.0, 1006},
      {"midpoint above max", {100, 1001}, 1.0, 1001},
      {"midpoint inside", {1001, 5000}, 0.5, 1004},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Hist hist(c.values);
    EXPECT_EQ(ks_histogram_percentile(hist.h, c.q), c.want);
  }
}

TEST(HistogramPercentile, LastBucketGivesTheMaximum) {
  const uint64_t big = 1ull << 40;
  Hist hist({5, KS_HIST_LIMIT, big});
  EXPECT_EQ(hist.h->counts[KS_HIST_LAST], 2u);
  EXPECT_EQ(ks_histogram_percentile(hist.h, 0.0), 5u);
  EXPECT_EQ(ks_histogram_percentile(hist.h, 0.5), big);
  EXPECT_EQ(ks_histogram_percentile(hist.h, 1.0), big);
  EXPECT_EQ(hist.h->max_ns, big);

  Hist huge({UINT64_MAX});
  EXPECT_EQ(huge.h->counts[KS_HIST_LAST], 1u);
  EXPECT_EQ(ks_histogram_percentile(huge.h, 0.5), UINT64_MAX);
}

TEST(HistogramMerge, EqualsRecordingEverythingIntoOne) {
  const std::vector<uint64_t> values = log_uniform(30000, 777);
  Hist all(values);
  Hist parts[3];
  for (size_t i = 0; i < values.size(); ++i) {
    ks_histogram_record(parts[i % 3].h, values[i]);
  }
  Hist merged;
  Hist empty;
  for (auto& p : parts) ks_histogram_merge(merged.h, p.h);
  ks_histogram_merge(merged.h, empty.h);
  EXPECT_EQ(memcmp(merged.h, all.h, sizeof(ks_histogram)), 0);

  // Merging into an empty one copies; two empties stay empty.
  Hist copy;
  ks_histogram_merge(copy.h, parts[1].h);
  EXPECT_EQ(memcmp(copy.h, parts[1].h, sizeof(ks_histogram)), 0);
  Hist none;
  ks_histogram_merge(none.h, empty.h);
  EXPECT_EQ(none.h->count, 0u);
  EXPECT_EQ(none.h->min_ns, kNoMin);
  EXPECT_EQ(none.h->max_ns, 0u);
}

TEST(HistogramWalk, VisitsNonzeroBucketsInOrder) {
  Hist hist({0, 3, 3, 129, 128, 1000, 1007, KS_HIST_LIMIT, UINT64_MAX});
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (int32_t i = ks_histogram_next(hist.h, 0); i < KS_HIST_BUCKETS;
       i = ks_histogram_next(hist.h, i + 1)) {
    seen.emplace_back(ks_histogram_lower(i), hist.h->counts[i]);
  }
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 1}, {3, 2}, {128, 2}, {1000, 2}, {KS_HIST_LIMIT, 2}};
  EXPECT_EQ(seen, want);

  Hist empty;
  EXPECT_EQ(ks_histogram_next(empty.h, 0), KS_HIST_BUCKETS);
  EXPECT_EQ(ks_histogram_next(hist.h, KS_HIST_BUCKETS), KS_HIST_BUCKETS);
}

}  // namespace
