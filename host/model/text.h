// Text for terminals and the text formats: SGR colour codes, display width
// of text that holds them, escaping of control bytes, and the block bars.
// Pure functions; what a descriptor is lives with the command line.
#ifndef KESTRUM_HOST_MODEL_TEXT_H_
#define KESTRUM_HOST_MODEL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kcli {

// SGR codes the reports use.
namespace sgr {
inline constexpr const char* kBold = "1";
inline constexpr const char* kDim = "2";
inline constexpr const char* kYellow = "33";
inline constexpr const char* kMagenta = "35";
inline constexpr const char* kCyan = "36";
}  // namespace sgr

// `text` wrapped in the SGR `code` and a reset when `on`, else unchanged.
std::string paint(const std::string& text, const char* code, bool on);

// Display columns of UTF-8 text, not counting SGR sequences: one column per
// code point, which holds for every character these reports print.
size_t columns(std::string_view text);

// The longest prefix of `text` that fits in `width` columns; SGR sequences
// are kept whole.
std::string cut_to_columns(std::string_view text, int width);

// `text` made safe to show on a terminal or in any text format: C0 and C1
// control characters and DEL (a directory name may hold escape sequences
// or newlines), the bidi embeddings, overrides and isolates (U+202A..202E,
// U+2066..2069, which would reorder what is shown), and bytes that are not
// part of valid UTF-8 (a raw 0x9B is CSI on an 8-bit terminal), become
// \xNN, one per byte.
std::string printable(std::string_view text);

// A bar of `width` cells whose filled length is value / max of it, drawn
// with eighth blocks (UTF-8) or '#' (ASCII, whole cells). A positive value
// always shows at least the smallest mark; zero or a zero max shows none.
std::string bar(double value, double max, int width, bool utf8);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_TEXT_H_
