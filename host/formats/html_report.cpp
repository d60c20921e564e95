// The HTML page of a result document or a merged fleet document: the
// header with every warning, the results table, the throughput and
// latency charts drawn as inline SVG, the equivalent fio commands, and the
// style sheet that makes it read in light and dark mode, on a phone and on
// A4 paper.
#include "formats/html_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/fio_jobs.h"
#include "formats/fleet.h"
#include "model/histogram.h"
#include "kestrum.h"
#include "model/plan.h"
#include "formats/report.h"
#include "formats/report_css.h"
#include "model/quantiles.h"
#include "model/result_document.h"
#include "model/steady.h"
#include "model/text.h"

namespace kcli {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------- text

// Text from outside as HTML text or attribute value: control characters
// and bytes that are not UTF-8 become \xNN (as on a terminal), and the five
// characters HTML gives a meaning become references.
std::string esc(std::string_view raw) {
  const std::string text = printable(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A coordinate in an SVG: one decimal is finer than a pixel.
std::string coord(double v) { return fixed(std::isfinite(v) ? v : 0.0, 1); }

std::string bytes_text(uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  if (gib >= 1) return fixed(gib, 1) + " GiB";
  return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MiB";
}

// A latency for an axis or a label: "850 ns", "12.5 µs", "3.2 ms", "1.5 s".
std::string time_text(double us) {
  if (us < 1) return fixed(us * 1000, 0) + " ns";
  if (us < 1000) return human_number(us) + " \u00b5s";
  if (us < 1e6) return human_number(us / 1000) + " ms";
  return human_number(us / 1e6) + " s";
}

// An axis tick: whole numbers without decimals.
std::string tick_text(double v) {
  return v == std::floor(v) && std::fabs(v) < 1e15 ? fixed(v, 0) : human_number(v);
}

// "2024-05-01T12:34:56Z" as "2024-05-01 12:34:56 UTC"; other text as it is.
std::string date_text(const std::string& rfc3339) {
  if (rfc3339.size() != 20 || rfc3339[10] != 'T' || rfc3339[19] != 'Z') return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8) + " UTC";
}

// A power of ten of microseconds for a log axis: "100 ns", "1 µs", "10 ms".
std::string decade_text(int exponent) {
  static constexpr const char* kUnits[] = {"ns", "\u00b5s", "ms", "s"};
  const int shifted = exponent + 3;  // in nanoseconds
  if (shifted < 0) return fixed(std::pow(10.0, exponent), -exponent) + " \u00b5s";
  const int unit = std::min(shifted / 3, 3);
  const double v = std::pow(10.0, shifted - 3 * unit);
  return fixed(v, 0) + " " + kUnits[unit];
}

std::string base64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// ---------------------------------------------------------------- JSON

// Reads that never throw: a value absent or of another type gives the
// default. The documents were checked before; these read what is optional.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string str_of(const json& j, const char* key) {
  const json* v = member(j, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

double num_of(const json& j, const char* key, double fallback = 0) {
  const json* v = member(j, key);
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

std::optional<bool> bool_of(const json& j, const char* key) {
  const json* v = member(j, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const json& obj_of(const json& j, const char* key) {
  static const json kEmpty = json::object();
  const json* v = member(j, key);
  return v != nullptr && v->is_object() ? *v : kEmpty;
}

const json& list_of(const json& j, const char* key) {
  static const json kEmpty = json::array();
  const json* v = member(j, key);
  return v != nullptr && v->is_array() ? *v : kEmpty;
}

std::vector<double> numbers_of(const json& j, const char* key) {
  std::vector<double> out;
  for (const json& v : list_of(j, key)) out.push_back(v.is_number() ? v.get<double>() : 0.0);
  return out;
}

Stat stat_of(const json& j) {
  Stat s;
  s.n = 1;
  s.median = num_of(j, "median");
  s.min = num_of(j, "min");
  s.max = num_of(j, "max");
  return s;
}

int test_index(const std::string& label_or_key) {
  const int i = plan_index(label_or_key);
  if (i >= 0) return i;
  for (int k = 0; k < kTestCount; ++k) {
    if (label_or_key == kPlan[k].key) return k;
  }
  return -1;
}

// ---------------------------------------------------------------- style

// Nothing but the inline style may load, whatever the page holds.
constexpr char kPolicy[] = "default-src 'none'; style-src 'unsafe-inline'";

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         std::string(kPolicy) +
         "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"color-scheme\" content=\"light dark\">\n<title>" +
         title + "</title>\n<style>\n" + kReportCss + "</style>\n</head>\n<body>\n" + body +
         "</body>\n</html>\n";
}

// ---------------------------------------------------------------- charts

// A plotting area inside an SVG of w x h user units.
struct Frame {
  double w = 400, h = 210;
  double left = 54, right = 12, top = 24, bottom = 34;
  double x0 = 0, x1 = 1, y0 = 0, y1 = 1;  // the data range shown
  double px(double x) const { return left + (x - x0) / (x1 - x0) * (w - left - right); }
  double py(double y) const { return h - bottom - (y - y0) / (y1 - y0) * (h - top - bottom); }
};

// The most steps an axis is divided into, whatever its range: a loop over
// ticks counts at most this many, so that no figure can make it run long.
constexpr int kMaxTicks = 12;

// The number of whole `step`s from 0 that reach `top`, at most kMaxTicks.
int tick_count(double top, double step) {
  if (!(step > 0) || !(top > 0)) return 0;
  const double n = std::ceil(top / step - 1e-9);
  return n < kMaxTicks ? static_cast<int>(n) : kMaxTicks;
}

// 1, 2 or 5 times a power of ten, so that `range` needs at most `ticks`.
double nice_step(double range, int ticks) {
  if (!(range > 0) || !std::isfinite(range)) return 1;
  const double raw = range / ticks;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10 * p;
}

std::string svg_open(const Frame& f, const std::string& id, const std::string& title,
                     const std::string& desc, const char* kind, const char* test_key) {
  return "<svg class=\"chart\" data-chart=\"" + std::string(kind) + "\" data-test=\"" + test_key +
         "\" viewBox=\"0 0 " + coord(f.w) + " " + coord(f.h) +
         "\" role=\"img\" aria-labelledby=\"" + id + "-t " + id + "-d\" xmlns=\"http://www.w3.org/2000/svg\">\n<title id=\"" + id +
         "-t\">" + title + "</title>\n<desc id=\"" + id + "-d\">" + desc + "</desc>\n";
}

std::string text_at(double x, double y, const char* anchor, const std::string& text,
                    const char* cls = nullptr) {
  return "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" text-anchor=\"" + anchor + "\"" +
         (cls != nullptr ? std::string(" class=\"") + cls + "\"" : "") + ">" + text + "</text>\n";
}

std::string hline(double x1, double x2, double y, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + coord(x1) + "\" y1=\"" + coord(y) +
         "\" x2=\"" + coord(x2) + "\" y2=\"" + coord(y) + "\"/>\n";
}

std::string vline(double x, double y1, double y2, const char* cls) {
  return "<line class=\"" + std::string(cls) + "\" x1=\"" + coord(x) + "\" y1=\"" + coord(y1) +
         "\" x2=\"" + coord(x) + "\" y2=\"" + coord(y2) + "\"/>\n";
}

// One run's throughput series with its time axis.
struct Series {
  int run = 0;                 // 1-based
  std::vector<double> end_s;   // end of each interval, seconds from the start
  std::vector<double> mbps;
  SteadyState steady;
};

Series series_of(const json& test, int run) {
  Series s;
  s.run = run;
  s.mbps = numbers_of(test, "mbps_over_time");
  std::vector<double> lengths = numbers_of(test, "interval_lengths_ms");
  const double nominal = num_of(test, "interval_ms", kIntervalMs);
  double t = 0;
  for (size_t i = 0; i < s.mbps.size(); ++i) {
    t += (i < lengths.size() && lengths[i] > 0 ? lengths[i] : nominal) / 1000.0;
    s.end_s.push_back(t);
  }
  s.steady = judge_steady(s.mbps);
  return s;
}

std::string steady_text(const SteadyState& s) {
  std::string out = "<span class=\"verdict\">" + esc(verdict_text(s.verdict)) + "</span>";
  if (s.verdict == Verdict::kTooShort || s.verdict == Verdict::kNoThroughput) return out;
  out += " (last 5 s: mean " + human_number(s.mean) + " MB/s, 1 s windows within " +
         fixed(s.mean > 0 ? s.range / s.mean * 100 : 0, 1) + "%, trend " +
         (s.rise >= 0 ? "+" : "") + fixed(s.mean > 0 ? s.rise / s.mean * 100 : 0, 1) + "%)";
  return out;
}

// Throughput over time: one line per run, the last run drawn strongest;
// the band marks the last five seconds that the verdict judges.
std::string throughput_chart(const PlanTest& t, const std::vector<Series>& runs) {
  Frame f;
  double top = 0, end = 0;
  for (const Series& s : runs) {
    for (double v : s.mbps) top = std::max(top, v);
    if (!s.end_s.empty()) end = std::max(end, s.end_s.back());
  }
  const double ystep = nice_step(top > 0 ? top : 1, 4);
  f.y1 = std::max(ystep, std::ceil(top / ystep) * ystep);
  f.x1 = end > 0 ? end : 1;
  const double xstep = std::max(1.0, nice_step(f.x1, 6));
  const std::string id = std::string("tp-") + t.key;
  const char* side = t.write ? "write" : "read";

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
  std::string svg = svg_open(f, id, std::string("Throughput of ") + t.label + " over time",
                             esc(desc), "throughput", t.key);
  // The judged window of the last run.
  if (last != nullptr && last->steady.verdict != Verdict::kTooShort) {
    const size_t need = static_cast<size_t>(kIntervalsPerWindow) * kSteadyWindows;
    const size_t first = last->mbps.size() - need;
    const double from = first == 0 ? 0.0 : last->end_s[first - 1];
    svg += "<rect class=\"window\" x=\"" + coord(f.px(from)) + "\" y=\"" + coord(f.top) +
           "\" width=\"" + coord(f.px(last->end_s.back()) - f.px(from)) + "\" height=\"" +
           coord(f.h - f.top - f.bottom) + "\"/>\n";
  }
  for (int k = 0, n = tick_count(f.y1, ystep); k <= n; ++k) {
    const double y = k * ystep;
    svg += hline(f.left, f.w - f.right, f.py(y), y == 0 ? "axis" : "grid");
    svg += text_at(f.left - 6, f.py(y) + 4, "end", tick_text(y));
  }
  for (int k = 0, n = tick_count(f.x1 + 1e-9, xstep); k <= n; ++k) {
    const double x = k * xstep;
    if (x > f.x1 + 1e-9) break;
    svg += vline(f.px(x), f.h - f.bottom, f.h - f.bottom + 4, "axis");
    svg += text_at(f.px(x), f.h - f.bottom + 16, "middle", fixed(x, 0));
  }
  svg += text_at((f.left + f.w - f.right) / 2, f.h - 3, "middle", "time (s)");
  svg += text_at(4, 13, "start", "MB/s", "label");
  for (size_t r = 0; r < runs.size(); ++r) {
    const Series& s = runs[r];
    if (s.mbps.empty()) continue;
    std::string pts;
    double start = 0;
    for (size_t i = 0; i < s.mbps.size(); ++i) {
      // Each figure is drawn at the middle of its interval.
      const double mid = (start + s.end_s[i]) / 2;
      start = s.end_s[i];
      pts += (i ? " " : "") + coord(f.px(mid)) + "," + coord(f.py(std::max(0.0, s.mbps[i])));
    }
    const double opacity = r + 1 == runs.size() ? 1.0 : 0.35;
    svg += "<polyline class=\"line " + std::string(side) + "\" opacity=\"" + fixed(opacity, 2) +
           "\" points=\"" + pts + "\"><title>run " + std::to_string(s.run) +
           "</title></polyline>\n";
  }
  if (last != nullptr && last->steady.verdict != Verdict::kTooShort && last->steady.mean > 0) {
    const size_t need = static_cast<size_t>(kIntervalsPerWindow) * kSteadyWindows;
    const size_t first = last->mbps.size() - need;
    const double from = first == 0 ? 0.0 : last->end_s[first - 1];
    svg += hline(f.px(from), f.px(last->end_s.back()), f.py(last->steady.mean), "mean");
  }
  return svg + "</svg>\n";
}

// The latency distribution: the percentile on a "nines" axis (0, 90%,
// 99%, 99.9%, ...: -log10(1 - q)) against the time on a log axis, read
// from the histogram by the library's percentile rule.
std::string latency_chart(const PlanTest& t, const Histogram& h) {
  Frame f;
  f.left = 62;
  const double total = static_cast<double>(h.total);
  const int nines = std::clamp(static_cast<int>(std::ceil(std::log10(std::max(total, 1.0)))), 3, 4);
  f.x0 = 0;
  f.x1 = nines;
  const double lo = std::max(percentile_us(h, 0), 0.01);
  const double hi = std::max(h.max_us, lo * 1.01);
  f.y0 = std::floor(std::log10(lo));
  f.y1 = std::max(f.y0 + 1, std::ceil(std::log10(hi)));
  const std::string id = std::string("lat-") + t.key;
  const char* side = t.write ? "write" : "read";

  std::string desc = "Latency of " + std::to_string(h.total) + " transfers of " + t.label + ": ";
  for (const Quantile& q : kQuantiles) {
    if (q.shown) desc += std::string(q.head) + " " + time_text(percentile_us(h, q.q)) + ", ";
  }
  desc += "max " + time_text(h.max_us);
  std::string svg = svg_open(f, id, std::string("Latency percentiles of ") + t.label,
                             esc(desc), "latency", t.key);
  // Ten-nanosecond to eleven-day transfers span 16 decades; no more are drawn.
  f.y1 = std::min(f.y1, f.y0 + 16);
  for (double y = f.y0; y <= f.y1 + 1e-9; y += 1) {
    svg += hline(f.left, f.w - f.right, f.py(y), y == f.y0 ? "axis" : "grid");
    svg += text_at(f.left - 6, f.py(y) + 4, "end", decade_text(static_cast<int>(y)));
  }
  for (int x = 0; x <= nines; ++x) {
    std::string label = "0%";
    if (x > 0) label = fixed(100.0 - std::pow(10.0, 2 - x), std::max(0, x - 2)) + "%";
    svg += vline(f.px(x), f.top, f.h - f.bottom, x == 0 ? "axis" : "grid");
    svg += text_at(f.px(x), f.h - f.bottom + 16, x == nines ? "end" : "middle", label);
  }
  svg += text_at((f.left + f.w - f.right) / 2, f.h - 3, "middle",
                 "percentile; time on a log scale");
  std::string pts;
  constexpr int kSteps = 240;
  for (int k = 0; k <= kSteps; ++k) {
    const double x = f.x1 * k / kSteps;
    const double v = std::max(percentile_us(h, 1 - std::pow(10.0, -x)), lo);
    pts += (k ? " " : "") + coord(f.px(x)) + "," + coord(f.py(std::log10(v)));
  }
  svg += "<polyline class=\"line " + std::string(side) + "\" points=\"" + pts + "\"/>\n";
  // The marked percentiles: a dot on the curve each, their values in one
  // line above the plot.
  std::string legend;
  for (const Quantile& q : kQuantiles) {
    if (!q.shown) continue;
    const double v = std::max(percentile_us(h, q.q), lo);
    svg += "<circle class=\"point\" cx=\"" + coord(f.px(-std::log10(1 - q.q))) + "\" cy=\"" +
           coord(f.py(std::log10(v))) + "\" r=\"3.5\"><title>" + q.head + " " + time_text(v) +
           "</title></circle>\n";
    legend += (legend.empty() ? "" : " \u00b7 ") + std::string(q.head) + " " + time_text(v);
  }
  svg += text_at(4, 13, "start", legend, "label");
  return svg + "</svg>\n";
}

// ---------------------------------------------------------------- tables

// One test's figures as a table shows them.
struct Cells {
  bool measured = false;
  Stat mbps, iops, lat;
  std::optional<double> p99;
};

std::string stat_cell(const Stat& s, int runs_shown) {
  std::string out = human_number(s.median);
  if (runs_shown > 1 && s.n > 1) {
    out += "<span class=\"range\">" + human_number(s.min) + "\u2013" + human_number(s.max) +
           "</span>";
  }
  return out;
}

// The plan's table, read and write side by side: MB/s with a bar (one scale
// for the whole table), IOPS, mean and p99 latency; with several runs each
// figure's median and, below it, its min-max.
std::string results_table(const std::array<Cells, kTestCount>& cells, uint32_t rows_mask,
                          const std::string& caption) {
  double scale = 0;
  for (const Cells& c : cells) {
    if (c.measured) scale = std::max(scale, c.mbps.median);
  }
  std::string out = "<div class=\"scroll\"><table class=\"results\">\n<caption>" + caption +
                    "</caption>\n<thead><tr><th rowspan=\"2\" scope=\"col\" "
                    "class=\"text\">Test</th><th colspan=\"4\" scope=\"colgroup\" "
                    "class=\"side-read\">Read</th><th colspan=\"4\" scope=\"colgroup\" "
                    "class=\"side-write w0\">Write</th></tr>\n<tr>";
  for (int side = 0; side < 2; ++side) {
    out += std::string("<th scope=\"col\"") + (side == 1 ? " class=\"w0\"" : "") +
           ">MB/s</th><th scope=\"col\">IOPS</th><th scope=\"col\">Mean "
           "\u00b5s</th><th scope=\"col\">p99 \u00b5s</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  for (int k = 0; k < kRowCount; ++k) {
    if ((rows_mask & kPlanRows[k].mask) == 0) continue;
    out += std::string("<tr data-row=\"") + kPlanRows[k].key + "\"><th scope=\"row\">" +
           kPlanRows[k].name + "</th>";
    for (int side = 0; side < 2; ++side) {
      int i = 0;
      for (int j = 0; j < kTestCount; ++j) {
        if (kPlan[j].row == k && kPlan[j].write == (side == 1)) i = j;
      }
      const Cells& c = cells[static_cast<size_t>(i)];
      const char* first = side == 1 ? "<td class=\"w0\">" : "<td>";
      if (!c.measured) {
        out += std::string(first) + "\u2013</td><td>\u2013</td><td>\u2013</td><td>\u2013</td>";
        continue;
      }
      const int runs = std::max({c.mbps.n, c.iops.n, c.lat.n});
      const double share = scale > 0 ? std::clamp(c.mbps.median / scale, 0.0, 1.0) * 100 : 0;
      out += std::string("<td class=\"mbps") + (side == 1 ? " w0" : "") + "\" data-test=\"" +
             kPlan[i].key + "\">" +
             stat_cell(c.mbps, runs) +
             "<svg class=\"bar\" viewBox=\"0 0 100 6\" preserveAspectRatio=\"none\" "
             "aria-hidden=\"true\"><rect class=\"bar-" +
             (side == 1 ? "write" : "read") + "\" width=\"" + coord(std::max(share, 0.5)) +
             "\" height=\"6\"/></svg></td><td>" + stat_cell(c.iops, runs) + "</td><td>" +
             stat_cell(c.lat, runs) + "</td><td>" +
             (c.p99 ? human_number(*c.p99) : std::string("\u2013")) + "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</tbody></table></div>\n";
}

std::string percentile_table(const Histogram& h) {
  std::string head = "<th scope=\"col\">transfers</th><th scope=\"col\">min</th>";
  std::string row = "<td>" + std::to_string(h.total) + "</td><td>" + human_number(h.min_us) +
                    "</td>";
  for (const Quantile& q : kQuantiles) {
    head += std::string("<th scope=\"col\">") + q.head + "</th>";
    row += "<td>" + human_number(percentile_us(h, q.q)) + "</td>";
  }
  head += "<th scope=\"col\">max</th>";
  row += "<td>" + human_number(h.max_us) + "</td>";
  return "<div class=\"scroll\"><table class=\"pct\"><caption>Latency in \u00b5s, from the "
         "histogram of every transfer</caption><thead><tr>" +
         head + "</tr></thead><tbody><tr>" + row + "</tr></tbody></table></div>\n";
}

std::string warnings_block(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "";
  std::string out = "<section class=\"warnings\" aria-labelledby=\"warn-h\"><h2 id=\"warn-h\">" +
                    std::string(warnings.size() == 1 ? "Warning" : "Warnings") + "</h2><ul>\n";
  for (const std::string& w : warnings) out += "<li>" + w + "</li>\n";
  return out + "</ul></section>\n";
}

void add_unique(std::vector<std::string>* list, const std::string& item) {
  if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}

std::string fact(const char* name, const std::string& value) {
  return std::string("<dt>") + name + "</dt><dd>" + value + "</dd>\n";
}

constexpr char kLegend[] =
    "<p class=\"legend\">MB/s = 10<sup>6</sup> bytes/s; IOPS = transfers/s; Mean = mean time of "
    "one transfer; p99 = 99% of the transfers took at most this long; Qn = n worker threads, "
    "each with one transfer in flight.</p>\n";

// ---------------------------------------------------------------- one host

// What the detail reports of a document's runs say per test.
struct TestDetail {
  std::vector<Series> series;  // one per run that measured the test
};

// The warnings a document's runs carry, in words, each escaped.
std::vector<std::string> document_warnings(const json& doc, const Document& d) {
  std::vector<std::string> out;
  if (d.memory) {
    const std::string fs = d.fs_type.empty() ? "a RAM disk" : d.fs_type;
    out.push_back("<strong>Memory file system:</strong> " + esc(d.dir) + " is on " + esc(fs) +
                  ", which is memory: these figures measure RAM, not storage.");
  }
  const json& runs = list_of(doc, "runs");
  for (size_t r = 0; r < runs.size(); ++r) {
    const std::string in_run = runs.size() > 1 ? " in run " + std::to_string(r + 1) : "";
    const json& result = obj_of(runs[r], "result");
    const json& detail = obj_of(runs[r], "detail");
    if (num_of(result, "state") == KESTRUM_STATE_ERROR) {
      std::string why = str_of(result, "error");
      const std::string text = str_of(detail, "errno_text");
      if (!text.empty()) why += " (" + text + ")";
      out.push_back("<strong>Run " + std::to_string(r + 1) + " failed:</strong> " + esc(why));
    }
    for (const json& t : list_of(detail, "tests")) {
      const std::string label = str_of(t, "test");
      const int i = test_index(label);
      if (i < 0) continue;
      if (str_of(t, "io") == "buffered") {
        const std::string reason = str_of(t, "io_reason");
        std::string why = reason == "EINVAL"
                              ? "the file system refused O_DIRECT (EINVAL)"
                              : reason == "page cache"
                                    ? "the file system takes O_DIRECT but reports no direct-I/O "
                                      "alignment, so transfers went through the page cache"
                              : reason == "alignment"
                                    ? "the device's direct-I/O alignment exceeds the block size"
                                    : esc(reason);
        add_unique(&out, "<strong>Buffered I/O:</strong> " + esc(label) + in_run +
                             " ran through the page cache: " + why + ".");
      }
      if (!kPlan[i].random && str_of(t, "buffer") == "pages") {
        add_unique(&out, "<strong>Non-contiguous buffers:</strong> the 1 MiB transfer buffers of " +
                             esc(label) + in_run +
                             " were not on huge pages: each transfer reached the device in up to "
                             "256 pieces.");
      }
      if (const double paused = num_of(t, "paused_intervals"); paused > 0) {
        add_unique(&out, "<strong>Paused:</strong> " + fixed(paused, 0) +
                             " sampling intervals of " + esc(label) + in_run +
                             " took far longer than 250 ms: the process was stopped or starved, "
                             "its figures are low.");
      }
      if (const double errors = num_of(t, "worker_errors"); errors > 0) {
        add_unique(&out, "<strong>Worker failures:</strong> " + fixed(errors, 0) + " worker" +
                             (errors == 1 ? "" : "s") + " of " + esc(label) + in_run +
                             " stopped on " + esc(str_of(t, "worker_errno")) +
                             "; the figures count the transfers done before.");
      }
      if (bool_of(t, "shared_device").value_or(false)) {
        add_unique(&out, "<strong>Shared device:</strong> another session ran on the same device "
                         "during " + esc(label) + in_run + ".");
      }
    }
  }
  for (const json& w : list_of(doc, "warnings")) {
    if (w.is_string()) add_unique(&out, esc(w.get<std::string>()) + ".");
  }
  return out;
}

std::string device_text(const json* device) {
  if (device == nullptr || !device->is_object()) {
    return "none: no block device behind the file system";
  }
  const json& d = *device;
  std::string out = esc(str_of(d, "name"));
  const std::string disk = str_of(d, "disk");
  if (!disk.empty() && disk != str_of(d, "name")) out += " on " + esc(disk);
  std::vector<std::string> parts;
  if (const std::string model = str_of(d, "model"); !model.empty()) parts.push_back(esc(model));
  if (const double size = num_of(d, "size_bytes"); size > 0) {
    parts.push_back(bytes_text(static_cast<uint64_t>(size)));
  }
  if (const std::optional<bool> rot = bool_of(d, "rotational")) {
    parts.push_back(*rot ? "rotational" : "solid state");
  }
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? ", " : ": ") + parts[k];
  return out;
}

std::string header_of(const json& doc, const Document& d) {
  const json& host = obj_of(doc, "host");
  const json& target = obj_of(doc, "target");
  std::string h = "<header>\n<h1>kestrum: " + esc(d.name) + "</h1>\n<p class=\"lead\">" +
                  esc(d.dir) + (d.fs_type.empty() ? "" : " on " + esc(d.fs_type)) +
                  ", " + esc(date_text(d.started_at)) + "</p>\n<dl class=\"facts\">\n";
  std::string machine = esc(d.hostname);
  if (const std::string kernel = str_of(host, "kernel"); !kernel.empty()) {
    machine += ", Linux " + esc(kernel);
  }
  if (const std::string cpu = str_of(host, "cpu_model"); !cpu.empty()) machine += ", " + esc(cpu);
  if (const double cores = num_of(host, "cores"); cores > 0) {
    machine += ", " + fixed(cores, 0) + (cores == 1 ? " core" : " cores");
  }
  if (const double mem = num_of(host, "memory_bytes"); mem > 0) {
    machine += ", " + bytes_text(static_cast<uint64_t>(mem)) + " memory";
  }
  h += fact("Host", machine);
  h += fact("Directory", "<code>" + esc(d.dir) + "</code>");
  std::string fs = d.fs_type.empty() ? std::string("unknown") : esc(d.fs_type);
  if (const std::string mp = str_of(target, "mount_point"); !mp.empty()) {
    fs += ", mounted on <code>" + esc(mp) + "</code>";
  }
  if (const std::string src = str_of(target, "source"); !src.empty()) fs += " from " + esc(src);
  if (d.memory) fs += " (memory)";
  h += fact("File system", fs);
  h += fact("Device", device_text(member(target, "device")));
  h += fact("Settings", std::to_string(d.size_mb) + " MiB test file, " +
                            seconds_text(d.duration_ms) + " s per test, " +
                            std::to_string(d.runs_asked) + (d.runs_asked == 1 ? " run" : " runs") +
                            (d.runs_asked > 1 ? " (median; min\u2013max below it)" : "") +
                            "; " + describe_tests(d.mask));
  std::string when = esc(date_text(d.started_at));
  if (const std::string end = str_of(doc, "finished_at"); !end.empty()) {
    // The end on the same day needs only its time.
    const std::string shown = date_text(end);
    const bool same_day = shown != end && d.started_at.compare(0, 10, end, 0, 10) == 0;
    when += " to " + esc(same_day ? shown.substr(11) : shown);
  }
  h += fact("Date", when);
  h += fact("Versions", "kestrum " + esc(d.cli_version) + ", library " + esc(d.lib_version));
  return h + "</dl>\n</header>\n";
}

std::string fio_section(const Document& d) {
  FioSettings s;
  s.dir = d.dir;
  s.size_mb = d.size_mb;
  s.duration_ms = d.duration_ms;
  s.mask = d.mask;
  return "<section id=\"fio\"><h2>Cross-check with fio</h2>\n<details><summary>The equivalent "
         "fio commands (kestrum --print-fio)</summary>\n<pre>" +
         esc(fio_jobs(s, FioForm::commands)) + "</pre>\n</details></section>\n";
}

std::string host_page(const json& doc, const Document& d, std::string_view text) {
  std::array<TestDetail, kTestCount> details;
  const json& runs = list_of(doc, "runs");
  for (size_t r = 0; r < runs.size(); ++r) {
    for (const json& t : list_of(obj_of(runs[r], "detail"), "tests")) {
      const int i = test_index(str_of(t, "test"));
      if (i < 0 || num_of(t, "done") == 0) continue;
      details[static_cast<size_t>(i)].series.push_back(series_of(t, static_cast<int>(r + 1)));
    }
  }
  std::array<Cells, kTestCount> cells;
  for (int i = 0; i < kTestCount; ++i) {
    const TestRecord& t = d.tests[static_cast<size_t>(i)];
    Cells& c = cells[static_cast<size_t>(i)];
    c.measured = t.mbps.n > 0;
    c.mbps = t.mbps;
    c.iops = t.iops;
    c.lat = t.lat_us;
    if (!t.histogram.empty()) c.p99 = percentile_us(t.histogram, 0.99);
  }

  std::string body = header_of(doc, d) + warnings_block(document_warnings(doc, d));
  bool any = false;
  for (const Cells& c : cells) any = any || c.measured;
  body += "<section id=\"results\"><h2>Results</h2>\n";
  if (any) {
    body += results_table(cells, d.mask,
                          d.runs.size() > 1 ? "Median of " + std::to_string(d.runs.size()) +
                                                  " runs, min\u2013max below"
                                            : std::string("One run"));
    body += kLegend;
  } else {
    body += "<p>No test finished.</p>\n";
  }
  body += "</section>\n";

  if (any) {
    body += "<section id=\"tests\"><h2>Per test</h2>\n<div class=\"tests\">\n";
    for (int i = 0; i < kTestCount; ++i) {
      const PlanTest& t = kPlan[i];
      const TestRecord& rec = d.tests[static_cast<size_t>(i)];
      if (rec.mbps.n == 0) continue;
      const TestDetail& det = details[static_cast<size_t>(i)];
      body += std::string("<article class=\"test\" id=\"test-") + t.key + "\" data-test=\"" +
              t.key + "\">\n<h3>" + t.label + "</h3>\n<div class=\"figs\">\n";
      if (!det.series.empty()) {
        body += "<figure>" + throughput_chart(t, det.series) + "<figcaption>";
        for (const Series& s : det.series) {
          if (det.series.size() > 1) body += "Run " + std::to_string(s.run) + ": ";
          body += steady_text(s.steady) + "<br>";
        }
        body += std::string("MB/s in each 250 ms interval") +
                (det.series.size() > 1 ? ", the last run drawn strongest" : "") + ".";
        if (det.series.back().steady.verdict != Verdict::kTooShort) {
          body += " The shaded band is the last 5 s that the steady-state verdict judges, the "
                  "dashed line their mean.";
        }
        body += "</figcaption></figure>\n";
      }
      if (!rec.histogram.empty()) {
        body += "<figure>" + latency_chart(t, rec.histogram) + "<figcaption>Percentiles of the "
                "time one transfer took" +
                std::string(d.runs.size() > 1 ? ", over every run" : "") +
                "; the time axis is logarithmic.</figcaption></figure>\n";
      }
      if (det.series.empty() && rec.histogram.empty()) {
        body += "<p class=\"note\">The library of this run has no detail report: no charts.</p>\n";
      }
      body += "</div>\n";
      if (!rec.histogram.empty()) body += percentile_table(rec.histogram);
      body += "</article>\n";
    }
    body += "</div></section>\n";
  }
  body += fio_section(d);
  body += "<footer>Made by kestrum " + esc(d.cli_version) +
          " from its result document (" + std::string(kDocumentSchemaPrefix) +
          std::to_string(kDocumentSchemaNumber) +
          "), which this page carries: <a download=\"kestrum-result.json\" "
          "href=\"data:application/json;base64," +
          base64(text) + "\">save the result document</a>.</footer>\n";
  return page("kestrum: " + esc(d.name) + ", " + esc(d.dir), body);
}

// ---------------------------------------------------------------- fleet

// The merged document as the page reads it.
struct FleetRow {
  std::string host;
  int test = 0;
  int runs = 0;
  Stat mbps, iops, lat;
  std::optional<double> p50, p99, p99_9;
  bool below = false;
};

struct FleetSummary {
  int test = 0;
  int hosts = 0;
  Stat mbps, iops, lat;
  std::optional<double> p50, p99, p99_9;
  std::vector<std::string> below;
};

struct FleetDoc {
  struct Source {
    std::string file, host, hostname, started_at, error;
  };
  std::vector<Source> documents;
  std::vector<FleetRow> rows;
  std::vector<FleetSummary> fleet;
  std::vector<std::string> warnings;
};

std::optional<double> pct_of(const json& row, const char* key) {
  const json& p = obj_of(row, "lat_percentiles_us");
  const json* v = member(p, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A count of a merged document (runs, hosts) from 1 to `max`.
Result<int> count_in(const json& v, const std::string& what, int max) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() < 1 || v.get<uint64_t>() > static_cast<uint64_t>(max)) {
    return Error{what + " is " + v.dump() + ", not a count from 1 to " + std::to_string(max)};
  }
  return static_cast<int>(v.get<uint64_t>());
}

// The figures of one merged row or fleet summary, each within what a
// device can give, so that no chart or table meets an absurd one.
Result<> check_merged(const std::string& what, const Stat& mbps, const Stat& iops, const Stat& lat,
                      std::initializer_list<std::optional<double>> percentiles) {
  const std::pair<const Stat*, double> kStats[] = {
      {&mbps, kMaxFigureMbps}, {&iops, kMaxFigureIops}, {&lat, kMaxFigureLatencyUs}};
  for (const auto& [stat, max] : kStats) {
    for (const double v : {stat->median, stat->min, stat->max}) {
      if (Result<> r = check_figure(what, v, max); !r) return r;
    }
  }
  for (const std::optional<double>& p : percentiles) {
    if (!p) continue;
    if (Result<> r = check_figure(what, *p, kMaxFigureLatencyUs); !r) return r;
  }
  return {};
}

Result<FleetDoc> parse_fleet(const json& j, const std::string& file) {
  FleetDoc f;
  try {
    for (const json& d : j.at("documents")) {
      f.documents.push_back({d.at("file").get<std::string>(), d.at("host").get<std::string>(),
                             str_of(d, "hostname"), str_of(d, "started_at"), str_of(d, "error")});
    }
    for (const json& r : j.at("rows")) {
      FleetRow row;
      row.host = r.at("host").get<std::string>();
      row.test = test_index(r.at("test").get<std::string>());
      if (row.test < 0) return Error{file + ": unknown test " + r.at("test").get<std::string>()};
      const std::string what = file + ": " + kPlan[row.test].label + " of " + printable(row.host);
      const Result<int> runs = count_in(r.at("runs"), what + ": runs", kMaxRuns);
      if (!runs) return runs.error();
      row.runs = *runs;
      row.mbps = stat_of(r.at("mbps"));
      row.iops = stat_of(r.at("iops"));
      row.lat = stat_of(r.at("lat_us"));
      for (Stat* s : {&row.mbps, &row.iops, &row.lat}) s->n = row.runs;
      row.p50 = pct_of(r, "p50");
      row.p99 = pct_of(r, "p99");
      row.p99_9 = pct_of(r, "p99_9");
      if (Result<> ok = check_merged(what, row.mbps, row.iops, row.lat, {row.p50, row.p99, row.p99_9});
          !ok) {
        return ok.error();
      }
      row.below = bool_of(r, "below_median").value_or(false);
      f.rows.push_back(std::move(row));
    }
    for (const auto& [key, v] : j.at("fleet").items()) {
      FleetSummary s;
      s.test = test_index(key);
      if (s.test < 0) return Error{file + ": unknown test " + key};
      const std::string what = file + ": the fleet's " + kPlan[s.test].label;
      const Result<int> hosts = count_in(v.at("hosts"), what + ": hosts", INT32_MAX);
      if (!hosts) return hosts.error();
      s.hosts = *hosts;
      s.mbps = stat_of(v.at("mbps"));
      s.iops = stat_of(v.at("iops"));
      s.lat = stat_of(v.at("lat_us"));
      s.p50 = pct_of(v, "p50");
      s.p99 = pct_of(v, "p99");
      s.p99_9 = pct_of(v, "p99_9");
      if (Result<> ok = check_merged(what, s.mbps, s.iops, s.lat, {s.p50, s.p99, s.p99_9}); !ok) {
        return ok.error();
      }
      for (const json& b : list_of(v, "below_median")) {
        if (b.is_string()) s.below.push_back(b.get<std::string>());
      }
      f.fleet.push_back(std::move(s));
    }
    for (const json& w : list_of(j, "warnings")) {
      if (w.is_string()) f.warnings.push_back(w.get<std::string>());
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{file + ": malformed merged document: " + std::string(e.what())};
  }
  std::sort(f.fleet.begin(), f.fleet.end(),
            [](const FleetSummary& a, const FleetSummary& b) { return a.test < b.test; });
  return f;
}

std::string opt_cell(const std::optional<double>& v) {
  return "<td>" + (v ? human_number(*v) : std::string("\u2013")) + "</td>";
}

// MB/s per host in one test: a bar each, the fleet's median as a line,
// hosts more than 20% below it in the warning colour.
std::string fleet_chart(const FleetSummary& s, const std::vector<const FleetRow*>& rows) {
  const PlanTest& t = kPlan[s.test];
  Frame f;
  f.left = 110;
  f.top = 8;
  f.bottom = 30;
  const double bar_h = 16, gap = 6;
  f.h = f.top + f.bottom + static_cast<double>(rows.size()) * (bar_h + gap);
  double top = s.mbps.max;
  for (const FleetRow* r : rows) top = std::max(top, r->mbps.median);
  const double step = nice_step(top > 0 ? top : 1, 4);
  f.y0 = 0;
  f.y1 = 1;
  f.x0 = 0;
  f.x1 = std::max(step, std::ceil(top / step) * step);
  const std::string id = std::string("fleet-") + t.key;
  std::string desc = std::string("MB/s of ") + t.label + " on " + std::to_string(rows.size()) +
                     " hosts: median " + human_number(s.mbps.median) + ", min " +
                     human_number(s.mbps.min) + ", max " + human_number(s.mbps.max);
  std::string svg = svg_open(f, id, std::string("MB/s of ") + t.label + " per host", esc(desc),
                             "fleet", t.key);
  const double base = f.h - f.bottom;
  for (int k = 0, n = tick_count(f.x1, step); k <= n; ++k) {
    const double x = k * step;
    svg += vline(f.px(x), f.top, base, x == 0 ? "axis" : "grid");
    svg += text_at(f.px(x), base + 16, x + step / 2 > f.x1 ? "end" : "middle", tick_text(x));
  }
  svg += text_at((f.left + f.w - f.right) / 2, f.h - 3, "middle", "MB/s");
  for (size_t k = 0; k < rows.size(); ++k) {
    const FleetRow& r = *rows[k];
    const double y = f.top + static_cast<double>(k) * (bar_h + gap) + gap / 2;
    std::string name = printable(r.host);
    if (columns(name) > 16) name = cut_to_columns(name, 15) + "\u2026";
    svg += text_at(f.left - 6, y + bar_h - 4, "end", esc(name));
    const char* cls = r.below ? "hbar-flag" : t.write ? "hbar-write" : "hbar-read";
    svg += "<rect class=\"" + std::string(cls) + "\" x=\"" + coord(f.left) + "\" y=\"" +
           coord(y) + "\" width=\"" + coord(std::max(0.5, f.px(r.mbps.median) - f.left)) +
           "\" height=\"" + coord(bar_h) + "\"><title>" + esc(r.host) + ": " +
           human_number(r.mbps.median) + " MB/s</title></rect>\n";
  }
  svg += vline(f.px(s.mbps.median), f.top, base, "mean");
  return svg + "</svg>\n";
}

std::string fleet_page(const FleetDoc& f) {
  const size_t hosts = f.documents.size();
  std::string body = "<header>\n<h1>kestrum fleet: " + std::to_string(hosts) +
                     (hosts == 1 ? " host" : " hosts") +
                     "</h1>\n<p class=\"lead\">Merged result documents (kestrum merge)</p>\n"
                     "<div class=\"scroll\"><table class=\"documents\"><caption>The documents"
                     "</caption><thead><tr><th scope=\"col\" class=\"text\">Host</th><th "
                     "scope=\"col\" class=\"text\">Host name</th><th scope=\"col\" "
                     "class=\"text\">Started</th><th scope=\"col\" class=\"text\">File</th><th "
                     "scope=\"col\" class=\"text\">Outcome</th></tr></thead><tbody>\n";
  for (const FleetDoc::Source& d : f.documents) {
    body += "<tr><th scope=\"row\">" + esc(d.host) + "</th><td class=\"text\">" + esc(d.hostname) +
            "</td><td class=\"text\">" + esc(date_text(d.started_at)) +
            "</td><td class=\"text\"><code>" +
            esc(d.file) + "</code></td><td class=\"text\">" +
            (d.error.empty() ? std::string("done") : "<span class=\"flag\">failed:</span> " +
                                                         esc(d.error)) +
            "</td></tr>\n";
  }
  body += "</tbody></table></div>\n</header>\n";
  std::vector<std::string> warnings;
  for (const std::string& w : f.warnings) warnings.push_back(esc(w) + ".");
  body += warnings_block(warnings);

  body += "<section id=\"fleet\"><h2>Fleet summary</h2>\n<div class=\"scroll\"><table "
          "class=\"fleet\"><caption>Median, min and max over the hosts' medians; percentiles "
          "from the hosts' histograms added</caption><thead><tr><th scope=\"col\" "
          "class=\"text\">Test</th><th scope=\"col\">Hosts</th><th scope=\"col\">MB/s "
          "median</th><th scope=\"col\">min</th><th scope=\"col\">max</th><th scope=\"col\">IOPS "
          "median</th><th scope=\"col\">p50 \u00b5s</th><th scope=\"col\">p99 \u00b5s</th><th "
          "scope=\"col\">p99.9 \u00b5s</th><th scope=\"col\" class=\"text\">More than 20% below "
          "the median</th></tr></thead><tbody>\n";
  double scale = 0;
  for (const FleetSummary& s : f.fleet) scale = std::max(scale, s.mbps.median);
  for (const FleetSummary& s : f.fleet) {
    const PlanTest& t = kPlan[s.test];
    std::string below;
    for (const std::string& b : s.below) below += (below.empty() ? "" : ", ") + esc(b);
    const double share = scale > 0 ? s.mbps.median / scale * 100 : 0;
    body += std::string("<tr data-test=\"") + t.key + "\"><th scope=\"row\">" + t.label +
            "</th><td>" + std::to_string(s.hosts) + "</td><td class=\"mbps\">" +
            human_number(s.mbps.median) +
            "<svg class=\"bar\" viewBox=\"0 0 100 6\" preserveAspectRatio=\"none\" "
            "aria-hidden=\"true\"><rect class=\"bar-" +
            (t.write ? "write" : "read") + "\" width=\"" + coord(std::max(share, 0.5)) +
            "\" height=\"6\"/></svg></td><td>" + human_number(s.mbps.min) + "</td><td>" +
            human_number(s.mbps.max) + "</td><td>" + human_number(s.iops.median) + "</td>" +
            opt_cell(s.p50) + opt_cell(s.p99) + opt_cell(s.p99_9) + "<td class=\"text\">" +
            (below.empty() ? "" : "<span class=\"flag\">" + below + "</span>") + "</td></tr>\n";
  }
  body += "</tbody></table></div>\n" + std::string(kLegend) + "<div class=\"tests wide\">\n";
  for (const FleetSummary& s : f.fleet) {
    std::vector<const FleetRow*> rows;
    for (const FleetRow& r : f.rows) {
      if (r.test == s.test) rows.push_back(&r);
    }
    if (rows.empty()) continue;
    body += std::string("<article class=\"test\" data-test=\"") + kPlan[s.test].key + "\"><h3>" +
            kPlan[s.test].label + "</h3><figure>" + fleet_chart(s, rows) +
            "<figcaption>MB/s per host; the dashed line is the fleet's median, bars in red are "
            "more than 20% below it.</figcaption></figure></article>\n";
  }
  body += "</div></section>\n<section id=\"hosts\"><h2>Per host</h2>\n";
  for (const FleetDoc::Source& d : f.documents) {
    std::array<Cells, kTestCount> cells;
    uint32_t mask = 0;
    int runs = 0;
    for (const FleetRow& r : f.rows) {
      if (r.host != d.host) continue;
      Cells& c = cells[static_cast<size_t>(r.test)];
      c.measured = true;
      c.mbps = r.mbps;
      c.iops = r.iops;
      c.lat = r.lat;
      c.p99 = r.p99;
      mask |= kPlan[r.test].bit;
      runs = std::max(runs, r.runs);
    }
    body += "<article class=\"host\"><h3>" + esc(d.host) + "</h3>\n<p class=\"note\">" +
            esc(d.hostname) + ", " + esc(date_text(d.started_at)) + ", <code>" + esc(d.file) +
            "</code></p>\n";
    if (mask == 0) {
      body += "<p>No figures" + (d.error.empty() ? std::string(": no test finished.")
                                                 : ": the run failed: " + esc(d.error)) +
              "</p>\n";
    } else {
      body += results_table(cells, mask,
                            runs > 1 ? "Median of " + std::to_string(runs) +
                                           " runs, min\u2013max below"
                                     : std::string("One run"));
    }
    body += "</article>\n";
  }
  body += "</section>\n<footer>Made by kestrum from a merged document (" +
          std::string(kMergeSchemaPrefix) + std::to_string(kMergeSchemaNumber) +
          ").</footer>\n";
  return page("kestrum fleet: " + std::to_string(hosts) + (hosts == 1 ? " host" : " hosts"),
              body);
}

// The number N of "PREFIXN", or -1 when `schema` is not of that form.
int schema_number(const std::string& schema, const std::string& prefix) {
  if (schema.rfind(prefix, 0) != 0) return -1;
  const std::string n = schema.substr(prefix.size());
  if (n.empty() || n.size() > 8 || n.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(n);
}

}  // namespace

Result<std::string> render_html(std::string_view text, const std::string& file) {
  const Result<json> parsed = parse_document_json(text, file);
  if (!parsed) return parsed.error();
  const json& j = *parsed;
  const std::string schema = j.is_object() ? str_of(j, "schema") : "";
  const int merged = schema_number(schema, kMergeSchemaPrefix);
  if (merged > kMergeSchemaNumber) {
    return Error{file + ": schema " + schema + " is newer than this kestrum reads (" +
                 kMergeSchemaPrefix + std::to_string(kMergeSchemaNumber) +
                 "); use a newer kestrum"};
  }
  if (merged == kMergeSchemaNumber) {
    Result<FleetDoc> f = parse_fleet(j, file);
    if (!f) return f.error();
    return fleet_page(*f);
  }
  if (merged >= 0) return Error{file + ": unknown schema " + schema};
  // Anything else is read as a result document, whose reader says what is
  // wrong with it.
  Result<Document> d = document_of(j, file);
  if (!d) return d.error();
  return host_page(j, *d, text);
}

}  // namespace kcli
