// The progress view: the live line on a
// terminal, the plain lines elsewhere, and the time-left estimate.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/plan.h"
#include "terminal.h"

namespace kcli {

namespace {

// Fill rate assumed before the first percent of the file is written.
constexpr double kGuessFillMBps = 500.0;
// Width of the phase name on the live line.
constexpr int kPhaseWidth = 19;

void write_err(const std::string& s) { write_fd(STDERR_FILENO, s); }

}  // namespace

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
  if (first_start_ < 0) first_start_ = now_ms;
  fill_start_ = -1;
  fill_written_ = -1;
  seen_index_ = -1;
  printed_fill_ = false;
  printed_index_ = -1;
}

void ProgressView::end_run() { clear(); }

double ProgressView::remaining_ms(const Progress& p, double now_ms) const {
  const double dur = c_.plan.duration_ms;
  const double per_run_tests = count_tests(c_.plan.mask) * dur;
  const double guess_fill =
      fill_ms_ >= 0 ? fill_ms_ : c_.plan.size_mb * 1.048576 / kGuessFillMBps * 1000;
  double left = 0;
  if (p.state <= KESTRUM_STATE_PREPARING) {
    double fill_total = guess_fill;
    const double frac = p.prep_pct / 100.0;
    if (p.state == KESTRUM_STATE_PREPARING && fill_start_ >= 0 && frac >= 0.02) {
      fill_total = (now_ms - fill_start_) / frac;
    }
    const double fill_done = fill_start_ >= 0 ? now_ms - fill_start_ : 0;
    left = std::max(0.0, fill_total - fill_done) + per_run_tests;
  } else if (p.test_index >= 0) {
    const int after = count_tests(c_.plan.mask) - ordinal_of(c_.plan.mask, p.test_index);
    left = std::max(0.0, dur - (now_ms - test_start_)) + after * dur;
  } else {
    left = per_run_tests;
  }
  return left + (c_.plan.runs - run_ - 1) * (guess_fill + per_run_tests);
}

void ProgressView::update(const Progress& p, double now_ms) {
  if (p.state == KESTRUM_STATE_PREPARING && fill_start_ < 0) fill_start_ = now_ms;
  if (p.state >= KESTRUM_STATE_RUNNING && fill_start_ >= 0 && fill_ms_ < 0) {
    fill_ms_ = now_ms - fill_start_;
  }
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
      "kestrum: " + (c_.plan.runs > 1 ? "run " + std::to_string(run_ + 1) + "/" +
                                            std::to_string(c_.plan.runs) + ": "
                                      : std::string());
  // A phase shorter than one poll is still reported, so that every run
  // prints the same lines in the same order.
  if (p.state >= KESTRUM_STATE_PREPARING && !printed_fill_) {
    printed_fill_ = true;
    write_err(prefix + "preparing the " + std::to_string(c_.plan.size_mb) + " MiB test file\n");
  }
  if (p.state < KESTRUM_STATE_RUNNING || p.test_index < 0) return;
  const int total = count_tests(c_.plan.mask);
  for (int i = printed_index_ + 1; i < kTestCount && i <= p.test_index; ++i) {
    if ((c_.plan.mask & kPlan[i].bit) == 0) continue;
    printed_index_ = i;
    write_err(prefix + "test " + std::to_string(ordinal_of(c_.plan.mask, i)) + "/" +
              std::to_string(total) + ": " + kPlan[i].label + "\n");
  }
}

std::pair<std::string, double> ProgressView::phase_and_rate(const Progress& p, double now_ms) {
  if (p.state > KESTRUM_STATE_PREPARING) {
    return {p.current_test.empty() ? "Starting" : p.current_test, p.live_mbps};
  }
  // The library gives no rate for the fill; the share written tells it.
  // Once all is written the file is flushed, and the rate stands still.
  const bool written = p.prep_pct >= 100.0;
  if (written && fill_written_ < 0) fill_written_ = now_ms;
  const double until = fill_written_ >= 0 ? fill_written_ : now_ms;
  double mbps = 0;
  if (fill_start_ >= 0 && until > fill_start_) {
    mbps = p.prep_pct / 100.0 * c_.plan.size_mb * 1.048576 / ((until - fill_start_) / 1000.0);
  }
  return {written ? "Flushing test file" : "Preparing test file", mbps};
}

double ProgressView::overall(const Progress& p, double now_ms) const {
  // The library's percent steps once per finished test; the time spent in
  // the test under way fills in its share, so the bar moves all along.
  double percent = p.percent;
  if (p.state == KESTRUM_STATE_RUNNING && p.test_index >= 0 && p.tests_total > 0 &&
      p.tests_done < ordinal_of(c_.plan.mask, p.test_index)) {
    percent += 90.0 / p.tests_total *
               std::clamp((now_ms - test_start_) / c_.plan.duration_ms, 0.0, 1.0);
  }
  return std::clamp((run_ + percent / 100.0) / c_.plan.runs, 0.0, 1.0);
}

std::string ProgressView::bar_segment(double share, int width) const {
  const std::string b = bar(share, 1.0, width, c_.utf8);
  const size_t cells = c_.utf8 ? b.size() / 3 : b.size();  // 3 bytes per block
  return std::string(c_.utf8 ? "\u2595" : "[") + paint(b, sgr::kCyan, c_.colour) +
         std::string(static_cast<size_t>(width) - std::min<size_t>(cells, width), ' ') +
         (c_.utf8 ? "\u258F" : "]");
}

void ProgressView::draw(const Progress& p, double now_ms) {
  const auto [phase, mbps] = phase_and_rate(p, now_ms);
  const double share = overall(p, now_ms);
  const double elapsed = (now_ms - first_start_) / 1000.0;
  const double left = remaining_ms(p, now_ms) / 1000.0;

  char text[160];
  const std::string run =
      c_.plan.runs > 1
          ? "run " + std::to_string(run_ + 1) + "/" + std::to_string(c_.plan.runs) + "  "
          : "";
  snprintf(text, sizeof text, "%-*s", kPhaseWidth, phase.c_str());
  std::string line = paint(run, sgr::kDim, c_.colour) + paint(text, sgr::kBold, c_.colour);
  snprintf(text, sizeof text, "  %9.1f MB/s  ", mbps);
  line += text;
  snprintf(text, sizeof text, " %3.0f%%  %s elapsed, ~%s left", share * 100.0,
           clock_text(elapsed).c_str(), clock_text(left).c_str());
  const std::string tail = text;

  // Cut short of the terminal's edge so that the line never wraps, not even
  // when the terminal echoes ^C after it, and \r always redraws all of it.
  const int width = terminal_width(STDERR_FILENO) - 3;
  const int used = static_cast<int>(run.size() + std::max<size_t>(kPhaseWidth, phase.size()) +
                                    19 + tail.size());
  const int bar_w = std::clamp(width - used - 2, 0, 30);
  if (bar_w > 0) line += bar_segment(share, bar_w);
  line += tail;
  std::string shown = cut_to_columns(line, width);
  if (c_.colour) shown += "\x1b[0m";
  write_err("\r" + shown + "\x1b[K");
  drawn_ = true;
}

void ProgressView::clear() {
  if (drawn_) write_err("\r\x1b[K");
  drawn_ = false;
}

}  // namespace kcli
