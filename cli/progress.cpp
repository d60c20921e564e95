// The progress view: the live line on a terminal, the plain lines
// elsewhere; the time left is the host core's estimate (run/estimate.h).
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

// Width of the phase name on the live line.
constexpr int kPhaseWidth = 19;

void write_err(const std::string& s) { write_fd(STDERR_FILENO, s); }

}  // namespace

void ProgressView::begin_run(int run, double now_ms) {
  run_ = run;
  clock_.begin_run(run, now_ms);
  printed_fill_ = false;
  printed_index_ = -1;
}

void ProgressView::end_run() { clear(); }

void ProgressView::update(const Progress& p, double now_ms) {
  clock_.update(p, now_ms);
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
    const std::string mib = std::to_string(c_.plan.size_mb) + " MiB";
    write_err(prefix + (c_.plan.fills() ? "preparing the " + mib + " test file\n"
                                        : "creating the test file (the pass writes its " +
                                              mib + ")\n"));
  }
  if (p.state < KESTRUM_STATE_RUNNING || p.test_index < 0) return;
  const int total = count_tests(c_.plan.mask & c_.plan.all_mask());
  for (int i = printed_index_ + 1; i < test_count(c_.plan) && i <= p.test_index; ++i) {
    if (!test_selected(c_.plan, i)) continue;
    printed_index_ = i;
    write_err(prefix + "test " + std::to_string(ordinal_of(c_.plan.mask, i)) + "/" +
              std::to_string(total) + ": " + test_label(c_.plan, i) + "\n");
  }
}

std::string ProgressView::bar_segment(double share, int width) const {
  const std::string b = bar(share, 1.0, width, c_.utf8);
  const size_t cells = c_.utf8 ? b.size() / 3 : b.size();  // 3 bytes per block
  return std::string(c_.utf8 ? "\u2595" : "[") + paint(b, sgr::kCyan, c_.colour) +
         std::string(static_cast<size_t>(width) - std::min<size_t>(cells, width), ' ') +
         (c_.utf8 ? "\u258F" : "]");
}

void ProgressView::draw(const Progress& p, double now_ms) {
  const auto [phase, mbps] = clock_.phase_and_rate(p, now_ms);
  const double share = clock_.overall(p, now_ms);
  const double elapsed = clock_.elapsed_ms(now_ms) / 1000.0;
  const double left = clock_.remaining_ms(p, now_ms) / 1000.0;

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
