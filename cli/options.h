// Settings of one `kestrum` invocation and the pure checks on them: the test
// names, the library's argument limits and the output formats. Nothing here
// touches the file system or the library's sessions.
#ifndef KESTRUM_CLI_OPTIONS_H_
#define KESTRUM_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "fio_jobs.h"

namespace kcli {

// json: the result document; report: the library's result report as it
// wrote it; openmetrics: the figures as metrics; html: the page made from
// the result document (html_report.h).
enum class Format { text, json, csv, markdown, report, openmetrics, html };

// Everything the command line says, before any check.
struct Options {
  std::string dir = ".";
  std::string size_mb = "1024";   // numbers as typed: parse_number reads them
  double time_s = 5;
  std::string tests;              // empty: not given
  std::string mask;               // empty: not given
  std::string runs = "1";
  std::string format = "text";
  std::string output;             // empty: stdout
  std::string label;              // empty: the host name
  std::string print_fio;          // empty: not given; "commands" or "jobfile"
  bool quiet = false;
  bool no_color = false;
};

// The checked settings that the runs use.
struct Settings {
  std::string dir;          // as given; the pre-check resolves it
  int32_t size_mb = 0;
  uint32_t duration_ms = 0;
  uint32_t mask = 0;
  int runs = 1;
  Format format = Format::text;
  std::string output;
  std::string label;        // the host's name in the result document
  std::optional<FioForm> print_fio;  // set: print the fio jobs, run nothing
  bool quiet = false;
  bool no_color = false;
};

// Maps a comma-separated list of test names to a mask. Names are matched
// without regard to case, and ' ' or '_' count as '-', so "SEQ1M Q8T1 Read"
// names the same test as "seq1m-q8t1-read". Accepted: the eight tests, the
// four pairs, "read", "write" and "all". Fails on an unknown name (quoted in
// the reason) or a list that names no test.
Result<uint32_t> parse_test_list(std::string_view list);

// A whole number as the CLI takes it: decimal digits, or hex digits after
// 0x. Never octal ("0100" is 100), no sign, no blanks. A number too large
// for 64 bits gives UINT64_MAX, so that it is refused as out of range.
std::optional<uint64_t> parse_number(std::string_view text);

// Parses a raw mask with parse_number; nullopt unless 1 to 255.
std::optional<uint32_t> parse_mask(std::string_view text);

std::optional<Format> parse_format(std::string_view text);

// Checks the options against the library's limits.
Result<Settings> check_options(const Options& in);

// Human-readable list of the selected tests: a pair whose read and write
// tests are both selected is named once, e.g. "SEQ1M Q8T1, RND4K Q1T1 Read".
std::string describe_tests(uint32_t mask);

}  // namespace kcli

#endif  // KESTRUM_CLI_OPTIONS_H_
