// The page's charts, drawn with the svg primitives: a test's throughput
// over time, its latency percentiles, and the fleet's MB/s per host. Each
// is a function of its data alone and carries a title and a description
// that a screen reader reads in place of the drawing.
#ifndef KESTRUM_HOST_FORMATS_HTML_CHARTS_H_
#define KESTRUM_HOST_FORMATS_HTML_CHARTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/fleet.h"
#include "formats/html.h"
#include "model/cliff.h"
#include "model/histogram.h"
#include "model/plan.h"
#include "model/steady.h"

namespace kcli {

// One run's throughput series with its time axis.
struct Series {
  int run = 0;                // 1-based
  std::vector<double> end_s;  // end of each interval, seconds from the start
  std::vector<double> mbps;
  SteadyState steady;  // the verdict on `mbps`
};

// The series of run `run` from its MB/s per interval and the intervals'
// true lengths; an interval without a positive length counts as
// `nominal_ms` long. Its verdict is the text's (judge_test on the
// per_interval series, for a run of `duration_ms` per test).
Series series_of(int run, std::vector<double> mbps, const std::vector<double>& lengths_ms,
                 double nominal_ms, uint32_t duration_ms);

// Throughput over time: one line per run, the last run solid and
// strongest, the others dashed, with a legend when there are several; the
// band marks the last five seconds that the verdict judges, the dashed
// line their mean.
Html throughput_chart(const PlanTest& t, const std::vector<Series>& runs);

// A sustained write's MB/s over time, each interval over its true length
// (`lengths_ms`, one per figure), for the test `key` labelled `label`; a
// cliff that was found is marked by a line at the time it fell with its
// bytes beside it, and the levels before and after it as dashed lines.
// The description a screen reader reads is the cliff's sentence.
Html sustained_chart(std::string_view key, std::string_view label,
                     const std::vector<double>& mbps, const std::vector<double>& lengths_ms,
                     const Cliff& cliff);

// The latency distribution: the percentile on a "nines" axis (0, 90%,
// 99%, 99.9%, ...) against the time on a log axis, read from the histogram
// by the library's percentile rule, the shown percentiles marked.
Html latency_chart(const PlanTest& t, const Histogram& h);

// MB/s per host in one test: a bar each, the fleet's median as a line,
// hosts more than 20% below it in the warning colour, hosts on memory that
// the median leaves out pale.
Html fleet_chart(const Row& test, const MergedDocument::Summary& s,
                 const std::vector<const MergedDocument::Row*>& rows);

// NEW/BASE per test of a comparison: a bar each from 1 to the ratio, in
// the warning colour when slower, the read colour when faster, grey within
// noise; tests measured on one side only are left out.
Html compare_chart(const CompareReport& c);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_HTML_CHARTS_H_
