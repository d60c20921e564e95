// The latency percentiles that every format gives, named once: the result
// document's and the detail report's key, the heading the tables show and
// the quantile that is read from the histogram.
#ifndef KESTRUM_HOST_MODEL_QUANTILES_H_
#define KESTRUM_HOST_MODEL_QUANTILES_H_

namespace kcli {

struct Quantile {
  const char* key;   // "p99_9"
  const char* head;  // "p99.9"
  double q;          // 0.999
  // The summary tables list it and the latency chart marks it; the
  // percentile tables and the document give all of them.
  bool shown;
};

inline constexpr int kQuantileCount = 5;
inline constexpr Quantile kQuantiles[kQuantileCount] = {{"p50", "p50", 0.5, true},
                                                        {"p90", "p90", 0.9, false},
                                                        {"p99", "p99", 0.99, true},
                                                        {"p99_9", "p99.9", 0.999, true},
                                                        {"p99_99", "p99.99", 0.9999, false}};

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_QUANTILES_H_
