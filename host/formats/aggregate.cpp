/*
 * Combines the results of hosts that ran one schedule and renders them as text, markdown, JSON and
 * HTML. schedule_merge builds a ScheduleMerge from the documents, while aggregate_of rebuilds one
 * from the JSON that aggregate_json writes, so the keys and units of those two must change
 * together. The text, markdown and HTML forms share one table and one list of notes, and the HTML
 * adds a stacked chart per test. TestAggregate::test indexes both the labels and each host's
 * tests, so those vectors must stay aligned.
 */
#include "formats/aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "formats/svg.h"
#include "formats/table.h"
#include "model/run_report.h"
#include "model/text.h"

namespace kcli {
namespace {

std::string seconds_text(double ms) { return fixed(ms / 1000, 2) + " s"; }

// Dividing by 1e6 gives the milliseconds seconds_text takes: 30000000000 ns becomes 30000 ms, then
// 30 s.
std::string slot_text(uint64_t ns) { return seconds_text(static_cast<double>(ns) / 1e6); }

// `share` is a fraction: 0.25 is shown as 25%.
std::string percent(double share) { return fixed(share * 100, 0) + "%"; }

// An index without a label gets a name counted from one, so 2 becomes "test 3". A negative index
// turns into a huge size_t and takes the same fallback.
std::string label_of(const ScheduleMerge& m, int test) {
  const size_t i = static_cast<size_t>(test);
  return i < m.labels.size() ? m.labels[i] : "test " + std::to_string(test + 1);
}

// Holds times and a host count but no name from a document, which is why the text and markdown
// callers print it as it is.
std::string heading(const ScheduleMerge& m) {
  return "one schedule: first test at " + rfc3339_ns(m.schedule.start_at_ns) + ", a slot of " +
         slot_text(m.schedule.slot_ns) + ", " + std::to_string(m.hosts.size()) +
         (m.hosts.size() == 1 ? " host" : " hosts");
}

// `text` makes the names printable for the plain report. The other formats get them raw;
// aggregate_section, for one, escapes the finished cell.
std::string shares_text(const TestAggregate& a, bool text) {
  std::string out;
  for (const HostShare& h : a.hosts) {
    if (!out.empty()) out += ", ";
    out += (text ? printable(h.name) : h.name) + " " + percent(h.share);
  }
  return out;
}

Table aggregate_table(const ScheduleMerge& m, bool text) {
  std::vector<std::vector<std::string>> rows;
  for (const TestAggregate& a : m.tests) {
    // A test without a window gets no row, and aggregate_notes gives its reason instead. A row's
    // position is therefore not a test index.
    if (!a.has_window) continue;
    rows.push_back({label_of(m, a.test), std::to_string(a.hosts.size()),
                    seconds_text(a.window_ms), human_number(a.mbps), human_number(a.iops),
                    human_number(a.sum_mbps), human_number(a.sum_iops),
                    fixed(a.spread_min, 2) + "-" + fixed(a.spread_max, 2), shares_text(a, text)});
  }
  Table t = make_table({"Test", "Hosts", "Window", "MB/s", "IOPS", "Sum MB/s", "Sum IOPS",
                        "Spread", "Shares"},
                       std::move(rows), 1);
  t.free_last = true;
  return t;
}

// The lines under the table: tests without a window, late and failed hosts.
std::vector<std::string> aggregate_notes(const ScheduleMerge& m) {
  std::vector<std::string> out;
  for (const TestAggregate& a : m.tests) {
    const std::string label = label_of(m, a.test);
    // The three prefixes are padded to 14 characters so that the labels line up. Labels and host
    // names go in raw, and each caller escapes the line for its own format.
    if (!a.has_window) out.push_back("No aggregate  " + label + ": " + a.no_window);
    for (const std::string& h : a.late) out.push_back("Late          " + label + ": " + h);
    for (const std::string& h : a.failed) out.push_back("Failed        " + label + ": " + h);
  }
  return out;
}

// Ends without a full stop because aggregate_section adds its own.
constexpr char kExplanation[] =
    "MB/s and IOPS: the hosts' figures over the window in which every one of them ran, "
    "added; Sum: their whole-test figures added; Spread: the lowest and highest host over "
    "the median";

std::string schedule_words(const ScheduleDocument& d) {
  if (!d.scheduled) return "no schedule";
  return "first test at " + rfc3339_ns(d.schedule.start_at_ns) + ", a slot of " +
         slot_text(d.schedule.slot_ns);
}

}  // namespace

std::optional<ScheduleMerge> schedule_merge(const std::vector<ScheduleDocument>& docs,
                                            std::vector<std::string>* warnings) {
  // any_of is false for an empty list, so past the return below docs.front() exists.
  const bool any = std::any_of(docs.begin(), docs.end(),
                               [](const ScheduleDocument& d) { return d.scheduled; });
  if (!any) return std::nullopt;
  bool one = true;
  for (const ScheduleDocument& d : docs) {
    // One document without a schedule among scheduled ones is enough to refuse the merge, as is a
    // schedule that differs from the first document's.
    one = one && d.scheduled && d.schedule == docs.front().schedule;
  }
  if (!one) {
    std::string why;
    for (const ScheduleDocument& d : docs) {
      why += (why.empty() ? "" : "; ") + d.host.name + ": " + schedule_words(d);
    }
    warnings->push_back("no aggregate: the documents are not of one schedule, so their tests "
                        "did not run at the same time (" + why + ")");
    return std::nullopt;
  }
  ScheduleMerge m;
  m.schedule = docs.front().schedule;
  // Labels are collected from all documents before any host is filled in, because each host's
  // tests are sized and placed by the full list. Labels A, B from one document and B, C from the
  // next give A, B, C; the second host's results then go to slots 1 and 2, and its slot 0 keeps a
  // default HostTest.
  for (const ScheduleDocument& d : docs) {
    for (const std::string& l : d.labels) {
      if (std::find(m.labels.begin(), m.labels.end(), l) == m.labels.end()) m.labels.push_back(l);
    }
  }
  for (const ScheduleDocument& d : docs) {
    ScheduleHost h;
    h.name = d.host.name;
    h.tests.resize(m.labels.size());
    // Stops at the shorter of the two lists. If a document repeats a label, its later result
    // replaces the earlier one.
    for (size_t i = 0; i < d.labels.size() && i < d.host.tests.size(); ++i) {
      // The search cannot fail, since the loop above added every document's labels, so `at` is
      // within h.tests.
      const size_t at = static_cast<size_t>(
          std::find(m.labels.begin(), m.labels.end(), d.labels[i]) - m.labels.begin());
      h.tests[at] = d.host.tests[i];
    }
    m.hosts.push_back(std::move(h));
    if (std::optional<std::string> w = clock_warning(d.host.name, d.clock, m.schedule.slot_ns)) {
      warnings->push_back(*w);
    }
  }
  // Runs only once every host is in place, since it works across all of them.
  m.tests = aggregate_schedule(m.hosts);
  return m;
}

std::string aggregate_text(const ScheduleMerge& m) {
  std::string out = "\nAggregate (" + heading(m) + ")\n";
  out += text_table(aggregate_table(m, true));
  // Notes carry labels and host names taken from the documents, so control characters must be
  // dealt with before they reach a terminal.
  for (const std::string& n : aggregate_notes(m)) out += printable(n) + "\n";
  out += std::string(kExplanation) + "\n";
  return out;
}

std::string aggregate_markdown(const ScheduleMerge& m) {
  std::string out = "\n**Aggregate** (" + heading(m) + ")\n\n";
  out += markdown_table(aggregate_table(m, false));
  const std::vector<std::string> notes = aggregate_notes(m);
  // The blank line ends the markdown table; without it the first note could be read as another
  // row. The two blanks that close each note force a line break.
  if (!notes.empty()) out += "\n";
  for (const std::string& n : notes) out += "*" + markdown_cell(n) + "*  \n";
  out += "\n" + std::string(kExplanation) + "\n";
  return out;
}

// The ordered type keeps the keys in the order they are inserted here.
nlohmann::ordered_json aggregate_json(const ScheduleMerge& m) {
  using J = nlohmann::ordered_json;
  J tests = J::array();
  for (const TestAggregate& a : m.tests) {
    // A braced list of pairs that each begin with a string becomes a JSON object, not an array.
    J t = {{"test", label_of(m, a.test)}, {"window", a.has_window}};
    if (a.has_window) {
      t["window_start_ns"] = a.window_start_ns;
      t["window_end_ns"] = a.window_end_ns;
      t["window_ms"] = a.window_ms;
      t["mbps"] = a.mbps;
      t["iops"] = a.iops;
    } else {
      t["no_window"] = a.no_window;
    }
    t["sum_mbps"] = a.sum_mbps;
    t["sum_iops"] = a.sum_iops;
    t["spread_min"] = a.spread_min;
    t["spread_max"] = a.spread_max;
    J hosts = J::array();
    for (const HostShare& h : a.hosts) {
      J host = {{"host", h.name}, {"mbps", h.mbps}, {"iops", h.iops}, {"share", h.share}};
      // The host's series, for the page's chart of the hosts stacked.
      for (const ScheduleHost& sh : m.hosts) {
        const size_t at = static_cast<size_t>(a.test);
        // A share holds only a host's name, so its series is looked up by that name in m.hosts.
        // The break below keeps the first match that has this test.
        if (sh.name != h.name || at >= sh.tests.size()) continue;
        const HostTest& t = sh.tests[at];
        // Three parallel arrays, one entry per interval in each; aggregate_of refuses a host whose
        // arrays differ in length.
        J ends = J::array(), lengths = J::array(), rates = J::array();
        for (const SeriesInterval& i : t.series) {
          ends.push_back(i.end_ns);
          lengths.push_back(i.length_ms);
          rates.push_back(i.mbps);
        }
        host["start_ns"] = t.start_ns;
        host["end_ns"] = t.end_ns;
        host["interval_end_ns"] = std::move(ends);
        host["interval_lengths_ms"] = std::move(lengths);
        host["mbps_over_time"] = std::move(rates);
        break;
      }
      hosts.push_back(std::move(host));
    }
    t["hosts"] = std::move(hosts);
    t["late"] = a.late;
    t["failed"] = a.failed;
    tests.push_back(std::move(t));
  }
  return J{{"start_at_ns", m.schedule.start_at_ns},
           {"start_at", rfc3339_ns(m.schedule.start_at_ns)},
           {"slot_ns", m.schedule.slot_ns},
           {"tests", std::move(tests)}};
}

namespace {

using RJ = nlohmann::json;

// Refuses fractions, negatives and anything above 2^62. The unsigned check comes before the signed
// read, which a value of 2^63 or more would turn negative. The limit also means that the
// difference of two accepted times fits in int64_t. A missing key throws from at().
int64_t ns_field(const RJ& j, const char* key, const std::string& what) {
  const RJ& v = j.at(key);
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > (1ull << 62)) ||
      v.get<int64_t>() < 0) {
    throw std::domain_error(std::string(key) + " of " + what + " is not a whole number of ns");
  }
  return v.get<int64_t>();
}

// Zero passes; a negative, non-finite or larger than 1e12 value throws, as does a value that is
// not a number.
double figure_field(const RJ& j, const char* key, const std::string& what) {
  const double v = j.at(key).get<double>();
  if (!std::isfinite(v) || v < 0 || v > 1e12) {
    throw std::domain_error(std::string(key) + " of " + what + " is not a figure a device gives");
  }
  return v;
}

}  // namespace

Result<std::optional<ScheduleMerge>> aggregate_of(const nlohmann::json& merged,
                                                  const std::string& file) {
  // A document without the key is a success holding an empty optional, not an error. This test
  // also has to come before the lookup below, because operator[] on a const object requires the
  // key to exist.
  if (!merged.contains("aggregate")) return std::optional<ScheduleMerge>();
  // The field helpers and the JSON library both report bad input by throwing; the catch at the end
  // turns that into an Error naming the file.
  try {
    const RJ& a = merged["aggregate"];
    ScheduleMerge m;
    m.schedule.start_at_ns = ns_field(a, "start_at_ns", "the aggregate");
    m.schedule.slot_ns = static_cast<uint64_t>(ns_field(a, "slot_ns", "the aggregate"));
    for (const RJ& t : a.at("tests")) {
      TestAggregate ta;
      const std::string label = t.at("test").get<std::string>();
      // The count is taken before the label is pushed, so labels[ta.test] is this test's own
      // label.
      ta.test = static_cast<int>(m.labels.size());
      m.labels.push_back(label);
      ta.has_window = t.at("window").get<bool>();
      if (ta.has_window) {
        ta.window_start_ns = ns_field(t, "window_start_ns", label);
        ta.window_end_ns = ns_field(t, "window_end_ns", label);
        ta.window_ms = figure_field(t, "window_ms", label);
        ta.mbps = figure_field(t, "mbps", label);
        ta.iops = figure_field(t, "iops", label);
      } else {
        ta.no_window = t.at("no_window").get<std::string>();
      }
      ta.sum_mbps = figure_field(t, "sum_mbps", label);
      ta.sum_iops = figure_field(t, "sum_iops", label);
      ta.spread_min = figure_field(t, "spread_min", label);
      ta.spread_max = figure_field(t, "spread_max", label);
      ta.late = t.at("late").get<std::vector<std::string>>();
      ta.failed = t.at("failed").get<std::vector<std::string>>();
      for (const RJ& h : t.at("hosts")) {
        HostShare s;
        s.name = h.at("host").get<std::string>();
        s.mbps = figure_field(h, "mbps", s.name + " in " + label);
        s.iops = figure_field(h, "iops", s.name + " in " + label);
        s.share = figure_field(h, "share", s.name + " in " + label);
        // Hosts are gathered by name across tests, in order of first appearance, and that becomes
        // the stacking order of the chart.
        auto host = std::find_if(m.hosts.begin(), m.hosts.end(),
                                 [&](const ScheduleHost& x) { return x.name == s.name; });
        if (host == m.hosts.end()) {
          m.hosts.push_back({s.name, {}});
          // push_back may reallocate the vector, so the iterator is taken afresh.
          host = m.hosts.end() - 1;
        }
        // Fills the tests this host missed with default entries so that ta.test is a valid index:
        // a host first seen in the third test gets three entries, the first two of them default.
        host->tests.resize(m.labels.size());
        HostTest& ht = host->tests[static_cast<size_t>(ta.test)];
        // Only hosts listed under a test are marked as having run it, and aggregate_chart leaves
        // out the rest.
        ht.outcome = HostTestOutcome::kRan;
        ht.start_ns = ns_field(h, "start_ns", s.name + " in " + label);
        ht.end_ns = ns_field(h, "end_ns", s.name + " in " + label);
        const RJ& ends = h.at("interval_end_ns");
        const RJ& lengths = h.at("interval_lengths_ms");
        const RJ& rates = h.at("mbps_over_time");
        // Checked before the loop, which indexes all three arrays by the length of the first.
        if (ends.size() != lengths.size() || ends.size() != rates.size()) {
          throw std::domain_error("the series of " + s.name + " in " + label +
                                  " differ in length");
        }
        for (size_t k = 0; k < ends.size(); ++k) {
          // The field helpers look a value up by key, so each array element is wrapped in a small
          // object to pass the same checks.
          const RJ e = {{"v", ends[k]}};
          const RJ r = {{"l", lengths[k]}, {"m", rates[k]}};
          ht.series.push_back({ns_field(e, "v", s.name + " in " + label),
                               figure_field(r, "l", s.name + " in " + label),
                               figure_field(r, "m", s.name + " in " + label)});
        }
        ta.hosts.push_back(std::move(s));
      }
      m.tests.push_back(std::move(ta));
    }
    // A host missing from the last tests still has a short vector; this brings every host to one
    // entry per label.
    for (ScheduleHost& h : m.hosts) h.tests.resize(m.labels.size());
    return std::optional<ScheduleMerge>(std::move(m));
  } catch (const std::exception& e) {
    return Error{file + ": malformed merged document: its aggregate: " + e.what()};
  }
}

Html aggregate_section(const ScheduleMerge& m) {
  Html out = "<section id=\"aggregate\"><h2>Aggregate</h2>\n<p>"_html + escape(heading(m)) +
             ". "_html + escape(kExplanation) +
             ".</p>\n<div class=\"scroll\"><table class=\"fleet\"><thead><tr>"_html;
  // Names are asked for raw because every heading and cell is escaped below.
  const Table t = aggregate_table(m, false);
  for (size_t c = 0; c < t.heads[0].size(); ++c) {
    // The first and last columns, Test and Shares, hold words and get the text class; those
    // between hold figures. The body rows follow the same split, with the first cell as the row's
    // heading.
    out += (c == 0 || c + 1 == t.heads[0].size() ? "<th scope=\"col\" class=\"text\">"_html
                                                  : "<th scope=\"col\">"_html) +
           escape(t.heads[0][c]) + "</th>"_html;
  }
  out += "</tr></thead><tbody>\n"_html;
  for (const std::vector<std::string>& row : t.rows) {
    out += "<tr>"_html;
    for (size_t c = 0; c < row.size(); ++c) {
      out += (c == 0 ? "<th scope=\"row\">"_html
                     : c + 1 == row.size() ? "<td class=\"text wrap\">"_html : "<td>"_html) +
             escape(row[c]) + (c == 0 ? "</th>"_html : "</td>"_html);
    }
    out += "</tr>\n"_html;
  }
  out += "</tbody></table></div>\n"_html;
  const std::vector<std::string> notes = aggregate_notes(m);
  if (!notes.empty()) {
    out += "<ul class=\"notes\">\n"_html;
    for (const std::string& n : notes) out += "<li>"_html + escape(n) + "</li>\n"_html;
    out += "</ul>\n"_html;
  }
  for (const TestAggregate& a : m.tests) {
    const Html chart = aggregate_chart(m, a);
    if (chart.empty()) continue;
    // Walks m.hosts in the order aggregate_chart stacks them, so the caption reads from the bottom
    // line up. Hosts without a series are not named.
    std::string order;
    for (const ScheduleHost& h : m.hosts) {
      const size_t at = static_cast<size_t>(a.test);
      if (at < h.tests.size() && h.tests[at].outcome == HostTestOutcome::kRan &&
          !h.tests[at].series.empty()) {
        order += (order.empty() ? "" : ", ") + h.name;
      }
    }
    out += "<figure>"_html + chart + "<figcaption>"_html +
           escape(label_of(m, a.test) + ": each line adds a host's MB/s to those below it, " +
                  "from the bottom: " + order + "; the shaded band is the window") +
           "</figcaption></figure>\n"_html;
  }
  return out + "</section>\n"_html;
}

// Samples every host at the same instants and keeps a running sum in `below`, so a host's line is
// its own rate plus that of all hosts before it. `top` ends as the highest sum and sets the
// vertical axis.
Html aggregate_chart(const ScheduleMerge& m, const TestAggregate& a) {
  const size_t at = static_cast<size_t>(a.test);
  // The time axis: from the earliest start to the latest end of the hosts
  // that ran, in seconds from the earliest start.
  int64_t t0 = 0, t1 = 0;
  bool any = false;
  for (const ScheduleHost& h : m.hosts) {
    if (at >= h.tests.size() || h.tests[at].outcome != HostTestOutcome::kRan) continue;
    const HostTest& t = h.tests[at];
    if (t.series.empty()) continue;
    // Intervals store their end and length, so the first one's start is worked out: an end at
    // 1100000000 ns with a length of 100 ms gives 1000000000.
    const int64_t begin = t.series.front().end_ns - std::llround(t.series.front().length_ms * 1e6);
    t0 = any ? std::min(t0, begin) : begin;
    t1 = any ? std::max(t1, t.series.back().end_ns) : t.series.back().end_ns;
    any = true;
  }
  // Without a series, or with no time span, there is no axis to draw, and the empty result makes
  // aggregate_section skip the figure.
  if (!any || t1 <= t0) return {};
  // Each host's rate at the middle of each step of 50 ms, stacked.
  constexpr int64_t kStep = 50'000'000;
  // A span of 10 s gives 201 steps of about 49.75 ms. The cap of 4000 points bounds the size of
  // the drawing: over 400 s the step grows to 100 ms.
  const int64_t steps = std::min<int64_t>((t1 - t0) / kStep + 1, 4000);
  const int64_t step = std::max<int64_t>((t1 - t0) / steps, 1);
  std::vector<double> below(static_cast<size_t>(steps), 0.0);
  std::vector<std::vector<svg::Point>> lines;
  std::vector<std::string> names;
  double top = 0;
  for (const ScheduleHost& h : m.hosts) {
    if (at >= h.tests.size() || h.tests[at].outcome != HostTestOutcome::kRan) continue;
    const std::vector<SeriesInterval>& s = h.tests[at].series;
    std::vector<svg::Point> line;
    // `k` only moves forward, since the sampled instants increase; this relies on the series being
    // in time order, and passes over it once per host.
    size_t k = 0;
    for (int64_t i = 0; i < steps; ++i) {
      const int64_t when = t0 + i * step + step / 2;
      while (k < s.size() && s[k].end_ns < when) ++k;
      // The rate stays 0 before the host's first interval, after its last and in any gap between
      // two. Negative rates are raised to 0, so no line dips under the one below it.
      double rate = 0;
      if (k < s.size() && s[k].end_ns - std::llround(s[k].length_ms * 1e6) <= when &&
          std::isfinite(s[k].mbps)) {
        rate = std::max(0.0, s[k].mbps);
      }
      below[static_cast<size_t>(i)] += rate;
      top = std::max(top, below[static_cast<size_t>(i)]);
      // Times become seconds from t0, the same origin the axis and the window band use.
      line.push_back({static_cast<double>(i * step + step / 2) / 1e9, below[static_cast<size_t>(i)]});
    }
    lines.push_back(std::move(line));
    names.push_back(h.name);
  }
  svg::Frame f;
  f.w = 640;
  f.x0 = 0;
  f.x1 = static_cast<double>(t1 - t0) / 1e9;
  // If every rate is 0 the step is chosen as if the top were 1, so the axis keeps some height.
  const double ystep = svg::nice_step(top > 0 ? top : 1, 5);
  f.y1 = ystep * std::max(1, svg::tick_count(top, ystep) + (top > 0 ? 0 : 1));
  // When the counted steps fall short of the highest sum, one more keeps that line inside the
  // frame.
  if (f.y1 < top) f.y1 += ystep;
  const std::string label = label_of(m, a.test);
  // The test's index keeps the ids of several charts on one page apart.
  const std::string id = "aggregate-" + std::to_string(a.test);
  Html out = svg::open(f, id, label + ": the hosts' MB/s stacked over time",
                       "Each line is the MB/s of a host added to the hosts below it; the shaded "
                       "band is the window in which every host ran.",
                       "aggregate", id);
  // Drawn before the grid and the lines because SVG paints later elements over earlier ones. Its
  // height is py(0) minus py(y1), since SVG's y grows downwards.
  if (a.has_window) {
    const double w0 = static_cast<double>(a.window_start_ns - t0) / 1e9;
    const double w1 = static_cast<double>(a.window_end_ns - t0) / 1e9;
    out += svg::band("window", f.px(w0), f.py(f.y1), f.px(w1) - f.px(w0), f.py(0) - f.py(f.y1));
  }
  for (int i = 0; i <= svg::tick_count(f.y1, ystep); ++i) {
    out += svg::y_grid(f, i * ystep, svg::tick_text(i * ystep), i == 0);
  }
  const double xstep = svg::nice_step(f.x1, 8);
  for (int i = 0; i <= svg::tick_count(f.x1, xstep); ++i) {
    out += svg::x_tick(f, i * xstep, svg::tick_text(i * xstep));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<svg::Point> px;
    for (const svg::Point& p : lines[i]) px.push_back({f.px(p.x), f.py(p.y)});
    // The page's two line colours, then its dashes, tell the hosts apart.
    static const char* const kDash[] = {"", " dash1", " dash2", " dash3"};
    // The colour alternates with each host and the dash changes every second one: index 5 is
    // "write" with dash2. After eight hosts the styles repeat, and the name passed along still
    // tells them apart.
    out += svg::polyline(std::string("line ") + (i % 2 == 0 ? "read" : "write") + kDash[i / 2 % 4],
                         px, -1, names[i]);
  }
  out += svg::x_title(f, "seconds from the first host's start");
  out += svg::y_title("MB/s, stacked");
  return out + svg::close();
}

}  // namespace kcli
