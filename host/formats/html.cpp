// Escaping into HTML, and the data: URL the page carries its document in.
#include "formats/html.h"

#include <algorithm>
#include <cstdint>

#include "model/text.h"

namespace kcli {

namespace {

void append_escaped(std::string_view raw, std::string* out) {
  // The raw text goes through printable first, so the switch also sees the characters that call
  // writes; the reserve covers the length before any character reference lengthens it.
  const std::string text = printable(raw);
  out->reserve(out->size() + text.size());
  for (const char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      default: *out += c;
    }
  }
}

}  // namespace

Html escape(std::string_view text) {
  Html out;
  append_escaped(text, &out.text_);
  return out;
}

Html escape_lines(std::string_view text) {
  Html out;
  // The bound includes text.size(), so "a\n" ends with a pass over an empty last line, and empty
  // text takes one pass that appends nothing.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    append_escaped(text.substr(start, end - start), &out.text_);
    if (end == text.size()) break;
    out.text_ += '\n';
    start = end + 1;
  }
  return out;
}

Html data_url(const Html& media_type, std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:" + media_type.str() + ";base64,";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Without the cast to unsigned char, a byte of 0x80 or more could sign-extend over the bits
      // already gathered in v.
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // n input bytes give n + 1 digits and the rest is padding: the single byte 0x41 makes v
    // 0x410000, whose top two groups are both 16, so "QQ==".
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return Html(std::move(out));
}

}  // namespace kcli
