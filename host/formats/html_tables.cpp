// The page's tables and their cells.
#include "formats/html_tables.h"

#include <algorithm>

#include "formats/svg.h"

namespace kcli {

namespace {

// The median and, with several runs shown, its min-max below it.
Html stat_cell(const Stat& s, int runs_shown) {
  // The median is printed whatever s.n is; callers check that the test was measured before they
  // ask for a cell.
  Html out = figure(s.median);
  // runs_shown is the test's largest run count, s.n this figure's own. A figure that came from a
  // single run gets no range, as its min and max would just repeat the median.
  if (runs_shown > 1 && s.n > 1) {
    out += "<span class=\"range\">"_html + figure(s.min) + "\u2013"_html + figure(s.max) +
           "</span>"_html;
  }
  return out;
}

}  // namespace

// Takes both figures but keeps just the one that a row of this kind is drawn by: IOPS for random,
// MB/s for sequential. The other is ignored.
void BarScale::add(bool random, double mbps, double iops) {
  double& s = random ? rnd : seq;
  s = std::max(s, random ? iops : mbps);
}

// With rnd at 50000, a random test of 20000 IOPS gives 40. While nothing above 0 has been added
// for the kind, the share is 0, which also avoids a division by zero.
double BarScale::share(bool random, double mbps, double iops) const {
  const double s = random ? rnd : seq;
  const double v = random ? iops : mbps;
  return s > 0 ? std::clamp(v / s, 0.0, 1.0) * 100 : 0;
}

Html figure(double v) { return escape(human_number(v)); }
Html count(size_t n) { return escape(std::to_string(n)); }

Html optional_figure(const std::optional<double>& v) {
  return v ? figure(*v) : "\u2013"_html;
}

// Works in two passes over the plan: the first finds the largest figures for the bars, the second
// writes a line per row group. The scale has to be complete before the first line, since a later
// test may hold the largest figure.
Html results_table(const std::array<Cells, kMaxTests>& cells, const RunPlan& plan,
                   const std::string& caption) {
  BarScale scale;
  for (int i = 0; i < test_count(plan); ++i) {
    const Cells& c = cells[static_cast<size_t>(i)];
    const Row& r = plan.rows[static_cast<size_t>(i)];
    if (!c.measured) continue;
    // A mix gets two bars, so its sides enter the scale one by one. Its total, which adds both,
    // would leave even the fastest side short of a full bar.
    if (r.mix()) {
      scale.add(r.random, c.read_side[0].median, c.read_side[1].median);
      scale.add(r.random, c.write_side[0].median, c.write_side[1].median);
    } else {
      scale.add(r.random, c.mbps.median, c.iops.median);
    }
  }
  // Two heading lines: Test spans both, Read and Write span four columns each, so a body line must
  // fill 1 + 4 + 4 = 9 cells.
  Html out = "<div class=\"scroll\"><table class=\"results\">\n<caption>"_html + escape(caption) +
             "</caption>\n<thead><tr><th rowspan=\"2\" scope=\"col\" "
             "class=\"text\">Test</th><th colspan=\"4\" scope=\"colgroup\" "
             "class=\"side-read\">Read</th><th colspan=\"4\" scope=\"colgroup\" "
             "class=\"side-write w0\">Write</th></tr>\n<tr>"_html;
  // Class w0 marks the first column of the write side, here as in the body cells.
  for (int side = 0; side < 2; ++side) {
    out += (side == 1 ? "<th scope=\"col\" class=\"w0\">"_html : "<th scope=\"col\">"_html) +
           "MB/s</th><th scope=\"col\">IOPS</th><th scope=\"col\">Mean "
           "\u00b5s</th><th scope=\"col\">p99 \u00b5s</th>"_html;
  }
  out += "</tr></thead>\n<tbody>\n"_html;
  for (const RowGroup& g : row_groups(plan.rows)) {
    const bool mix = g.mix >= 0;
    // A mix is one test with two sides, so both indices point at the same test and the loop over
    // the sides picks the part to show.
    const int read = mix ? g.mix : g.read, write = mix ? g.mix : g.write;
    // One selected direction is enough to keep the line; the other side is then filled with
    // dashes.
    if (!test_selected(plan, read) && !test_selected(plan, write)) continue;
    out += "<tr data-row=\""_html + escape(g.key) + "\"><th scope=\"row\">"_html +
           escape(g.name) + "</th>"_html;
    for (int side = 0; side < 2; ++side) {
      const int i = side == 1 ? write : read;
      const Html first = side == 1 ? "<td class=\"w0\">"_html : "<td>"_html;
      // Four dashes stand in for the four figures, so that the cells after them stay under their
      // headings.
      if (!test_selected(plan, i) || !cells[static_cast<size_t>(i)].measured) {
        out += first + "\u2013</td><td>\u2013</td><td>\u2013</td><td>\u2013</td>"_html;
        continue;
      }
      const Cells& c = cells[static_cast<size_t>(i)];
      // Null means the figures of the whole test; for a mix it points at the three figures of the
      // side being written.
      const std::array<Stat, 3>* part = !mix ? nullptr : side == 1 ? &c.write_side : &c.read_side;
      const Stat& mbps = part != nullptr ? (*part)[0] : c.mbps;
      const Stat& iops = part != nullptr ? (*part)[1] : c.iops;
      const Stat& lat = part != nullptr ? (*part)[2] : c.lat;
      // Taken from the whole test's figures, for a mix too, so both of its sides go by the same
      // run count.
      const int runs = std::max({c.mbps.n, c.iops.n, c.lat.n});
      const double share = scale.share(plan.rows[static_cast<size_t>(i)].random, mbps.median,
                                       iops.median);
      // Both cells of a mix carry the same data-test key, as they belong to one test; the class
      // tells the sides apart.
      out += (side == 1 ? "<td class=\"mbps w0\" data-test=\""_html
                        : "<td class=\"mbps\" data-test=\""_html) +
             escape(test_key(plan, i)) + "\">"_html + stat_cell(mbps, runs) +
             svg::share_bar(side == 1 ? "bar-write" : "bar-read", share) + "</td><td>"_html +
             stat_cell(iops, runs) + "</td><td>"_html + stat_cell(lat, runs) +
             "</td><td>"_html +
             optional_figure(mix ? c.side_p99[static_cast<size_t>(side)] : c.p99) + "</td>"_html;
    }
    out += "</tr>\n"_html;
  }
  return out + "</tbody></table></div>\n"_html;
}

// head and row grow in step, a heading and its figure at a time; a column added to one must be
// added to the other at the same place.
Html percentile_table(const Histogram& h) {
  Html head = "<th scope=\"col\">transfers</th><th scope=\"col\">min</th>"_html;
  Html row = "<td>"_html + count(h.total) + "</td><td>"_html + figure(h.min_us) + "</td>"_html;
  for (const Quantile& q : kQuantiles) {
    head += "<th scope=\"col\">"_html + escape(q.head) + "</th>"_html;
    row += "<td>"_html + figure(percentile_us(h, q.q)) + "</td>"_html;
  }
  head += "<th scope=\"col\">max</th>"_html;
  row += "<td>"_html + figure(h.max_us) + "</td>"_html;
  return "<div class=\"scroll\"><table class=\"pct\"><caption>Latency in \u00b5s, from the "
         "histogram of every transfer</caption><thead><tr>"_html +
         head + "</tr></thead><tbody><tr>"_html + row + "</tr></tbody></table></div>\n"_html;
}

// The items are Html already and go in as they are, so text from outside has to be escaped before
// it gets here.
Html warnings_block(const std::vector<Html>& warnings) {
  if (warnings.empty()) return {};
  // The section is labelled through the id warn-h, which must be unique in a page, so a page can
  // hold this block once.
  Html out = "<section class=\"warnings\" aria-labelledby=\"warn-h\"><h2 id=\"warn-h\">"_html +
             (warnings.size() == 1 ? "Warning"_html : "Warnings"_html) + "</h2><ul>\n"_html;
  for (const Html& w : warnings) out += "<li>"_html + w + "</li>\n"_html;
  return out + "</ul></section>\n"_html;
}

// Returns plain text, which results_table escapes. A count of 0 reads "One run" as well.
std::string runs_caption(size_t runs) {
  return runs > 1 ? "Median of " + std::to_string(runs) + " runs, min\u2013max below"
                  : std::string("One run");
}

}  // namespace kcli
