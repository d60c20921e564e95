// Everything the command line knows about terminals: whether a descriptor
// is one, its width, whether colour is allowed, the locale, and writing to
// one. The text helpers the reports share (colour codes, widths, escaping,
// bars) come with it from the host core.
#ifndef KESTRUM_CLI_TERMINAL_H_
#define KESTRUM_CLI_TERMINAL_H_

#include <string>
#include <string_view>

#include "model/text.h"

namespace kcli {

bool is_terminal(int fd);
int terminal_width(int fd);  // columns, or 80 when unknown
// Colour only on a terminal, never with --no-color, a non-empty NO_COLOR or
// TERM=dumb.
bool colour_allowed(int fd, bool no_color);
bool utf8_locale();

// `label` and `value` as lines of at most `width` - 1 columns, so that a
// terminal of `width` columns never wraps them: the value breaks after a
// blank where it can, inside a word where it must, and each further line
// is indented by the label's width. `width` 0 or less: one line, unbroken
// (not a terminal). Each line ends in a newline.
std::string fit_field(std::string_view label, std::string_view value, int width);

// Writes all of `text` to `fd`, retrying short writes; gives up quietly on
// an error, since a closed terminal must not stop a run.
void write_fd(int fd, std::string_view text);

}  // namespace kcli

#endif  // KESTRUM_CLI_TERMINAL_H_
