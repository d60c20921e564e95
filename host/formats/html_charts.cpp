// The throughput, latency and fleet charts of the page.
#include "formats/html_charts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "formats/svg.h"
#include "model/quantiles.h"
#include "model/run_report.h"
#include "model/text.h"

namespace kcli {

namespace {

using svg::Frame;

// A latency for a label: "850 ns", "12.5 µs", "3.2 ms", "1.5 s".
std::string time_text(double us) {
  if (us < 1) return fixed(us * 1000, 0) + " ns";
  if (us < 1000) return human_number(us) + " \u00b5s";
  if (us < 1e6) return human_number(us / 1000) + " ms";
  return human_number(us / 1e6) + " s";
}

// A power of ten of microseconds for a log axis: "100 ns", "1 µs", "10 ms".
std::string decade_text(int exponent) {
  static constexpr const char* kUnits[] = {"ns", "\u00b5s", "ms", "s"};
  // Exponent -2 gives shifted 1, unit 0 and "10 ns"; exponent 4 gives shifted 7, unit 2 and "10
  // ms". Seconds are the last unit, so exponent 9 reads "1000 s".
  const int shifted = exponent + 3;  // in nanoseconds
  if (shifted < 0) return fixed(std::pow(10.0, exponent), -exponent) + " \u00b5s";
  const int unit = std::min(shifted / 3, 3);
  const double v = std::pow(10.0, shifted - 3 * unit);
  return fixed(v, 0) + " " + kUnits[unit];
}

// Where the window the steady-state verdict judges begins, in seconds:
// the last kSteadyWindows windows of the test's time, as judge_test cuts
// them from the end.
double judged_from(const Series& s) {
  const double span = kSteadyWindows * kIntervalsPerWindow * kIntervalMs / 1000.0;
  // A run shorter than the window is judged from 0. end_s must not be empty here, so
  // throughput_chart calls this only once the last run's verdict is known not to be kTooShort.
  return std::max(0.0, s.end_s.back() - span);
}

// The runs of a chart, told apart by their line: the last run solid and
// strongest, the ones before it in three dash patterns in turn, paler.
constexpr int kDashes = 3;
// The leading space lets the result be appended to a class list. Of four runs, the first three get
// dash1, dash2 and dash3 and the last gets no extra class.
std::string run_class(size_t r, size_t runs) {
  if (r + 1 == runs) return "";
  return " dash" + std::to_string(r % kDashes + 1);
}
double run_opacity(size_t r, size_t runs) { return r + 1 == runs ? 1.0 : 0.6; }

// A legend item per run, right to left from the frame's top right: a
// short sample of the run's line and its name. Beyond kLegendRuns runs
// the ones before the last share one item ("runs 1-6"), as their patterns
// repeat.
constexpr size_t kLegendRuns = 5;
// Items are placed from the last to the first, because each one's position depends on the width of
// those to its right; parts keeps the markup in run order all the same.
Html runs_legend(const Frame& f, const std::vector<Series>& runs, const std::string& side) {
  struct Item {
    std::string name, cls;
    double opacity;
  };
  std::vector<Item> items;
  const size_t n = runs.size();
  if (n <= kLegendRuns) {
    for (size_t r = 0; r < n; ++r) {
      items.push_back({"run " + std::to_string(runs[r].run), run_class(r, n), run_opacity(r, n)});
    }
  } else {
    // runs[n - 2] is the run before the last. The shared item borrows the first run's pattern and
    // opacity as its sample.
    items.push_back({"runs " + std::to_string(runs.front().run) + "\u2013" +
                         std::to_string(runs[n - 2].run),
                     run_class(0, n), run_opacity(0, n)});
    items.push_back({"run " + std::to_string(runs.back().run), "", 1.0});
  }
  // Laid out from the right, written in run order.
  std::vector<Html> parts(items.size());
  double x = f.w - f.right;
  const double y = f.top - 10;
  for (size_t k = items.size(); k-- > 0;) {
    const Item& it = items[k];
    const double text_end = x;
    // The name's width is an estimate, 6.2 units a column plus 4: "run 3" has five columns and
    // takes 35. The 16-unit line sample ends at the new x, and 10 more units separate it from the
    // next item.
    x -= 6.2 * static_cast<double>(columns(it.name)) + 4;
    parts[k] = svg::polyline("line " + side + it.cls, {{x - 16, y}, {x, y}}, it.opacity) +
               svg::text_at(text_end, y + 4, "end", it.name);
    x -= 16 + 10;
  }
  Html out;
  for (const Html& p : parts) out += p;
  return out;
}

// A chart of one horizontal bar per row, `left` wide for the rows' names:
// its frame (y unused, 0..1) and where each row's bar goes.
struct BarRows {
  Frame f;
  double bar_h = 0, gap = 6;
  // Half a gap lies above the first bar and half below the last. With bars of 16 and a gap of 6,
  // the rows start at 11, 33 and 55.
  double y(size_t k) const { return f.top + static_cast<double>(k) * (bar_h + gap) + gap / 2; }
};

// The frame's height follows from the number of rows: three bars of 16 give 8 + 30 + 3 * 22 = 104.
// The x range is left to the caller, which has to set it before placing anything with px.
BarRows bar_rows(double left, double bar_h, size_t rows) {
  BarRows b;
  b.bar_h = bar_h;
  b.f.left = left;
  b.f.top = 8;
  b.f.bottom = 30;
  b.f.h = b.f.top + b.f.bottom + static_cast<double>(rows) * (bar_h + b.gap);
  b.f.y0 = 0;
  b.f.y1 = 1;
  return b;
}

}  // namespace

// Turns interval lengths into running end times, so end_s always has as many entries as mbps. A
// missing or non-positive length counts as nominal_ms: lengths of 100, 0 and 110 with a nominal
// 100 end at 0.1, 0.2 and 0.31 s.
Series series_of(int run, std::vector<double> mbps, const std::vector<double>& lengths_ms,
                 double nominal_ms, uint32_t duration_ms) {
  Series s;
  s.run = run;
  s.mbps = std::move(mbps);
  double t = 0;
  for (size_t i = 0; i < s.mbps.size(); ++i) {
    t += (i < lengths_ms.size() && lengths_ms[i] > 0 ? lengths_ms[i] : nominal_ms) / 1000.0;
    s.end_s.push_back(t);
  }
  // The figures are read from s.mbps because the parameter was moved from above.
  s.steady = judge_test(per_interval(s.mbps, lengths_ms), duration_ms);
  return s;
}

// The axes are scaled to cover every run, but the description, the shaded window and the mean line
// come from the last run alone. With no runs, the chart is still drawn with its axes and no curve.
Html throughput_chart(const PlanTest& t, const std::vector<Series>& runs) {
  Frame f;
  double top = 0, end = 0;
  for (const Series& s : runs) {
    for (double v : s.mbps) top = std::max(top, v);
    if (!s.end_s.empty()) end = std::max(end, s.end_s.back());
  }
  // A top of zero is replaced by 1 so that the step is not derived from an empty range. The axis
  // then ends on a whole step: a top of 1730 with steps of 500 gives 2000.
  const double ystep = svg::nice_step(top > 0 ? top : 1, 4);
  f.y1 = std::max(ystep, std::ceil(top / ystep) * ystep);
  f.x1 = end > 0 ? end : 1;
  // Steps below one second are ruled out because the tick labels have no decimals and neighbouring
  // ticks would show the same number.
  const double xstep = std::max(1.0, svg::nice_step(f.x1, 6));
  const std::string side = t.write ? "write" : "read";

  const Series* last = runs.empty() ? nullptr : &runs.back();
  std::string desc = std::string("MB/s of ") + t.label + " in each " +
                     std::to_string(kIntervalMs) + " ms interval";
  if (last != nullptr && !last->mbps.empty()) {
    const auto [lo, hi] = std::minmax_element(last->mbps.begin(), last->mbps.end());
    desc += runs.size() > 1 ? " of " + std::to_string(runs.size()) + " runs; run " +
                                  std::to_string(last->run) + ": "
                            : ": ";
    desc += std::to_string(last->mbps.size()) + " intervals over " + fixed(last->end_s.back(), 1) +
            " s, from " + human_number(*lo) + " to " + human_number(*hi) + " MB/s; " +
            verdict_text(last->steady.verdict);
  }
  Html out = svg::open(f, std::string("tp-") + t.key,
                       std::string("Throughput of ") + t.label + " over time", desc, "throughput",
                       t.key);
  const bool judged = last != nullptr && last->steady.verdict != Verdict::kTooShort;
  // The band is added before the grid and the curves, since SVG paints in document order and it
  // has to lie beneath them.
  if (judged) {
    const double from = judged_from(*last);
    out += svg::band("window", f.px(from), f.top, f.px(last->end_s.back()) - f.px(from),
                     f.h - f.top - f.bottom);
  }
  for (int k = 0, n = svg::tick_count(f.y1, ystep); k <= n; ++k) {
    const double y = k * ystep;
    out += svg::y_grid(f, y, svg::tick_text(y), y == 0);
  }
  // The x axis ends at the last interval's end, not on a whole step. The 1e-9 keeps a final tick
  // that rounding in the summed times puts just past the end, and the break drops ticks further
  // out.
  for (int k = 0, n = svg::tick_count(f.x1 + 1e-9, xstep); k <= n; ++k) {
    const double x = k * xstep;
    if (x > f.x1 + 1e-9) break;
    out += svg::x_tick(f, x, fixed(x, 0));
  }
  out += svg::x_title(f, "time (s)") + svg::y_title("MB/s");
  for (size_t r = 0; r < runs.size(); ++r) {
    const Series& s = runs[r];
    if (s.mbps.empty()) continue;
    std::vector<svg::Point> points;
    double start = 0;
    for (size_t i = 0; i < s.mbps.size(); ++i) {
      // Each figure is drawn at the middle of its interval.
      const double mid = (start + s.end_s[i]) / 2;
      start = s.end_s[i];
      points.push_back({f.px(mid), f.py(std::max(0.0, s.mbps[i]))});
    }
    out += svg::polyline("line " + side + run_class(r, runs.size()), points,
                         run_opacity(r, runs.size()), "run " + std::to_string(s.run));
  }
  if (runs.size() > 1) out += runs_legend(f, runs, side);
  // The judged test comes first because it rules out a null last and a run without a verdict
  // before either is used. The mean spans just the window that was judged.
  if (judged && last->steady.mean > 0) {
    out += svg::hline(f.px(judged_from(*last)), f.px(last->end_s.back()),
                      f.py(last->steady.mean), "mean");
  }
  return out + svg::close();
}

// Draws one write over its whole length, with times summed from lengths_ms, and marks where the
// cliff was found along with the level on each side of it.
Html sustained_chart(std::string_view key, std::string_view label,
                     const std::vector<double>& mbps, const std::vector<double>& lengths_ms,
                     const Cliff& cliff) {
  Frame f;
  // Lengths that do not match the figures one to one cannot place them in time. end_ms then stays
  // 0, which leaves an axis of 1 with neither a curve nor cliff marks.
  const bool timed = mbps.size() == lengths_ms.size();
  double top = 0, end_ms = 0;
  for (size_t i = 0; i < mbps.size(); ++i) {
    top = std::max(top, mbps[i]);
    if (timed && lengths_ms[i] > 0) end_ms += lengths_ms[i];
  }
  // Minutes on the axis once the write runs past ten of them.
  const bool minutes = end_ms > 600e3;
  // All x values are divided by this unit before px: a write of 900 s gives an axis of 15 minutes.
  const double unit_ms = minutes ? 60e3 : 1e3;
  const double ystep = svg::nice_step(top > 0 ? top : 1, 4);
  f.y1 = std::max(ystep, std::ceil(top / ystep) * ystep);
  f.x1 = end_ms > 0 ? end_ms / unit_ms : 1;
  const double xstep = std::max(1.0, svg::nice_step(f.x1, 6));

  const std::string k(key), name(label);
  Html out = svg::open(f, "tp-" + k, "Throughput of " + name + " over the written file",
                       "MB/s of " + name + " over " + fixed(end_ms / 1000, 1) + " s: " +
                           cliff_text(cliff),
                       "sustained", k);
  for (int i = 0, n = svg::tick_count(f.y1, ystep); i <= n; ++i) {
    const double y = i * ystep;
    out += svg::y_grid(f, y, svg::tick_text(y), y == 0);
  }
  for (int i = 0, n = svg::tick_count(f.x1 + 1e-9, xstep); i <= n; ++i) {
    const double x = i * xstep;
    if (x > f.x1 + 1e-9) break;
    out += svg::x_tick(f, x, fixed(x, 0));
  }
  out += svg::x_title(f, minutes ? "time (min)" : "time (s)") + svg::y_title("MB/s");
  std::vector<svg::Point> points;
  double start = 0;
  for (size_t i = 0; timed && i < mbps.size(); ++i) {
    // The same intervals are left out here as in the sum for end_ms, so the curve cannot run past
    // the axis. The negated comparison also skips a NaN length.
    if (!(lengths_ms[i] > 0)) continue;
    // Each figure is drawn at the middle of its interval.
    points.push_back({f.px((start + lengths_ms[i] / 2) / unit_ms), f.py(std::max(0.0, mbps[i]))});
    start += lengths_ms[i];
  }
  if (!points.empty()) out += svg::polyline("line write", points);
  // Two level lines meet at the fall: the speed before it from the left edge, and the speed after
  // it to the right edge. Without timings there is no scale to place them on, hence the check of
  // end_ms.
  if (cliff.found && end_ms > 0) {
    const double at = f.px(cliff.at_ms / unit_ms);
    out += svg::hline(f.px(0), at, f.py(cliff.before_mbps), "mean");
    out += svg::hline(at, f.px(f.x1), f.py(cliff.after_mbps), "mean");
    out += svg::vline(at, f.top, f.h - f.bottom, "cliff");
    // The bytes written by the fall, on the side of the line with room.
    const bool right = at < (f.px(0) + f.px(f.x1)) / 2;
    const std::string what = "cliff after " + bytes_text(cliff.at_bytes);
    out += svg::text_at(right ? at + 4 : at - 4, f.top + 10, right ? "start" : "end", what,
                        "cliff");
  }
  return out + svg::close();
}

// Both axes are logarithmic. x counts the nines of the percentile, -log10(1 - q), so 90% is at 1
// and 99% at 2; y is the log10 of the latency in microseconds. This gives the slow tail as much
// room as the bulk of the transfers.
Html latency_chart(const PlanTest& t, const Histogram& h) {
  Frame f;
  f.left = 62;
  const double total = static_cast<double>(h.total);
  // Up to 1000 transfers the axis ends at 99.9%, and beyond that at 99.99%. Taking at least 1
  // keeps an empty histogram from reaching log10(0).
  const int nines = std::clamp(static_cast<int>(std::ceil(std::log10(std::max(total, 1.0)))), 3, 4);
  f.x0 = 0;
  f.x1 = nines;
  // The floor of 0.01 µs keeps the logarithms finite and y0 at -2 or above.
  const double lo = std::max(percentile_us(h, 0), 0.01);
  const double hi = std::max(h.max_us, lo * 1.01);
  f.y0 = std::floor(std::log10(lo));
  // The range is widened to whole decades, at least one: latencies from 80 to 2500 µs give y0 = 1
  // and y1 = 4, a grid from 10 µs to 10 ms.
  f.y1 = std::max(f.y0 + 1, std::ceil(std::log10(hi)));

  std::string desc = "Latency of " + std::to_string(h.total) + " transfers of " + t.label + ": ";
  for (const Quantile& q : kQuantiles) {
    if (q.shown) desc += std::string(q.head) + " " + time_text(percentile_us(h, q.q)) + ", ";
  }
  desc += "max " + time_text(h.max_us);
  Html out = svg::open(f, std::string("lat-") + t.key,
                       std::string("Latency percentiles of ") + t.label, desc, "latency", t.key);
  // Ten-nanosecond to eleven-day transfers span 16 decades; no more are drawn.
  f.y1 = std::min(f.y1, f.y0 + 16);
  for (double y = f.y0; y <= f.y1 + 1e-9; y += 1) {
    out += svg::y_grid(f, y, decade_text(static_cast<int>(y)), y == f.y0);
  }
  for (int x = 0; x <= nines; ++x) {
    std::string label = "0%";
    // One decimal is added for each nine after the second: x = 2 reads "99%", x = 3 "99.9%" and x
    // = 4 "99.99%".
    if (x > 0) label = fixed(100.0 - std::pow(10.0, 2 - x), std::max(0, x - 2)) + "%";
    out += svg::x_grid(f, x, label, x == nines ? "end" : "middle", x == 0);
  }
  out += svg::x_title(f, "percentile; time on a log scale");
  std::vector<svg::Point> points;
  constexpr int kSteps = 240;
  for (int k = 0; k <= kSteps; ++k) {
    const double x = f.x1 * k / kSteps;
    // This inverts the axis: x = 2 asks for the quantile 1 - 0.01 = 0.99. The samples are spaced
    // evenly in x, and lo bounds the value from below so that it stays within the plot and has a
    // logarithm.
    const double v = std::max(percentile_us(h, 1 - std::pow(10.0, -x)), lo);
    points.push_back({f.px(x), f.py(std::log10(v))});
  }
  out += svg::polyline(std::string("line ") + (t.write ? "write" : "read"), points);
  // The marked percentiles: a dot on the curve each, their values in one
  // line above the plot.
  std::string legend;
  for (const Quantile& q : kQuantiles) {
    if (!q.shown) continue;
    const double v = std::max(percentile_us(h, q.q), lo);
    const std::string mark = std::string(q.head) + " " + time_text(v);
    // The dot uses the same mapping as the curve, so q = 0.99 sits at x = 2. A quantile of 1 would
    // be infinitely far right, which is why the maximum is given in the description and not as a
    // dot.
    out += svg::dot("point", f.px(-std::log10(1 - q.q)), f.py(std::log10(v)), 3.5, mark);
    legend += (legend.empty() ? "" : " \u00b7 ") + mark;
  }
  return out + svg::y_title(legend) + svg::close();
}

// Draws a bar per entry of rows, in the order given, against the fleet's median from s. The
// pointers are dereferenced without a check, so none may be null.
Html fleet_chart(const Row& t, const MergedDocument::Summary& s,
                 const std::vector<const MergedDocument::Row*>& rows) {
  const std::string label = row_label(t), key = fleet_key(t);
  const BarRows b = bar_rows(110, 16, rows.size());
  Frame f = b.f;
  double top = s.mbps.max;
  // The summary's maximum covers just the hosts that count, so a host left out of it can be
  // faster. Without this pass its bar could run beyond the axis.
  for (const MergedDocument::Row* r : rows) top = std::max(top, r->mbps.median);
  const double step = svg::nice_step(top > 0 ? top : 1, 4);
  f.x0 = 0;
  f.x1 = std::max(step, std::ceil(top / step) * step);
  const std::string desc = std::string("MB/s of ") + label + " on " +
                           std::to_string(rows.size()) + " hosts: median " +
                           human_number(s.mbps.median) + ", min " + human_number(s.mbps.min) +
                           ", max " + human_number(s.mbps.max);
  Html out = svg::open(f, std::string("fleet-") + key, std::string("MB/s of ") + label + " per host",
                       desc, "fleet", key);
  for (int k = 0, n = svg::tick_count(f.x1, step); k <= n; ++k) {
    const double x = k * step;
    // The last tick is recognised by being within half a step of the end, which rounding cannot
    // upset as it could an equality test. Its label is anchored at its end so that it does not
    // stick out of the frame.
    out += svg::x_grid(f, x, svg::tick_text(x), x + step / 2 > f.x1 ? "end" : "middle", x == 0);
  }
  out += svg::x_title(f, "MB/s");
  for (size_t k = 0; k < rows.size(); ++k) {
    const MergedDocument::Row& r = *rows[k];
    const double y = b.y(k);
    const double bar_h = b.bar_h;
    std::string name = printable(r.host);
    // Names are measured after printable, in the form they are shown. One of more than 16 columns
    // is cut to 15 plus the ellipsis, to fit the margin of 110; the text given to the bar keeps
    // the whole host name.
    if (columns(name) > 16) name = cut_to_columns(name, 15) + "\u2026";
    out += svg::text_at(f.left - 6, y + bar_h - 4, "end", name);
    // The first match wins: a host left out of the median is styled as such even if it is flagged,
    // and the direction decides only for a counted host that is not flagged.
    const char* cls = !r.in_median ? "hbar-memory"
                      : r.below    ? "hbar-flag"
                      : t.write()  ? "hbar-write"
                                   : "hbar-read";
    // The minimum width of 0.5 keeps a sliver visible for a host whose median is at or near zero.
    out += svg::bar(cls, f.left, y, std::max(0.5, f.px(r.mbps.median) - f.left), bar_h,
                    r.host + ": " + human_number(r.mbps.median) + " MB/s" +
                        (r.in_median ? "" : " (memory, not counted)"));
  }
  // The line stands at the fleet's median, although its style class is "mean". It is added after
  // the bars so that they do not cover it.
  out += svg::vline(f.px(s.mbps.median), f.top, f.h - f.bottom, "mean");
  return out + svg::close();
}

// Draws each ratio as a bar from 1, to the left when NEW is slower and to the right when it is
// faster. lo and hi both start at 1, so the axis includes that baseline whatever the ratios are.
Html compare_chart(const CompareReport& c) {
  std::vector<const CompareRow*> rows;
  double lo = 1, hi = 1;
  for (const CompareRow& r : c.rows) {
    // A ratio of 0 means that the test was not measured on both sides, so there is nothing to
    // draw.
    if (r.ratio <= 0) continue;
    rows.push_back(&r);
    // A ratio beyond 0.01..100 is drawn at the edge; its figure says it.
    lo = std::min(lo, std::max(r.ratio, 0.01));
    hi = std::max(hi, std::min(r.ratio, 100.0));
  }
  const BarRows b = bar_rows(130, 14, rows.size());
  Frame f = b.f;
  // The span counts as at least 0.1, so ratios of 0.98 and 1.02 are not stretched to look like a
  // large change, and a report without drawable rows still gets a usable step.
  const double step = svg::nice_step(std::max(hi - lo, 0.1), 4);
  // Both ends are moved outwards to multiples of the step: with a step of 0.2, a range of 0.62 to
  // 1.1 becomes 0.6 to 1.2.
  f.x0 = std::floor(lo / step) * step;
  f.x1 = std::max(f.x0 + step, std::ceil(hi / step) * step);
  std::string desc = "NEW/BASE of " + std::to_string(rows.size()) + " tests";
  for (const CompareRow* r : rows) {
    desc += std::string("; ") + row_label(r->test) + " " + fixed(r->ratio, 3) + " " +
            verdict_name(r->verdict);
  }
  Html out = svg::open(f, "compare", "NEW/BASE per test", desc, "compare", "all");
  for (int k = 0, n = svg::tick_count(f.x1 - f.x0, step); k <= n; ++k) {
    // Ticks are counted from x0, as this axis need not start at zero. Steps under 0.1 need a
    // second decimal for neighbouring labels to differ.
    const double x = f.x0 + k * step;
    out += svg::x_grid(f, x, fixed(x, step < 0.1 ? 2 : 1),
                       k == n ? "end" : k == 0 ? "start" : "middle", k == 0);
  }
  out += svg::x_title(f, "NEW/BASE");
  for (size_t k = 0; k < rows.size(); ++k) {
    const CompareRow& r = *rows[k];
    const double y = b.y(k);
    const double bar_h = b.bar_h;
    out += svg::text_at(f.left - 6, y + bar_h - 3, "end", row_label(r.test));
    const double v = std::clamp(r.ratio, f.x0, f.x1);
    // Ordering the two positions gives the bar a non-negative width on either side of 1: a ratio
    // of 0.8 runs from px(0.8) to px(1). This b hides the BarRows above, so y and bar_h have to be
    // read before it.
    const double a = std::min(f.px(1), f.px(v)), b = std::max(f.px(1), f.px(v));
    // The style follows the verdict, not the side of 1 the bar is on: a ratio of 0.97 within noise
    // gets the neutral class, not the flagged one.
    const char* cls = r.verdict == CompareVerdict::slower   ? "hbar-flag"
                      : r.verdict == CompareVerdict::faster ? "hbar-read"
                                                            : "hbar-memory";
    out += svg::bar(cls, a, y, std::max(0.5, b - a), bar_h,
                    row_label(r.test) + ": " + fixed(r.ratio, 3) + ", " +
                        verdict_name(r.verdict));
  }
  out += svg::vline(f.px(1), f.top, f.h - f.bottom, "mean");
  return out + svg::close();
}

}  // namespace kcli
