// Terminal facts: whether a descriptor is one, its width, whether colour
// is allowed, the locale's character set, and writing to it.
#include "terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kcli {

// Answers questions about a descriptor from the system and the environment, breaks labelled text
// into lines, and writes bytes out. terminal_width yields a width and fit_field takes one, but the
// caller joins the two. Nothing is cached, so a resized window or a changed variable shows at the
// next call.
bool is_terminal(int fd) { return isatty(fd) == 1; }

std::string fit_field(std::string_view label, std::string_view value, int width) {
  const int indent = static_cast<int>(columns(label));
  // One column stays free: a label of 10 columns at width 80 leaves 69 for the value.
  const int room = width - 1 - indent;
  if (width <= 0 || room < 1) return std::string(label) + std::string(value) + "\n";
  std::string out(label);
  while (static_cast<int>(columns(value)) > room) {
    const std::string head = cut_to_columns(value, room);
    // Break after the last blank that fits, or cut the word where it must.
    size_t cut = head.rfind(' ');
    // The blank goes with the finished line, so the next one starts at a word. A blank at 0 counts
    // as none, or the line would come out empty.
    cut = cut == std::string::npos || cut == 0 ? head.size() : cut + 1;
    std::string line(value.substr(0, cut));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n" + std::string(static_cast<size_t>(indent), ' ');
    value.remove_prefix(cut);
  }
  return out + std::string(value) + "\n";
}

int terminal_width(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = getenv("COLUMNS")) {
    const int n = atoi(cols);
    if (n > 0) return n;
  }
  return 80;
}

bool colour_allowed(int fd, bool no_color) {
  if (no_color || !is_terminal(fd)) return false;
  const char* nc = getenv("NO_COLOR");
  if (nc != nullptr && nc[0] != '\0') return false;
  const char* term = getenv("TERM");
  return term == nullptr || strcmp(term, "dumb") != 0;
}

// The answer follows the locale that setlocale has put in force.
bool utf8_locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
}

void write_fd(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace kcli
