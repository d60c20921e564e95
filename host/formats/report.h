// The text, markdown, CSV and JSON renderings of the runs, from the run
// outcomes' figures and their median and spread (model/run_report.h).
#ifndef KESTRUM_HOST_FORMATS_REPORT_H_
#define KESTRUM_HOST_FORMATS_REPORT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/plan.h"
#include "model/run_report.h"

namespace kcli {

// The mark after the MB/s of a test that a cache served.
inline constexpr const char* kCacheMark = "*";
// The mark after the MB/s of a test that ran buffered (without direct I/O).
inline constexpr const char* kBufferedMark = "~";

struct Style {
  bool color = false;
  bool utf8 = true;
  // Terminal columns; 0 when the report goes to a file or pipe, which gets
  // the layout of an 80-column terminal.
  int width = 0;
  // False when the banner above, on the same terminal, already said what
  // the header would (versions, directory, settings, memory warning).
  bool header = true;
};

// The tables' layouts. Pairs: a line per pair, read and write side by
// side, each with a bar; stacked: a line per test. Each needs the width
// that its figures take; the report takes the first that fits.
enum class Layout { kPairsWithBars, kStackedWithBars, kStacked };

// The layout render_text chooses for `stats` at `width` columns (0: 80).
Layout choose_layout(const Context& ctx, const Stats& stats, const Style& style);

std::string render_text(const Context& ctx, const Stats& stats, const Style& style);
// `text` as a markdown code span: fenced by one backtick more than the
// longest run of backticks in it, so a directory name cannot end the span.
std::string code_span(const std::string& text);

std::string render_markdown(const Context& ctx, const Stats& stats);
// One row per measured test; `io` is "direct" or "buffered" (empty when
// the library gave no detail report).
std::string render_csv(const Stats& stats, const RunPlan& plan = RunPlan{});
// The library's reports unchanged: one object for one run, else an array.
std::string render_json(const std::vector<RunReport>& runs);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_REPORT_H_
