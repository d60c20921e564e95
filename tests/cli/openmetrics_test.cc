// The OpenMetrics histogram: one fixed set of buckets whatever the run
// measured, and cumulative counts that agree with the library's histogram.
#include "formats/openmetrics.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "histogram_layout.h"

namespace kcli {
namespace {

// The documented set, as Prometheus reads it.
const std::vector<std::string> kLe = {
    "1e-06", "2e-06", "5e-06", "1e-05", "2e-05", "5e-05", "0.0001", "0.0002",
    "0.0005", "0.001", "0.002", "0.005", "0.01", "0.02", "0.05", "0.1",
    "0.2", "0.5", "1", "2", "5", "10", "+Inf"};

// A document whose RND4K Q1T1 Read (row 6) measured transfers of the given
// times in ns, put into the library's buckets as the library puts them.
Document document_of(const std::vector<uint64_t>& ns) {
  Document d;
  d.dir = "/data";
  TestRecord& t = d.tests[6];
  t.mbps.n = 1;
  for (const uint64_t v : ns) t.histogram.add(ks_histogram_lower(ks_histogram_index(v)), 1);
  return d;
}

struct Bucket {
  std::string le;
  uint64_t count;
};

// The _bucket lines of the exposition, in order; the _count and _sum
// values through the pointers.
std::vector<Bucket> buckets_of(const std::string& text, uint64_t* count, double* sum) {
  std::vector<Bucket> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.rfind(' ');
    const std::string value = line.substr(space + 1);
    if (line.rfind("kestrum_transfer_latency_seconds_bucket{", 0) == 0) {
      const size_t le = line.find("le=\"") + 4;
      out.push_back({line.substr(le, line.find('"', le) - le), std::stoull(value)});
    } else if (line.rfind("kestrum_transfer_latency_seconds_count{", 0) == 0) {
      *count = std::stoull(value);
    } else if (line.rfind("kestrum_transfer_latency_seconds_sum{", 0) == 0) {
      *sum = std::stod(value);
    }
  }
  return out;
}

std::vector<std::string> le_of(const std::vector<Bucket>& buckets) {
  std::vector<std::string> out;
  for (const Bucket& b : buckets) out.push_back(b.le);
  return out;
}

// Runs that measured nothing alike still export the same series: the set
// of le values is a property of the format, not of the run.
TEST(OpenMetrics, EveryRunExportsTheSameBuckets) {
  const std::vector<std::vector<uint64_t>> kRuns = {
      {40'000, 41'000, 42'500, 43'000, 90'000},             // a fast device
      {3'000'000, 7'500'000, 15'000'000, 120'000'000'000},  // a slow one, one stall
      {1'000},                                               // one transfer
  };
  for (const auto& run : kRuns) {
    uint64_t count = 0;
    double sum = 0;
    const std::vector<Bucket> b = buckets_of(render_openmetrics(document_of(run)), &count, &sum);
    EXPECT_EQ(le_of(b), kLe);
  }
}

// Each transfer counts from the first le that its library bucket lies
// wholly under; a bucket that straddles a bound counts from the next.
TEST(OpenMetrics, CountsAreCumulativeAndAgreeWithTheHistogram) {
  struct Case {
    const char* what;
    uint64_t ns;
    const char* first_le;
  };
  const Case kCases[] = {
      {"a few ns", 5, "1e-06"},
      {"a bucket ending at 1 µs", 999, "1e-06"},
      {"exactly 1 µs, in [1000, 1008)", 1'000, "2e-06"},
      {"a bucket ending at 2 µs", 1'999, "2e-06"},
      {"exactly 2 µs, in [2000, 2016)", 2'000, "5e-06"},
      {"between bounds", 42'000, "5e-05"},
      {"1.5 ms", 1'500'000, "0.002"},
      {"just under 10 s, in a bucket past it", 9'999'000'000, "+Inf"},
      {"a bucket wholly under 10 s", 9'900'000'000, "10"},
      {"over 10 s", 30'000'000'000, "+Inf"},
      {"the open-ended last bucket", KS_HIST_LIMIT + 5, "+Inf"},
  };
  std::vector<uint64_t> all;
  std::vector<size_t> firsts;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    all.push_back(c.ns);
    uint64_t count = 0;
    double sum = 0;
    const std::vector<Bucket> b = buckets_of(render_openmetrics(document_of({c.ns})), &count, &sum);
    ASSERT_EQ(le_of(b), kLe);
    size_t first = 0;
    while (first < b.size() && b[first].count == 0) ++first;
    ASSERT_LT(first, b.size());
    EXPECT_EQ(b[first].le, c.first_le);
    for (size_t k = first; k < b.size(); ++k) EXPECT_EQ(b[k].count, 1u) << b[k].le;
    firsts.push_back(first);
  }
  // All of them at once: each le holds exactly the transfers counted by
  // then, +Inf and _count hold all, and _sum is the histogram's.
  const Document d = document_of(all);
  uint64_t count = 0;
  double sum = 0;
  const std::vector<Bucket> b = buckets_of(render_openmetrics(d), &count, &sum);
  ASSERT_EQ(le_of(b), kLe);
  for (size_t k = 0; k < b.size(); ++k) {
    uint64_t want = 0;
    for (const size_t f : firsts) want += f <= k ? 1 : 0;
    EXPECT_EQ(b[k].count, want) << b[k].le;
  }
  EXPECT_EQ(b.back().count, all.size());
  EXPECT_EQ(count, all.size());
  EXPECT_DOUBLE_EQ(sum, estimated_sum_seconds(d.tests[6].histogram));
}

}  // namespace
}  // namespace kcli
