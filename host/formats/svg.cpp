// The chart primitives as SVG markup.
#include "formats/svg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "model/run_report.h"

namespace kcli::svg {

namespace {

// ` name="value"`, the value escaped.
template <size_t N>
Html attr(const char (&name)[N], std::string_view value) {
  // The name goes in unescaped, and the array-reference parameter takes a string literal but not a
  // std::string; the value alone may hold arbitrary text.
  return " "_html + Html::trusted(name) + "=\""_html + escape(value) +
         "\""_html;
}

// The same for a coordinate.
template <size_t N>
Html num_attr(const char (&name)[N], double v) {
  return attr(name, coord(v));
}

// Leaves the tag open, so that band can end it with "/>" and bar can add a title child through
// titled.
Html rect_attrs(std::string_view cls, double x, double y, double width, double height) {
  return "<rect"_html + attr("class", cls) +
         num_attr("x", x) + num_attr("y", y) +
         num_attr("width", width) + num_attr("height", height);
}

// element_open must still lack its ">", and tag_close is the bare element name, which has to match
// the opened one. Browsers show the title child as a tooltip.
Html titled(const Html& element_open, std::string_view tag_close, std::string_view title) {
  return element_open + "><title>"_html + escape(title) + "</title></"_html +
         escape(tag_close) + ">\n"_html;
}

}  // namespace

// NaN or infinity would make the attribute invalid, so either is drawn at 0.
std::string coord(double v) { return fixed(std::isfinite(v) ? v : 0.0, 1); }

int tick_count(double top, double step) {
  // The negated comparisons also catch NaN, which a plain "<= 0" would let through.
  if (!(step > 0) || !(top > 0)) return 0;
  // The small subtraction absorbs rounding: a top of 0.30000000000000004 with step 0.1 gives 3
  // rather than 4. A real remainder still rounds up, so 25 by 10 gives 3.
  const double n = std::ceil(top / step - 1e-9);
  // Compared as a double before the cast, since converting an out-of-range value to int is
  // undefined.
  return n < kMaxTicks ? static_cast<int>(n) : kMaxTicks;
}

// Rounds the raw step up to 1, 2, 5 or 10 times a power of ten. A range of 870 with 5 ticks gives
// raw 174 and p 100, so the step is 200. Needs a positive ticks.
double nice_step(double range, int ticks) {
  if (!(range > 0) || !std::isfinite(range)) return 1;
  const double raw = range / ticks;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= raw) return m * p;
  }
  // Reached when floating-point error leaves even 10 * p just below raw.
  return 10 * p;
}

std::string tick_text(double v) {
  return v == std::floor(v) && std::fabs(v) < 1e15 ? fixed(v, 0) : human_number(v);
}

Html open(const Frame& f, std::string_view id, std::string_view title, std::string_view desc,
          std::string_view kind, std::string_view test_key) {
  // Escaped once and used for both the ids and the references in aria-labelledby, which must
  // match; the id must therefore be unique within the page.
  const Html ident = escape(id);
  return "<svg class=\"chart\""_html + attr("data-chart", kind) +
         attr("data-test", test_key) +
         attr("viewBox", "0 0 " + coord(f.w) + " " + coord(f.h)) +
         " role=\"img\" aria-labelledby=\""_html + ident + "-t "_html + ident +
         "-d\" xmlns=\"http://www.w3.org/2000/svg\">\n<title id=\""_html + ident +
         "-t\">"_html + escape(title) + "</title>\n<desc id=\""_html + ident +
         "-d\">"_html + escape(desc) + "</desc>\n"_html;
}

Html close() { return "</svg>\n"_html; }

Html text_at(double x, double y, std::string_view anchor, std::string_view text,
             std::string_view cls) {
  Html out = "<text"_html + num_attr("x", x) +
             num_attr("y", y) + attr("text-anchor", anchor);
  if (!cls.empty()) out += attr("class", cls);
  return out + ">"_html + escape(text) + "</text>\n"_html;
}

Html hline(double x1, double x2, double y, std::string_view cls) {
  return "<line"_html + attr("class", cls) +
         num_attr("x1", x1) + num_attr("y1", y) +
         num_attr("x2", x2) + num_attr("y2", y) +
         "/>\n"_html;
}

Html vline(double x, double y1, double y2, std::string_view cls) {
  return "<line"_html + attr("class", cls) +
         num_attr("x1", x) + num_attr("y1", y1) +
         num_attr("x2", x) + num_attr("y2", y2) +
         "/>\n"_html;
}

// Here y is a data value that f.py maps to the drawing, while hline and text_at take drawing
// coordinates. The 4 units lower the text baseline so that the label sits level with its line.
Html y_grid(const Frame& f, double y, std::string_view label, bool axis) {
  return hline(f.left, f.w - f.right, f.py(y), axis ? "axis" : "grid") +
         text_at(f.left - 6, f.py(y) + 4, "end", label);
}

Html x_grid(const Frame& f, double x, std::string_view label, std::string_view anchor, bool axis) {
  return vline(f.px(x), f.top, f.h - f.bottom, axis ? "axis" : "grid") +
         text_at(f.px(x), f.h - f.bottom + 16, anchor, label);
}

// Unlike x_grid, draws just a 4-unit mark below the plot, with the label at the same height as
// there.
Html x_tick(const Frame& f, double x, std::string_view label) {
  return vline(f.px(x), f.h - f.bottom, f.h - f.bottom + 4, "axis") +
         text_at(f.px(x), f.h - f.bottom + 16, "middle", label);
}

Html x_title(const Frame& f, std::string_view text) {
  // The middle of the plot area, not of the whole drawing: with left 50, right 10 and width 640 it
  // is 340.
  return text_at((f.left + f.w - f.right) / 2, f.h - 3, "middle", text);
}

Html y_title(std::string_view text) { return text_at(4, 13, "start", text, "label"); }

Html band(std::string_view cls, double x, double y, double width, double height) {
  return rect_attrs(cls, x, y, width, height) + "/>\n"_html;
}

Html bar(std::string_view cls, double x, double y, double width, double height,
         std::string_view title) {
  return titled(rect_attrs(cls, x, y, width, height), "rect", title);
}

Html polyline(std::string_view cls, const std::vector<Point>& points, double opacity,
              std::string_view title) {
  std::string pts;
  for (const Point& p : points) pts += (pts.empty() ? "" : " ") + coord(p.x) + "," + coord(p.y);
  Html out = "<polyline"_html + attr("class", cls);
  // A negative opacity leaves the attribute out, so the style sheet or the default applies.
  if (opacity >= 0) out += attr("opacity", fixed(opacity, 2));
  out += attr("points", pts);
  if (title.empty()) return out + "/>\n"_html;
  return titled(out, "polyline", title);
}

Html dot(std::string_view cls, double x, double y, double r, std::string_view title) {
  return titled("<circle"_html + attr("class", cls) +
                    num_attr("cx", x) + num_attr("cy", y) +
                    num_attr("r", r),
                "circle", title);
}

Html share_bar(std::string_view cls, double percent) {
  // The viewBox is 100 units wide, so a percentage serves directly as the width, and the bar
  // stretches to whatever size the page gives it. The minimum of 0.5 keeps a sliver visible at
  // zero.
  return "<svg class=\"bar\" viewBox=\"0 0 100 6\" preserveAspectRatio=\"none\" "
         "aria-hidden=\"true\"><rect"_html +
         attr("class", cls) +
         num_attr("width", std::max(percent, 0.5)) +
         " height=\"6\"/></svg>"_html;
}

}  // namespace kcli::svg
