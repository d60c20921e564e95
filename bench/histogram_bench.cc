// Micro-benchmarks of the latency histogram: the per-transfer record that
// every worker makes, and the merge and percentile walks made once per test
// after the workers are joined.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "histogram.h"

namespace {

// 4096 latencies, the same every run: case 0 clusters like a device's
// transfers (log-normal around 20 us), case 1 spreads log-uniformly from
// 1 ns to 60 s, so every bucket range and the last bucket are visited.
std::vector<uint64_t> latencies(int which) {
  std::mt19937_64 gen(42);
  std::vector<uint64_t> out(4096);
  if (which == 0) {
    std::lognormal_distribution<double> d(std::log(20000.0), 0.5);
    for (auto& v : out) v = static_cast<uint64_t>(d(gen));
  } else {
    std::uniform_real_distribution<double> e(0.0, std::log(60e9));
    for (auto& v : out) v = static_cast<uint64_t>(std::exp(e(gen)));
  }
  return out;
}

const char* const kCaseNames[] = {"device_like", "log_uniform_1ns_60s"};

void BM_Record(benchmark::State& st) {
  const std::vector<uint64_t> values = latencies(static_cast<int>(st.range(0)));
  auto owner = std::make_unique<ks_histogram>();
  ks_histogram* h = owner.get();
  ks_histogram_reset(h);
  st.SetLabel(kCaseNames[st.range(0)]);
  size_t i = 0;
  for (auto _ : st) {
    ks_histogram_record(h, values[i]);
    i = (i + 1) & (values.size() - 1);
  }
  benchmark::DoNotOptimize(h->count);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}
BENCHMARK(BM_Record)->DenseRange(0, 1);

void BM_Merge(benchmark::State& st) {
  const std::vector<uint64_t> values = latencies(1);
  auto a = std::make_unique<ks_histogram>();
  auto b = std::make_unique<ks_histogram>();
  ks_histogram_reset(a.get());
  ks_histogram_reset(b.get());
  for (uint64_t v : values) ks_histogram_record(b.get(), v);
  for (auto _ : st) {
    ks_histogram_merge(a.get(), b.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Merge);

// The five figures a report gives for one test.
void BM_Percentiles(benchmark::State& st) {
  const std::vector<uint64_t> values = latencies(1);
  auto owner = std::make_unique<ks_histogram>();
  ks_histogram_reset(owner.get());
  for (uint64_t v : values) ks_histogram_record(owner.get(), v);
  for (auto _ : st) {
    for (double q : {0.5, 0.9, 0.99, 0.999, 0.9999}) {
      benchmark::DoNotOptimize(ks_histogram_percentile(owner.get(), q));
    }
  }
}
BENCHMARK(BM_Percentiles);

}  // namespace

BENCHMARK_MAIN();
