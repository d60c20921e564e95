// SGR colour, display width, escaping and bars for the progress line and
// the reports: text in, text out, no descriptor touched.
#include "model/text.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>

namespace kcli {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does
// not start one (a stray continuation byte, an overlong form, a surrogate,
// beyond U+10FFFF or cut short).
size_t utf8_length(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Length of the longest prefix of `text` that shows at most `width`
// columns (SGR sequences and UTF-8 continuation bytes take none); the
// columns it shows go to `*cols`.
size_t visible_prefix(std::string_view text, size_t width, size_t* cols) {
  size_t n = 0;
  bool escape = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (escape) {
      escape = c != 'm';
    } else if (c == 0x1b) {
      escape = true;
    } else if ((c & 0xC0) != 0x80) {
      if (n >= width) {
        *cols = n;
        return i;
      }
      ++n;
    }
  }
  *cols = n;
  return text.size();
}

// True for the bidi embeddings, overrides and isolates U+202A..U+202E and
// U+2066..U+2069 (E2 80 AA..AE, E2 81 A6..A9): invisible, they reorder the
// text around them, so that a name can show as something it is not.
bool is_bidi_control(std::string_view cp) {
  if (cp.size() != 3 || static_cast<unsigned char>(cp[0]) != 0xE2) return false;
  const auto b1 = static_cast<unsigned char>(cp[1]);
  const auto b2 = static_cast<unsigned char>(cp[2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

void append_hex(std::string* out, unsigned char c) {
  char hex[5];
  snprintf(hex, sizeof hex, "\\x%02x", c);
  *out += hex;
}

}  // namespace

std::string paint(const std::string& text, const char* code, bool on) {
  return on ? "\x1b[" + std::string(code) + "m" + text + "\x1b[0m" : text;
}

size_t columns(std::string_view text) {
  size_t n = 0;
  visible_prefix(text, SIZE_MAX, &n);
  return n;
}

std::string cut_to_columns(std::string_view text, int width) {
  size_t n = 0;
  return std::string(text.substr(0, visible_prefix(text, static_cast<size_t>(std::max(width, 0)), &n)));
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_length(text.substr(i));
    // U+0080..U+009F is C2 80..C2 9F: as dangerous as its raw byte on a
    // terminal that takes 8-bit controls.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (n == 0 || c < 0x20 || c == 0x7F || c1 || is_bidi_control(text.substr(i, n))) {
      const size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; ++k) append_hex(&out, static_cast<unsigned char>(text[i + k]));
      i += bytes;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string bar(double value, double max, int width, bool utf8) {
  if (width <= 0 || !(max > 0) || !(value > 0)) return "";
  const double frac = std::min(value / max, 1.0);
  if (!utf8) {
    const int cells = std::max(1, static_cast<int>(std::lround(frac * width)));
    return std::string(static_cast<size_t>(cells), '#');
  }
  static const char* const kEighths[8] = {"\u258F", "\u258E", "\u258D", "\u258C",
                                          "\u258B", "\u258A", "\u2589", "\u2588"};
  const long eighths = std::max(1L, std::lround(frac * width * 8));
  std::string out;
  for (long i = 0; i < eighths / 8; ++i) out += kEighths[7];
  if (eighths % 8 != 0) out += kEighths[eighths % 8 - 1];
  return out;
}

}  // namespace kcli
