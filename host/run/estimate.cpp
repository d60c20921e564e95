// The time-left estimate of a plan's runs, from the polls.
#include "run/estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kestrum.h"

namespace kcli {

namespace {

// Fill rate assumed before the first percent of the file is written.
constexpr double kGuessFillMBps = 500.0;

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

void RunClock::begin_run(int run, double now_ms) {
  run_ = run;
  if (first_start_ < 0) first_start_ = now_ms;
  fill_start_ = -1;
  fill_written_ = -1;
  seen_index_ = -1;
}

void RunClock::update(const Progress& p, double now_ms) {
  if (p.state == KESTRUM_STATE_PREPARING && fill_start_ < 0) fill_start_ = now_ms;
  if (p.state >= KESTRUM_STATE_RUNNING && fill_start_ >= 0 && fill_ms_ < 0) {
    fill_ms_ = now_ms - fill_start_;
  }
  if (p.test_index != seen_index_) {
    seen_index_ = p.test_index;
    test_start_ = now_ms;
  }
}

double RunClock::remaining_ms(const Progress& p, double now_ms) const {
  const double dur = plan_.duration_ms;
  const double per_run_tests = count_tests(plan_.mask) * dur;
  const double guess_fill =
      fill_ms_ >= 0 ? fill_ms_ : plan_.size_mb * 1.048576 / kGuessFillMBps * 1000;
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
    const int after = count_tests(plan_.mask) - ordinal_of(plan_.mask, p.test_index);
    left = std::max(0.0, dur - (now_ms - test_start_)) + after * dur;
  } else {
    left = per_run_tests;
  }
  return left + (plan_.runs - run_ - 1) * (guess_fill + per_run_tests);
}

std::pair<std::string, double> RunClock::phase_and_rate(const Progress& p, double now_ms) {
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
    mbps = p.prep_pct / 100.0 * plan_.size_mb * 1.048576 / ((until - fill_start_) / 1000.0);
  }
  return {written ? "Flushing test file" : "Preparing test file", mbps};
}

double RunClock::overall(const Progress& p, double now_ms) const {
  // The library's percent steps once per finished test; the time spent in
  // the test under way fills in its share, so the bar moves all along.
  double percent = p.percent;
  if (p.state == KESTRUM_STATE_RUNNING && p.test_index >= 0 && p.tests_total > 0 &&
      p.tests_done < ordinal_of(plan_.mask, p.test_index)) {
    percent += 90.0 / p.tests_total *
               std::clamp((now_ms - test_start_) / plan_.duration_ms, 0.0, 1.0);
  }
  return std::clamp((run_ + percent / 100.0) / plan_.runs, 0.0, 1.0);
}

}  // namespace kcli
