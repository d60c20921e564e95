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
#include "run/estimate.h"
#include "run/runner.h"

namespace kcli {

class ProgressView final : public ProgressSink {
 public:
  struct Config {
    bool enabled = true;  // false for --quiet
    bool live = false;    // stderr is a terminal: redraw one line
    bool colour = false;
    bool utf8 = true;
    RunPlan plan;  // what the runs do, for the lines and the time left
  };
  explicit ProgressView(const Config& config) : c_(config), clock_(config.plan) {}

  void begin_run(int run, double now_ms) override;
  void update(const Progress& p, double now_ms) override;
  void end_run() override;
  // Erases the live line so that other output starts on a clean line.
  void clear() override;

 private:
  std::string bar_segment(double overall, int width) const;
  void draw(const Progress& p, double now_ms);
  void plain(const Progress& p);

  Config c_;
  RunClock clock_;  // the elapsed time, the share done, the time left
  int run_ = 0;
  bool printed_fill_ = false;
  int printed_index_ = -1;
  bool drawn_ = false;
};

}  // namespace kcli

#endif  // KESTRUM_CLI_PROGRESS_H_
