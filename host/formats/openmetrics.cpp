// The OpenMetrics exposition of a result document.
#include "formats/openmetrics.h"

#include <cstdio>
#include <cstdlib>

#include "model/plan.h"

namespace kcli {

namespace {

// Shortest text that reads back as the same double, as the format wants.
std::string number(double v) {
  char text[64];
  for (int digits = 6; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

std::string labels(const Document& d, int test) {
  const PlanTest& t = kPlan[test];
  return std::string("test=\"") + kPlanRows[t.row].key + "\",direction=\"" +
         (t.write ? "write" : "read") + "\",target=\"" + label_value(d.dir) + "\"";
}

void family(std::string* out, const char* name, const char* type, const char* unit,
            const char* help) {
  *out += std::string("# TYPE ") + name + " " + type + "\n";
  if (unit[0] != '\0') *out += std::string("# UNIT ") + name + " " + unit + "\n";
  *out += std::string("# HELP ") + name + " " + help + "\n";
}

}  // namespace

std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string render_openmetrics(const Document& d) {
  std::string out;
  bool any = false, histograms = false;
  for (const TestRecord& t : d.tests) {
    any = any || t.mbps.n > 0;
    histograms = histograms || (t.mbps.n > 0 && !t.histogram.empty());
  }
  if (any) {
    family(&out, "kestrum_throughput_bytes_per_second", "gauge", "bytes_per_second",
           "Throughput of the test, median over the runs.");
    for (int i = 0; i < kTestCount; ++i) {
      const TestRecord& t = d.tests[static_cast<size_t>(i)];
      if (t.mbps.n == 0) continue;
      out += "kestrum_throughput_bytes_per_second{" + labels(d, i) + "} " +
             number(t.mbps.median * 1e6) + "\n";
    }
    family(&out, "kestrum_iops", "gauge", "", "Transfers per second of the test, median over the runs.");
    for (int i = 0; i < kTestCount; ++i) {
      const TestRecord& t = d.tests[static_cast<size_t>(i)];
      if (t.mbps.n == 0) continue;
      out += "kestrum_iops{" + labels(d, i) + "} " + number(t.iops.median) + "\n";
    }
  }
  if (histograms) {
    family(&out, "kestrum_transfer_latency_seconds", "histogram", "seconds",
           "Time of one transfer, all runs of the test.");
    for (int i = 0; i < kTestCount; ++i) {
      const TestRecord& t = d.tests[static_cast<size_t>(i)];
      if (t.mbps.n == 0 || t.histogram.empty()) continue;
      const std::string l = labels(d, i);
      const std::string name = "kestrum_transfer_latency_seconds";
      // The library's buckets in order, each added once its largest value
      // is at or under the bound; the open-ended last one never is.
      auto next = t.histogram.counts.begin();
      uint64_t seen = 0;
      for (const uint64_t bound : kLatencyBucketsNs) {
        for (; next != t.histogram.counts.end(); ++next) {
          const std::optional<uint64_t> upper = bucket_upper(next->first);
          if (!upper || *upper - 1 > bound) break;
          seen += next->second;
        }
        out += name + "_bucket{" + l + ",le=\"" + number(static_cast<double>(bound) / 1e9) +
               "\"} " + std::to_string(seen) + "\n";
      }
      out += name + "_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(t.histogram.total) + "\n";
      out += name + "_sum{" + l + "} " + number(estimated_sum_seconds(t.histogram)) + "\n";
      out += name + "_count{" + l + "} " + std::to_string(t.histogram.total) + "\n";
    }
  }
  return out + "# EOF\n";
}

}  // namespace kcli
