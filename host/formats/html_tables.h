// The tables of the page, as Html: the plan's results table (read and
// write side by side, with a bar per MB/s), a histogram's percentiles, the
// block of warnings, and the figures in their cells.
#ifndef KESTRUM_HOST_FORMATS_HTML_TABLES_H_
#define KESTRUM_HOST_FORMATS_HTML_TABLES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/html.h"
#include "model/histogram.h"
#include "model/plan.h"
#include "model/quantiles.h"
#include "model/run_report.h"

namespace kcli {

// A figure as a cell shows it (human_number), and a count.
Html figure(double v);
Html count(size_t n);
// The figure, or a dash when there is none.
Html optional_figure(const std::optional<double>& v);

// One test's figures as the results table shows them.
struct Cells {
  bool measured = false;
  Stat mbps, iops, lat;  // with several runs (n > 1), min-max below the median
  std::optional<double> p99;
  // A mix: its read and its write side, [0] MB/s, [1] IOPS, [2] mean
  // latency; the figures above add both.
  std::array<Stat, 3> read_side, write_side;
  // A mix: the p99 of its reads and of its writes; nullopt where no
  // detail report keeps them.
  std::array<std::optional<double>, 2> side_p99;
};

// The index of p99 in kQuantiles, the percentile the results table shows.
inline constexpr int kQ99 = 2;
static_assert(kQuantiles[kQ99].q == 0.99);

// The bars' scale, the text table's: a sequential test's bar is its MB/s
// against the largest sequential MB/s, a random test's its IOPS against
// the largest random IOPS, so that 4 KiB rows are not slivers beside 1 MiB
// ones.
struct BarScale {
  double seq = 0, rnd = 0;
  void add(const PlanTest& t, double mbps, double iops) { add(t.random, mbps, iops); }
  void add(bool random, double mbps, double iops);
  // The bar's length in percent, 0 to 100.
  double share(const PlanTest& t, double mbps, double iops) const {
    return share(t.random, mbps, iops);
  }
  double share(bool random, double mbps, double iops) const;
};

// The table of `plan`'s rows (`cells` indexed like them) that its mask
// selects, a read and the write of its pattern side by side, a mix's read
// and write side in one line: MB/s with a bar (BarScale over the whole
// table), IOPS, mean and p99 latency; with several runs each figure's
// median and, below it, its min-max. `caption` is text, escaped here.
Html results_table(const std::array<Cells, kMaxTests>& cells, const RunPlan& plan,
                   const std::string& caption);

// "One run", or "Median of 3 runs, min-max below": the caption for `runs`.
std::string runs_caption(size_t runs);

// What MB/s, IOPS, Mean, p99 and Qn mean, under a results table.
inline constexpr char kTableLegend[] =
    "<p class=\"legend\">MB/s = 10<sup>6</sup> bytes/s; IOPS = transfers/s; Mean = mean time of "
    "one transfer; p99 = 99% of the transfers took at most this long; Qn = n worker threads, "
    "each with one transfer in flight. The bars show MB/s for SEQ rows and IOPS for RND rows, "
    "each against the largest of its kind.</p>\n";

// The same under a plan's table, whose rows keep n transfers in flight on
// each of m threads (io_uring), or on n x m worker threads.
inline constexpr char kPlanTableLegend[] =
    "<p class=\"legend\">MB/s = 10<sup>6</sup> bytes/s; IOPS = transfers/s; Mean = mean time of "
    "one transfer; p99 = 99% of the transfers took at most this long; QnTm = n transfers in "
    "flight on each of m threads; MixN = N% reads, the rest writes. The bars show MB/s for SEQ "
    "rows and IOPS for RND rows, each against the largest of its kind.</p>\n";

// The transfers, min, every percentile of kQuantiles and max of `h`, in µs.
Html percentile_table(const Histogram& h);

// The section of warnings, one item each; nothing for none.
Html warnings_block(const std::vector<Html>& warnings);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_HTML_TABLES_H_
