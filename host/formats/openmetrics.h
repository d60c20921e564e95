// A result document in the OpenMetrics text format, for the node_exporter
// textfile collector or a Pushgateway: per measured test the gauges
// kestrum_throughput_bytes_per_second and kestrum_iops (the median over
// the runs) and, where the library handed on its latency histogram, the
// histogram kestrum_transfer_latency_seconds, all labelled by test,
// direction and target (the directory).
#ifndef KESTRUM_HOST_FORMATS_OPENMETRICS_H_
#define KESTRUM_HOST_FORMATS_OPENMETRICS_H_

#include <string>
#include <string_view>

#include "model/result_document.h"

namespace kcli {

// `text` as the inside of a quoted label value: backslash, double quote
// and newline escaped.
std::string label_value(std::string_view text);

// The exposition, ending with "# EOF\n". The histogram's buckets are
// cumulative, one per nonzero bucket of the library's histogram, with
// le = the largest whole nanosecond the bucket holds (so "less or equal"
// is exact), then le="+Inf"; _count is the transfers, _sum their total
// time estimated from the bucket midpoints.
std::string render_openmetrics(const Document& d);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_OPENMETRICS_H_
