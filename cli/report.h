// The library's result report as data, the median and spread over several
// runs, and the four output formats.
#ifndef KESTRUM_CLI_REPORT_H_
#define KESTRUM_CLI_REPORT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kcli {

struct Figures {
  bool done = false;
  double mbps = 0;    // 10^6 bytes per second
  double iops = 0;    // transfers per second
  double lat_us = 0;  // mean microseconds per transfer
};

// One run's result report. `tests` is indexed like the mask bits: element
// 2k is row k's read test, 2k + 1 its write test.
struct RunReport {
  int state = 0;
  std::string version;
  int file_size_mb = 0;
  int duration_ms = 0;
  std::string dir;
  std::array<Figures, 8> tests;
  std::string error;  // only in state 5
  std::string raw;    // the library's text, unchanged
};

// Parses the text that kestrum_result returned; throws std::runtime_error
// when it is not a result or error report.
RunReport parse_result(const std::string& json);

struct Stat {
  int n = 0;  // number of runs that measured the test
  double median = 0, min = 0, max = 0;
};
struct TestStat {
  Stat mbps, iops, lat_us;
};

// Median (the mean of the middle two for an even count), minimum and
// maximum of `values`; all zero for none.
Stat summarize(std::vector<double> values);

// Per test, the figures of the runs that measured it.
std::array<TestStat, 8> aggregate(const std::vector<RunReport>& runs);

// What the text and markdown reports say above the table.
struct Context {
  std::string cli_version;
  std::string lib_version;
  std::string dir;
  std::string fs_type;
  std::string device;
  bool memory = false;
  int size_mb = 0;
  uint32_t duration_ms = 0;
  uint32_t mask = 0;
  int runs = 1;          // runs asked for
  std::string outcome;   // empty when every run completed
};

struct Style {
  bool color = false;
  bool utf8 = true;
  int width = 0;  // terminal columns; 0 when the report goes to a file or pipe
};

// A bar of `width` cells whose filled length is value / max of it, drawn
// with eighth blocks (UTF-8) or '#' (ASCII, whole cells). A positive value
// always shows at least the smallest mark; zero or a zero max shows none.
std::string bar(double value, double max, int width, bool utf8);

// `text` made safe to show on a terminal: control characters (a directory
// name may hold escape sequences or newlines) become \xNN.
std::string printable(std::string_view text);

// A figure for people: three significant digits at least, no exponent.
std::string human_number(double v);

// A duration in milliseconds as seconds: "5" or "1.5".
std::string seconds_text(uint32_t ms);

std::string render_text(const Context& ctx, const std::array<TestStat, 8>& stats,
                        const Style& style);
std::string render_markdown(const Context& ctx, const std::array<TestStat, 8>& stats);
std::string render_csv(const std::array<TestStat, 8>& stats);
// The library's reports unchanged: one object for one run, else an array.
std::string render_json(const std::vector<RunReport>& runs);

}  // namespace kcli

#endif  // KESTRUM_CLI_REPORT_H_
