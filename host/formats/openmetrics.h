// A result document in the OpenMetrics text format, for the node_exporter
// textfile collector or a Pushgateway: per measured test the gauges
// kestrum_throughput_bytes_per_second and kestrum_iops (the median over
// the runs) and, where the library handed on its latency histogram, the
// histogram kestrum_transfer_latency_seconds, all labelled by test,
// direction and target (the directory).
#ifndef KESTRUM_HOST_FORMATS_OPENMETRICS_H_
#define KESTRUM_HOST_FORMATS_OPENMETRICS_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/result_document.h"

namespace kcli {

// The bounds of the exported latency buckets in ns: 1, 2 and 5 per decade
// from 1 µs to 10 s. The same for every run and every test, so that a
// series, once scraped, keeps its name for ever.
inline constexpr std::array<uint64_t, 22> kLatencyBucketsNs = {
    1'000,          2'000,          5'000,          10'000,        20'000,
    50'000,         100'000,        200'000,        500'000,       1'000'000,
    2'000'000,      5'000'000,      10'000'000,     20'000'000,    50'000'000,
    100'000'000,    200'000'000,    500'000'000,    1'000'000'000, 2'000'000'000,
    5'000'000'000,  10'000'000'000};

// `text` as the inside of a quoted label value: backslash, double quote
// and newline escaped.
std::string label_value(std::string_view text);

// The exposition, ending with "# EOF\n". The histogram has a cumulative
// bucket for each of kLatencyBucketsNs (le in seconds, "1e-06" to "10"),
// zero counts included, then le="+Inf". A bucket of the library's
// histogram counts under the first bound that its every value is at or
// under: le is never exceeded, and a library bucket that straddles a bound
// (its width is under 1/64 of its values) counts under the next one.
// Transfers over 10 s count only under +Inf. _count, like +Inf, is the
// transfers, _sum their total time estimated from the library's buckets.
std::string render_openmetrics(const Document& d);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_OPENMETRICS_H_
