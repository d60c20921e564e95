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
  // Starts at 6 digits and adds one until the text reads back equal: 1234567 fails at 6 as
  // 1.23457e+06 and passes at 7. 17 digits are enough for every finite double, so the last round
  // needs no check after it.
  for (int digits = 6; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

// A test's labels: its pattern and direction; a mix is named by its key
// and its `side` (read, write, or mix for the two together).
std::string labels(const Document& d, int test, const char* side = nullptr) {
  const Row& r = d.plan.rows[static_cast<size_t>(test)];
  const std::string name = r.mix() ? row_key(r) : row_pattern_key(r);
  // A given side wins; without one, the direction comes from the row, and a mix becomes "mix".
  const char* direction = side != nullptr ? side : r.mix() ? "mix" : r.write() ? "write" : "read";
  return "test=\"" + name + "\",direction=\"" + direction + "\",target=\"" + label_value(d.dir) +
         "\"";
}

// Writes the lines that introduce a metric; its samples must follow directly, before the next
// family starts. An empty `unit` leaves out the UNIT line.
void family(std::string* out, const char* name, const char* type, const char* unit,
            const char* help) {
  *out += std::string("# TYPE ") + name + " " + type + "\n";
  if (unit[0] != '\0') *out += std::string("# UNIT ") + name + " " + unit + "\n";
  *out += std::string("# HELP ") + name + " " + help + "\n";
}

}  // namespace

// The backslash has to be escaped too: a directory name with a backslash followed by n would
// otherwise read back as a newline. Other bytes pass unchanged, UTF-8 included.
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
  // Looks ahead for what there is to export, so that no family is announced without a sample.
  bool any = false, histograms = false;
  for (const TestRecord& t : d.tests) {
    any = any || t.mbps.n > 0;
    histograms = histograms || (t.mbps.n > 0 && !t.histogram.empty());
  }
  if (any) {
    family(&out, "kestrum_throughput_bytes_per_second", "gauge", "bytes_per_second",
           "Throughput of the test, median over the runs.");
    // The gauges take a loop each, not one loop for both, because the samples of a family must
    // stand together.
    for (int i = 0; i < test_count(d.plan); ++i) {
      const TestRecord& t = d.tests[static_cast<size_t>(i)];
      if (t.mbps.n == 0) continue;
      if (d.plan.rows[static_cast<size_t>(i)].mix()) {
        // A mix's two directions apart.
        out += "kestrum_throughput_bytes_per_second{" + labels(d, i, "read") + "} " +
               number(t.read_side[0].median * 1e6) + "\n";
        out += "kestrum_throughput_bytes_per_second{" + labels(d, i, "write") + "} " +
               number(t.write_side[0].median * 1e6) + "\n";
        // No line for the two sides together, so a sum over the directions does not count a mix
        // twice.
        continue;
      }
      // MB/s times 10^6 gives bytes per second: 3500.5 becomes 3500500000, written as 3.5005e+09.
      out += "kestrum_throughput_bytes_per_second{" + labels(d, i) + "} " +
             number(t.mbps.median * 1e6) + "\n";
    }
    family(&out, "kestrum_iops", "gauge", "", "Transfers per second of the test, median over the runs.");
    for (int i = 0; i < test_count(d.plan); ++i) {
      const TestRecord& t = d.tests[static_cast<size_t>(i)];
      if (t.mbps.n == 0) continue;
      if (d.plan.rows[static_cast<size_t>(i)].mix()) {
        out += "kestrum_iops{" + labels(d, i, "read") + "} " + number(t.read_side[1].median) + "\n";
        out += "kestrum_iops{" + labels(d, i, "write") + "} " + number(t.write_side[1].median) + "\n";
        continue;
      }
      out += "kestrum_iops{" + labels(d, i) + "} " + number(t.iops.median) + "\n";
    }
  }
  if (histograms) {
    family(&out, "kestrum_transfer_latency_seconds", "histogram", "seconds",
           "Time of one transfer, all runs of the test.");
    for (int i = 0; i < test_count(d.plan); ++i) {
      const TestRecord& t = d.tests[static_cast<size_t>(i)];
      if (t.mbps.n == 0 || t.histogram.empty()) continue;
      // Called without a side: the histogram covers both directions of a mix, whose direction
      // label is therefore "mix" here.
      const std::string l = labels(d, i);
      const std::string name = "kestrum_transfer_latency_seconds";
      // The library's buckets in order, each added once its largest value
      // is at or under the bound; the open-ended last one never is.
      auto next = t.histogram.counts.begin();
      // Neither `seen` nor `next` is reset between bounds, which makes the counts cumulative and
      // adds a library bucket at most once.
      uint64_t seen = 0;
      for (const uint64_t bound : kLatencyBucketsNs) {
        for (; next != t.histogram.counts.end(); ++next) {
          const std::optional<uint64_t> upper = bucket_upper(next->first);
          // The upper end is exclusive, so the largest value is one less. At the bound 1000 an
          // upper end of 1001 still counts, while 1002 waits for the bound 2000. Stopping at the
          // first misfit relies on the buckets being in ascending order.
          if (!upper || *upper - 1 > bound) break;
          seen += next->second;
        }
        out += name + "_bucket{" + l + ",le=\"" + number(static_cast<double>(bound) / 1e9) +
               "\"} " + std::to_string(seen) + "\n";
      }
      // Uses the total, not `seen`, which lacks the buckets that fitted under no bound.
      out += name + "_bucket{" + l + ",le=\"+Inf\"} " + std::to_string(t.histogram.total) + "\n";
      out += name + "_sum{" + l + "} " + number(estimated_sum_seconds(t.histogram)) + "\n";
      out += name + "_count{" + l + "} " + std::to_string(t.histogram.total) + "\n";
    }
  }
  // A document with nothing measured still gives this end line.
  return out + "# EOF\n";
}

}  // namespace kcli
