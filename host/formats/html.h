// Text that is HTML. A value of type Html is markup that may go into a page
// as it is: either text from outside made safe by escape(), or markup the
// code itself spells as a literal ("<td>"_html, or Html::trusted of a
// constant character array such as the style sheet). No std::string converts
// to it, so a page builder that takes Html cannot be handed a directory
// name, a host name or an error text that nobody escaped: that is a compile
// error, not a review comment.
#ifndef KESTRUM_HOST_FORMATS_HTML_H_
#define KESTRUM_HOST_FORMATS_HTML_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kcli {

class Html;
Html escape(std::string_view text);
Html escape_lines(std::string_view text);
Html data_url(const Html& media_type, std::string_view bytes);
Html operator""_html(const char* literal, size_t size);

class Html {
 public:
  Html() = default;

  // Markup written in the code: only a character array (a string literal,
  // or a constant such as the built-in style sheet) is accepted, never a
  // std::string or a pointer that could hold text from outside.
  template <size_t N>
  static Html trusted(const char (&literal)[N]) {
    return Html(std::string(literal, N - 1));
  }

  Html& operator+=(const Html& more) {
    text_ += more.text_;
    return *this;
  }
  friend Html operator+(Html a, const Html& b) { return a += b; }

  bool empty() const { return text_.empty(); }
  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }

 private:
  explicit Html(std::string text) : text_(std::move(text)) {}

  friend Html escape(std::string_view text);
  friend Html escape_lines(std::string_view text);
  friend Html data_url(const Html& media_type, std::string_view bytes);
  friend Html operator""_html(const char* literal, size_t size);

  std::string text_;
};

// Markup written in the code as a string literal: "<td>"_html. Only a
// literal can have this suffix, so text from outside never becomes Html
// this way.
inline Html operator""_html(const char* literal, size_t size) {
  return Html(std::string(literal, size));
}

// `text` as HTML text or as an attribute value: control characters, bidi
// controls and bytes that are not UTF-8 become \xNN (as on a terminal, see
// printable), and the five characters HTML gives a meaning become
// character references, so it shows as the text it is.
Html escape(std::string_view text);

// The same for text of several lines, such as the content of a <pre>: each
// line is escaped, and the line breaks stay line breaks.
Html escape_lines(std::string_view text);

// `bytes` as a data: URL of `media_type` ("application/json"), in base64;
// the value of an href or src.
Html data_url(const Html& media_type, std::string_view bytes);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_HTML_H_
