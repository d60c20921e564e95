#include "progress.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "options.h"
#include "report.h"

namespace kcli {

namespace {

// Fill rate assumed before the first percent of the file is written.
constexpr double kGuessFillMBps = 500.0;

void write_err(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;  // a closed terminal must not stop the run
    off += static_cast<size_t>(n);
  }
}

}  // namespace

Progress parse_progress(const std::string& text) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    Progress p;
    p.state = j.at("state").get<int>();
    p.current_test = j.at("current_test").get<std::string>();
    p.test_index = j.at("test_index").get<int>();
    p.tests_total = j.at("tests_total").get<int>();
    p.tests_done = j.at("tests_done").get<int>();
    p.live_mbps = j.at("live_mbps").get<double>();
    p.prep_pct = j.at("prep_pct").get<double>();
    p.percent = j.at("percent").get<double>();
    return p;
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("malformed progress report: ") + e.what());
  }
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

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

bool utf8_locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs != nullptr && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
}

std::string clock_text(double seconds) {
  const long s = std::max(0L, std::lround(seconds));
  char text[32];
  if (s >= 3600) {
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

void ProgressView::begin_run(int run, double now_ms) {
  run_ = run;
  run_start_ = now_ms;
  if (first_start_ < 0) first_start_ = now_ms;
  fill_start_ = -1;
  fill_written_ = -1;
  seen_index_ = -1;
  printed_fill_ = false;
  printed_index_ = -1;
}

void ProgressView::end_run() { clear(); }

double ProgressView::remaining_ms(const Progress& p, double now_ms) const {
  const double dur = c_.duration_ms;
  const double per_run_tests = count_tests(c_.mask) * dur;
  const double guess_fill = fill_ms_ >= 0 ? fill_ms_ : c_.size_mb * 1.048576 / kGuessFillMBps * 1000;
  double left = 0;
  if (p.state <= 1) {
    double fill_total = guess_fill;
    const double frac = p.prep_pct / 100.0;
    if (p.state == 1 && fill_start_ >= 0 && frac >= 0.02) {
      fill_total = (now_ms - fill_start_) / frac;
    }
    const double fill_done = fill_start_ >= 0 ? now_ms - fill_start_ : 0;
    left = std::max(0.0, fill_total - fill_done) + per_run_tests;
  } else {
    int after = 0;
    for (int i = p.test_index + 1; i < 8; ++i) after += (c_.mask >> i) & 1u;
    const double in_test = p.test_index >= 0 ? std::max(0.0, dur - (now_ms - test_start_)) : dur;
    left = (p.test_index >= 0 ? in_test + after * dur : per_run_tests);
  }
  return left + (c_.runs - run_ - 1) * (guess_fill + per_run_tests);
}

void ProgressView::update(const Progress& p, double now_ms) {
  if (p.state == 1 && fill_start_ < 0) fill_start_ = now_ms;
  if (p.state >= 2 && fill_start_ >= 0 && fill_ms_ < 0) fill_ms_ = now_ms - fill_start_;
  if (p.test_index != seen_index_) {
    seen_index_ = p.test_index;
    test_start_ = now_ms;
  }
  if (!c_.enabled) return;
  if (c_.live) {
    draw(p, now_ms);
  } else {
    plain(p);
  }
}

void ProgressView::plain(const Progress& p) {
  const std::string prefix =
      "kestrum: " + (c_.runs > 1 ? "run " + std::to_string(run_ + 1) + "/" +
                                       std::to_string(c_.runs) + ": "
                                 : std::string());
  // A phase shorter than one poll is still reported, so that every run
  // prints the same lines in the same order.
  if (p.state >= 1 && !printed_fill_) {
    printed_fill_ = true;
    write_err(prefix + "preparing the " + std::to_string(c_.size_mb) + " MiB test file\n");
  }
  if (p.state < 2 || p.test_index < 0) return;
  const int total = count_tests(c_.mask);
  int ordinal = 0;
  for (int i = 0; i < 8 && i <= p.test_index; ++i) {
    if (((c_.mask >> i) & 1u) == 0) continue;
    ++ordinal;
    if (i <= printed_index_) continue;
    printed_index_ = i;
    write_err(prefix + "test " + std::to_string(ordinal) + "/" + std::to_string(total) +
              ": " + kTestNames[i].label + "\n");
  }
}

void ProgressView::draw(const Progress& p, double now_ms) {
  auto paint = [this](const std::string& s, const char* code) {
    return c_.colour ? "\x1b[" + std::string(code) + "m" + s + "\x1b[0m" : s;
  };
  std::string phase = p.current_test.empty() ? "Starting" : p.current_test;
  double mbps = p.live_mbps;
  if (p.state <= 1) {
    // The library gives no rate for the fill; the share written tells it.
    // Once all is written the file is flushed, and the rate stands still.
    phase = p.prep_pct >= 100.0 ? "Flushing test file" : "Preparing test file";
    if (p.prep_pct >= 100.0 && fill_written_ < 0) fill_written_ = now_ms;
    const double until = fill_written_ >= 0 ? fill_written_ : now_ms;
    mbps = 0;
    if (fill_start_ >= 0 && until > fill_start_) {
      mbps = p.prep_pct / 100.0 * c_.size_mb * 1.048576 / ((until - fill_start_) / 1000.0);
    }
  }
  // The library's percent steps once per finished test; the time spent in
  // the test under way fills in its share, so the bar moves all along.
  double percent = p.percent;
  if (p.state == 2 && p.test_index >= 0 && p.tests_total > 0) {
    const int ordinal = count_tests(c_.mask & ((2u << p.test_index) - 1));
    if (p.tests_done < ordinal) {
      percent += 90.0 / p.tests_total *
                 std::clamp((now_ms - test_start_) / c_.duration_ms, 0.0, 1.0);
    }
  }
  const double overall = std::clamp((run_ + percent / 100.0) / c_.runs, 0.0, 1.0);
  const double elapsed = (now_ms - first_start_) / 1000.0;
  const double left = remaining_ms(p, now_ms) / 1000.0;

  char text[160];
  const std::string run =
      c_.runs > 1 ? "run " + std::to_string(run_ + 1) + "/" + std::to_string(c_.runs) + "  "
                  : "";
  snprintf(text, sizeof text, "%-19s", phase.c_str());
  std::string line = paint(run, "2") + paint(text, "1");
  snprintf(text, sizeof text, "  %9.1f MB/s  ", mbps);
  line += text;
  snprintf(text, sizeof text, " %3.0f%%  %s elapsed, ~%s left", overall * 100.0,
           clock_text(elapsed).c_str(), clock_text(left).c_str());
  const std::string tail = text;

  // Cut short of the terminal's edge so that the line never wraps, not even
  // when the terminal echoes ^C after it, and \r always redraws all of it.
  const int width = terminal_width(STDERR_FILENO) - 3;
  const int used = static_cast<int>(run.size() + std::max<size_t>(19, phase.size()) + 19 +
                                    tail.size());
  const int bar_w = std::clamp(width - used - 2, 0, 30);
  if (bar_w > 0) {
    const std::string b = bar(overall, 1.0, bar_w, c_.utf8);
    const size_t cells = c_.utf8 ? b.size() / 3 : b.size();  // 3 bytes per block
    line += std::string(c_.utf8 ? "\u2595" : "[") + paint(b, "36") +
            std::string(static_cast<size_t>(bar_w) - std::min<size_t>(cells, bar_w), ' ') +
            (c_.utf8 ? "\u258F" : "]");
  }
  line += tail;
  std::string shown;
  int cols = 0;
  bool esc = false;
  for (char ch : line) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (esc) {
      esc = c != 'm';
    } else if (c == 0x1b) {
      esc = true;
    } else if ((c & 0xC0) != 0x80) {
      if (cols >= width) break;
      ++cols;
    }
    shown += ch;
  }
  if (c_.colour) shown += "\x1b[0m";
  write_err("\r" + shown + "\x1b[K");
  drawn_ = true;
}

void ProgressView::clear() {
  if (drawn_) write_err("\r\x1b[K");
  drawn_ = false;
}

void ProgressView::note(const std::string& line) {
  clear();
  write_err(line + "\n");
}

}  // namespace kcli
