// The primitives the page's charts are drawn with, as inline SVG: a plot
// frame that maps data to user units, its axes (grid lines, ticks, axis
// titles), lines, bars, bands, dots and text. Every text and attribute
// value is escaped here; a coordinate is a number with one decimal.
#ifndef KESTRUM_HOST_FORMATS_SVG_H_
#define KESTRUM_HOST_FORMATS_SVG_H_

#include <string>
#include <string_view>
#include <vector>

#include "formats/html.h"

namespace kcli::svg {

// A coordinate in user units: one decimal is finer than a pixel. A value
// that is not finite is drawn at 0, so no figure can break the markup.
std::string coord(double v);

// A plotting area inside an SVG of w x h user units, with margins for the
// axes, showing the data range x0..x1 by y0..y1.
struct Frame {
  double w = 400, h = 210;
  double left = 54, right = 12, top = 24, bottom = 34;
  double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  double px(double x) const { return left + (x - x0) / (x1 - x0) * (w - left - right); }
  double py(double y) const { return h - bottom - (y - y0) / (y1 - y0) * (h - top - bottom); }
};

// The most steps an axis is divided into, whatever its range: a loop over
// ticks counts at most this many, so that no figure can make it run long.
inline constexpr int kMaxTicks = 12;

// The number of whole `step`s from 0 that reach `top`, at most kMaxTicks;
// 0 for a step or top that is not positive.
int tick_count(double top, double step);

// 1, 2 or 5 times a power of ten, so that `range` needs at most `ticks`
// steps; 1 for a range that is not positive and finite.
double nice_step(double range, int ticks);

// An axis tick's figure: whole numbers without decimals.
std::string tick_text(double v);

// The opening <svg> of a chart of kind `kind` (data-chart) for the test
// `test_key` (data-test), with its title and description for a screen
// reader under the ids "ID-t" and "ID-d". Close it with close().
Html open(const Frame& f, std::string_view id, std::string_view title, std::string_view desc,
          std::string_view kind, std::string_view test_key);
Html close();

// `text` at (x, y), anchored "start", "middle" or "end", of class `cls`
// when not empty.
Html text_at(double x, double y, std::string_view anchor, std::string_view text,
             std::string_view cls = {});

// A horizontal line from x1 to x2 at y, and a vertical one at x.
Html hline(double x1, double x2, double y, std::string_view cls);
Html vline(double x, double y1, double y2, std::string_view cls);

// The y axis: a grid line across the frame at data value `y` (class "axis"
// when `axis`, else "grid") with `label` left of it.
Html y_grid(const Frame& f, double y, std::string_view label, bool axis);
// The x axis: a grid line at data value `x` from the top of the frame to
// its base, with `label` below the base, anchored `anchor`.
Html x_grid(const Frame& f, double x, std::string_view label, std::string_view anchor, bool axis);
// A short tick below the base at data value `x`, with `label` under it.
Html x_tick(const Frame& f, double x, std::string_view label);
// The axis titles: under the x axis, centred; above the y axis, at the
// top left (also where a chart's one-line legend goes).
Html x_title(const Frame& f, std::string_view text);
Html y_title(std::string_view text);

// A rectangle in user units: a band (no title) or a bar with a tooltip.
Html band(std::string_view cls, double x, double y, double width, double height);
Html bar(std::string_view cls, double x, double y, double width, double height,
         std::string_view title);

struct Point {
  double x = 0, y = 0;
};
// A line through `points`; with `opacity` 0..1 and a tooltip `title` when
// given (opacity below 0: none).
Html polyline(std::string_view cls, const std::vector<Point>& points, double opacity = -1,
              std::string_view title = {});
// A dot of radius r at (x, y) with a tooltip.
Html dot(std::string_view cls, double x, double y, double r, std::string_view title);

// A table cell's bar: an SVG of its own that stretches over the cell,
// filled to `percent` (at least 0.5, so that a small figure still shows),
// hidden from screen readers since the figure beside it says the same.
Html share_bar(std::string_view cls, double percent);

}  // namespace kcli::svg

#endif  // KESTRUM_HOST_FORMATS_SVG_H_
