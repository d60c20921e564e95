// The page's building blocks without a run: text becomes Html only by
// escaping it (or as a literal of the code), and the svg primitives write
// what a browser draws, with every figure a finite coordinate.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "formats/html.h"
#include "formats/svg.h"

namespace kcli {
namespace {

// Unescaped text never becomes Html by itself: no conversion, no
// constructor, no Html::trusted of a string that is not a literal, and no
// concatenation of Html with plain text. Each of these would otherwise let
// a directory name reach the page as markup.
template <typename T>
constexpr bool kTrustable = requires(T t) { Html::trusted(t); };
// A requires expression turns "does this compile" into a bool, so the asserts below can state that
// an operation does not exist. A plain use of it would stop the build instead.
template <typename T>
constexpr bool kAddable = requires(Html h, T t) { h + t; };
// Probed apart from + because a class can offer one operator without the other, and either would
// let plain text in.
template <typename T>
constexpr bool kAppendable = requires(Html h, T t) { h += t; };

// An implicit conversion would let a plain string be passed wherever an Html parameter is
// expected, with no sign of it at the call.
static_assert(!std::is_convertible_v<std::string, Html>);
static_assert(!std::is_convertible_v<const char*, Html>);
static_assert(!std::is_convertible_v<std::string_view, Html>);
// is_convertible does not see explicit constructors; is_constructible does, so these two close
// that way in as well.
static_assert(!std::is_constructible_v<Html, std::string>);
static_assert(!std::is_constructible_v<Html, const char*>);
static_assert(!kTrustable<std::string>);
static_assert(!kTrustable<const char*>);
// The type of a three-character literal, its terminator included. This positive case shows that
// the probe can succeed; without it the two refusals above would also hold if Html::trusted did
// not exist.
static_assert(kTrustable<const char (&)[4]>);
static_assert(!kAddable<std::string> && !kAddable<const char*>);
static_assert(!kAppendable<std::string> && !kAppendable<const char*>);
// The same control for the operators: Html with Html must work, or the refusals above would prove
// nothing.
static_assert(kAddable<Html> && kAppendable<Html>);

TEST(Html, EscapesTextFromOutside) {
  struct Case {
    const char* what;
    std::string text;
    std::string lines;  // escape_lines
    std::string one;    // escape
  };
  // The two functions differ in the line feed alone: escape_lines keeps it, escape writes it as
  // visible \x0a. A carriage return becomes \x0d in both. Control bytes, invalid UTF-8 and the
  // bidi override are spelled out byte by byte, so U+202E gives its three bytes e2 80 ae, while
  // other valid UTF-8 passes through. An ampersand is escaped even where it begins a reference, so
  // that the reader sees the text as it was given.
  const Case kCases[] = {
      {"plain text", "db1 /srv/data", "db1 /srv/data", "db1 /srv/data"},
      {"markup", "<script>a & b</script>", "&lt;script&gt;a &amp; b&lt;/script&gt;",
       "&lt;script&gt;a &amp; b&lt;/script&gt;"},
      {"attribute quotes", "x\" onload='y'", "x&quot; onload=&#39;y&#39;",
       "x&quot; onload=&#39;y&#39;"},
      {"a reference stays text", "&amp;", "&amp;amp;", "&amp;amp;"},
      {"UTF-8 kept", "12 \u00b5s \u2013 caf\u00e9", "12 \u00b5s \u2013 caf\u00e9",
       "12 \u00b5s \u2013 caf\u00e9"},
      {"escape sequence", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {"bad UTF-8 byte", "a\xff<", "a\\xff&lt;", "a\\xff&lt;"},
      {"bidi override", "a\u202eb", "a\\xe2\\x80\\xaeb", "a\\xe2\\x80\\xaeb"},
      {"lines", "one <1>\ntwo\n", "one &lt;1&gt;\ntwo\n", "one &lt;1&gt;\\x0atwo\\x0a"},
      {"carriage return", "a\r\nb", "a\\x0d\nb", "a\\x0d\\x0ab"},
      {"empty lines", "\n\n", "\n\n", "\\x0a\\x0a"},
      {"nothing", "", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape(c.text).str(), c.one);
    EXPECT_EQ(escape_lines(c.text).str(), c.lines);
  }
}

TEST(Html, LiteralsConcatenateAsWritten) {
  Html h = "<p>"_html + escape("1 < 2") + Html::trusted("</p>");
  h += "\n"_html;
  EXPECT_EQ(h.str(), "<p>1 &lt; 2</p>\n");
  EXPECT_TRUE(Html().empty());
}

TEST(Html, DataUrlIsBase64) {
  struct Case {
    std::string bytes, want;
  };
  // The cases cover each remainder of the length by 3: one byte over ends in two padding signs,
  // two bytes over in one, none in no padding. The last string is built with its length, 5,
  // because its second byte is NUL and would end a C string; its output holds both / and +, the
  // standard alphabet rather than the URL one.
  const Case kCases[] = {
      {"", "data:application/json;base64,"},
      {"a", "data:application/json;base64,YQ=="},
      {"ab", "data:application/json;base64,YWI="},
      {"abc", "data:application/json;base64,YWJj"},
      {std::string("\xff\x00\xfe<\"", 5), "data:application/json;base64,/wD+PCI="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(data_url("application/json"_html, c.bytes).str(), c.want);
  }
}

TEST(Svg, AxisSteps) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double top, step;
    int ticks;
  };
  // The count is top / step rounded up, with a tolerance: 101 / 25 = 4.04 gives 5, but an excess
  // of 1e-12 over 100 is taken as rounding noise and stays at 4. A step or top that makes no axis
  // gives 0. Quotients too large for an int, such as 1e300 / 1e-300, which overflows to infinity,
  // stop at kMaxTicks.
  const Case kCases[] = {
      {"whole steps", 100, 25, 4},
      {"a part step counts", 101, 25, 5},
      {"just above a step", 100 + 1e-12, 25, 4},
      {"zero step", 100, 0, 0},
      {"negative top", -5, 1, 0},
      {"NaN top", kNan, 1, 0},
      {"NaN step", 10, kNan, 0},
      {"capped", 1e300, 1e-300, svg::kMaxTicks},
      {"infinite top", kInf, 1, svg::kMaxTicks},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(svg::tick_count(c.top, c.step), c.ticks);
  }
  struct StepCase {
    double range;
    int ticks;
    double want;
  };
  // The range is divided by the ticks and rounded up to a round figure: 100 / 4 = 25 becomes 50, 7
  // / 6 = 1.17 becomes 2, and 80 / 4 = 20 is round already. A range that is zero, negative, NaN or
  // infinite falls back to 1, so that a caller still gets a usable step.
  const StepCase kSteps[] = {{100, 4, 50}, {80, 4, 20}, {1, 4, 0.5},  {7, 6, 2},
                             {0, 4, 1},    {-3, 4, 1},  {kNan, 4, 1}, {kInf, 4, 1}};
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(c.range);
    EXPECT_DOUBLE_EQ(svg::nice_step(c.range, c.ticks), c.want);
  }
}

TEST(Svg, PrimitivesWriteTheirMarkup) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  svg::Frame f;  // 400 x 210, plot 54..388 by 24..176
  // With these ends x runs 0..10 over 54..388 and y runs 0..100 upwards over 176..24. So y = 50
  // lies at 176 - 152 / 2 = 100, and x = 10 at 388.
  f.x1 = 10;
  f.y1 = 100;
  struct Case {
    const char* what;
    Html got;
    std::string want;
  };
  // Coordinates have one decimal, so 2.25 prints as 2.2; NaN and infinity become 0.0, since either
  // word would make the attribute invalid. Labels are set off from the plot: 54 - 6 = 48 and 100 +
  // 4 = 104 for the y grid, 176 + 16 = 192 below the x axis. share_bar raises 0.01 to a width of
  // 0.5. open leaves its element unclosed, and derives the ids of the title and the description
  // from the one it is given, so that aria-labelledby finds them.
  const Case kCases[] = {
      {"text, escaped", svg::text_at(1, 2.25, "end", "a<b"),
       "<text x=\"1.0\" y=\"2.2\" text-anchor=\"end\">a&lt;b</text>\n"},
      {"text with a class", svg::text_at(0, 0, "start", "MB/s", "label"),
       "<text x=\"0.0\" y=\"0.0\" text-anchor=\"start\" class=\"label\">MB/s</text>\n"},
      {"no figure breaks a coordinate", svg::hline(kNan, INFINITY, -0.04, "grid"),
       "<line class=\"grid\" x1=\"0.0\" y1=\"-0.0\" x2=\"0.0\" y2=\"-0.0\"/>\n"},
      {"vertical line", svg::vline(5, 1, 2, "axis"),
       "<line class=\"axis\" x1=\"5.0\" y1=\"1.0\" x2=\"5.0\" y2=\"2.0\"/>\n"},
      {"y grid at the frame's middle", svg::y_grid(f, 50, "50", false),
       "<line class=\"grid\" x1=\"54.0\" y1=\"100.0\" x2=\"388.0\" y2=\"100.0\"/>\n"
       "<text x=\"48.0\" y=\"104.0\" text-anchor=\"end\">50</text>\n"},
      {"x grid at the end", svg::x_grid(f, 10, "10", "end", false),
       "<line class=\"grid\" x1=\"388.0\" y1=\"24.0\" x2=\"388.0\" y2=\"176.0\"/>\n"
       "<text x=\"388.0\" y=\"192.0\" text-anchor=\"end\">10</text>\n"},
      {"x tick at 0", svg::x_tick(f, 0, "0"),
       "<line class=\"axis\" x1=\"54.0\" y1=\"176.0\" x2=\"54.0\" y2=\"180.0\"/>\n"
       "<text x=\"54.0\" y=\"192.0\" text-anchor=\"middle\">0</text>\n"},
      {"band", svg::band("window", 1, 2, 3, 4),
       "<rect class=\"window\" x=\"1.0\" y=\"2.0\" width=\"3.0\" height=\"4.0\"/>\n"},
      {"bar with a tooltip", svg::bar("hbar-flag", 1, 2, 3, 4, "db<1>: 5 MB/s"),
       "<rect class=\"hbar-flag\" x=\"1.0\" y=\"2.0\" width=\"3.0\" height=\"4.0\">"
       "<title>db&lt;1&gt;: 5 MB/s</title></rect>\n"},
      {"bare line", svg::polyline("line read", {{1, 2}, {3, 4}}),
       "<polyline class=\"line read\" points=\"1.0,2.0 3.0,4.0\"/>\n"},
      {"faint line with a title", svg::polyline("line write", {{1, 2}}, 0.35, "run 1"),
       "<polyline class=\"line write\" opacity=\"0.35\" points=\"1.0,2.0\">"
       "<title>run 1</title></polyline>\n"},
      {"dot", svg::dot("point", 1, 2, 3.5, "p99 1 ms"),
       "<circle class=\"point\" cx=\"1.0\" cy=\"2.0\" r=\"3.5\"><title>p99 1 ms</title>"
       "</circle>\n"},
      {"a small share still shows", svg::share_bar("bar-read", 0.01),
       "<svg class=\"bar\" viewBox=\"0 0 100 6\" preserveAspectRatio=\"none\" "
       "aria-hidden=\"true\"><rect class=\"bar-read\" width=\"0.5\" height=\"6\"/></svg>"},
      {"open, every text escaped", svg::open(f, "tp-x", "T<", "D&", "throughput", "k\""),
       "<svg class=\"chart\" data-chart=\"throughput\" data-test=\"k&quot;\" viewBox=\"0 0 "
       "400.0 210.0\" role=\"img\" aria-labelledby=\"tp-x-t tp-x-d\" "
       "xmlns=\"http://www.w3.org/2000/svg\">\n<title id=\"tp-x-t\">T&lt;</title>\n"
       "<desc id=\"tp-x-d\">D&amp;</desc>\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Whole strings are compared, so the order of attributes and the closing newline, which
    // share_bar does not write, are part of what is checked.
    EXPECT_EQ(c.got.str(), c.want);
  }
}

}  // namespace
}  // namespace kcli
