// Terminal helpers: escaping of what a directory name may hold, display
// width of coloured text, and the bars.
#include "terminal.h"

#include <gtest/gtest.h>

namespace kcli {
namespace {

// Refused input comes out byte by byte as \xNN in lowercase hex, so the two bytes of U+009B become
// \xc2\x9b, while the accepted characters keep their UTF-8 bytes.
TEST(Printable, EscapesEveryControlAndStrayByte) {
  struct Case {
    const char* what;
    // A string that carries its own length: the NUL case is three bytes long and, as a plain char
    // pointer, would end after its first.
    std::string text;
    std::string want;
  };
  // A literal split in two, such as "\x9b" "31m", ends the hex escape there; unsplit, the digits
  // after it would be read as part of the escape.
  const Case kCases[] = {
      {"plain", "/var/tmp", "/var/tmp"},
      {"ESC sequence", "a\x1b[31mb", "a\\x1b[31mb"},
      {"newline and DEL", "a\nb\x7f", "a\\x0ab\\x7f"},
      {"C1 CSI as UTF-8", "a\xc2\x9b" "31mb", "a\\xc2\\x9b31mb"},
      {"C1 first and last", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"raw C1 byte", "a\x9b" "31m", "a\\x9b31m"},
      {"stray continuation", "\x80", "\\x80"},
      {"cut-short sequence", "a\xc3", "a\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"U+00A0 kept", "\xc2\xa0", "\xc2\xa0"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"OSC title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"right-to-left override", "db\u202Egnp.exe", "db\\xe2\\x80\\xaegnp.exe"},
      {"first embedding", "\u202A", "\\xe2\\x80\\xaa"},
      {"isolates, first and last", "\u2066\u2069", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"neighbours of the bidi controls kept", "\u2029\u202F\u2065\u206A",
       "\u2029\u202F\u2065\u206A"},
      {"two-, three- and four-byte letters kept", "\u00e9\u20ac\U0001F600",
       "\u00e9\u20ac\U0001F600"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.text), c.want);
  }
}

TEST(Columns, SkipsColourAndCountsCodePoints) {
  const std::string line = paint("ab", sgr::kBold, true) + "\u00e9\u2588x";
  EXPECT_EQ(columns(line), 5u);
  EXPECT_EQ(cut_to_columns(line, 5), line);
  EXPECT_EQ(cut_to_columns(line, 3), paint("ab", sgr::kBold, true) + "\u00e9");
  // At width 0 the cut falls at the first visible character: the opening sequence before it is
  // kept, the closing one after "ab" is not.
  EXPECT_EQ(cut_to_columns(line, 0), "\x1b[1m");  // sequences stay whole
  EXPECT_EQ(paint("ab", sgr::kBold, false), "ab");
}

// A banner line on a narrow terminal: broken after a blank where it can,
// inside a word where it must, each part within width - 1 columns.
TEST(FitField, NeverWiderThanTheTerminal) {
  struct Case {
    const char* value;
    int width;
    const char* want;
  };
  // The label takes 7 columns and the long value 27, together 34. Width 35 allows 34, so it fits;
  // width 34 allows 33, so "run" moves down, indented by the label's 7. Width 20 leaves 12 columns
  // for the value, just what "/a/very-long" fills. Width 0 sets no limit.
  const Case kCases[] = {
      {"64 MiB, 1 s per test, 1 run", 0, "  dir  64 MiB, 1 s per test, 1 run\n"},
      {"64 MiB, 1 s per test, 1 run", 60, "  dir  64 MiB, 1 s per test, 1 run\n"},
      {"64 MiB, 1 s per test, 1 run", 35, "  dir  64 MiB, 1 s per test, 1 run\n"},
      {"64 MiB, 1 s per test, 1 run", 34, "  dir  64 MiB, 1 s per test, 1\n       run\n"},
      {"64 MiB, 1 s per test, 1 run", 20, "  dir  64 MiB, 1 s\n       per test, 1\n       run\n"},
      {"/a/very-long-directory-name", 20,
       "  dir  /a/very-long\n       -directory-n\n       ame\n"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 12,
       "  dir  \u00e9\u00e9\u00e9\u00e9\n       \u00e9\u00e9\u00e9\u00e9\n"},
      {"x", 5, "  dir  x\n"},  // no room beside the label: left whole
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.value) + " in " + std::to_string(c.width));
    const std::string got = fit_field("  dir  ", c.value, c.width);
    EXPECT_EQ(got, c.want);
    // Nine is the least width that leaves the value a column: 9 - 1 - 7 = 1. Below that the value
    // stays whole and may be wider than the terminal.
    if (c.width > 8) {
      for (size_t at = 0, end; (end = got.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LT(columns(std::string_view(got).substr(at, end - at)), static_cast<size_t>(c.width));
      }
    }
  }
}

TEST(Bar, ProportionalInEighths) {
  struct Case {
    double value, max;
    int width;
    bool utf8;
    const char* want;
  };
  const Case kCases[] = {
      {10, 10, 4, true, "\u2588\u2588\u2588\u2588"},
      {5, 10, 4, true, "\u2588\u2588"},
      {1, 8, 1, true, "\u258F"},
      {3, 8, 1, true, "\u258D"},
      {0.0001, 10, 4, true, "\u258F"},  // measured but tiny: still visible
      {0, 10, 4, true, ""},
      {5, 0, 4, true, ""},
      {20, 10, 2, true, "\u2588\u2588"},  // never beyond its width
      {5, 10, 4, false, "##"},
      {0.1, 10, 4, false, "#"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(bar(c.value, c.max, c.width, c.utf8), c.want)
        << c.value << "/" << c.max << " in " << c.width;
  }
}

}  // namespace
}  // namespace kcli
