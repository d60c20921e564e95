// What the user sees while a run goes on, always on stderr: on a terminal
// one live line that is redrawn in place; elsewhere one plain line for each
// phase and test as it begins.
#ifndef KESTRUM_CLI_PROGRESS_H_
#define KESTRUM_CLI_PROGRESS_H_

#include <cstdint>
#include <string>
#include <utility>

#include "model/error.h"
#include "model/plan.h"
#include "run/runner.h"

namespace kcli {

// "1:05" for 65 seconds.
std::string clock_text(double seconds);

class ProgressView final : public ProgressSink {
 public:
  struct Config {
    bool enabled = true;  // false for --quiet
    bool live = false;    // stderr is a terminal: redraw one line
    bool colour = false;
    bool utf8 = true;
    RunPlan plan;  // what the runs do, for the lines and the time left
  };
  explicit ProgressView(const Config& config) : c_(config) {}

  void begin_run(int run, double now_ms) override;
  void update(const Progress& p, double now_ms) override;
  void end_run() override;
  // Erases the live line so that other output starts on a clean line.
  void clear() override;

 private:
  double remaining_ms(const Progress& p, double now_ms) const;
  // The phase's name and its rate in MB/s: the library's live rate in a
  // test, the share of the file written per second during the fill.
  std::pair<std::string, double> phase_and_rate(const Progress& p, double now_ms);
  // The share of all runs done, in 0..1.
  double overall(const Progress& p, double now_ms) const;
  std::string bar_segment(double overall, int width) const;
  void draw(const Progress& p, double now_ms);
  void plain(const Progress& p);

  Config c_;
  int run_ = 0;
  double first_start_ = -1;
  double fill_start_ = -1;
  double fill_written_ = -1;     // when the fill had written the whole file
  double fill_ms_ = -1;          // measured fill time of an earlier run
  double test_start_ = 0;
  int seen_index_ = -1;
  bool printed_fill_ = false;
  int printed_index_ = -1;
  bool drawn_ = false;
};

}  // namespace kcli

#endif  // KESTRUM_CLI_PROGRESS_H_
