// An independent statement of what a report keeps of a caller's text, for
// checking decoded report strings exactly: control characters are dropped,
// every byte that does not begin a valid UTF-8 sequence (stray continuation,
// overlong form, surrogate, above U+10FFFF, cut short) becomes U+FFFD, and
// everything else stays as it was. Written apart from the library's escaper
// so that the two can disagree.
#ifndef KESTRUM_TESTS_JSON_REF_H_
#define KESTRUM_TESTS_JSON_REF_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace kt {

inline std::string json_sanitized(std::string_view in) {
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x20) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && c <= 0xF4 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(in[i + k]);
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace kt

#endif  // KESTRUM_TESTS_JSON_REF_H_
