// Settings of one `kestrum` invocation and the pure checks on them: the test
// names, the library's argument limits and the output formats. Nothing here
// touches the file system or the library's sessions.
#ifndef KESTRUM_CLI_OPTIONS_H_
#define KESTRUM_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.h"
#include "formats/fio_jobs.h"
#include "model/plan.h"

namespace kcli {

// json: the result document; report: the library's result report as it
// wrote it; openmetrics: the figures as metrics; html: the page made from
// the result document (html_report.h).
enum class Format { text, json, csv, markdown, report, openmetrics, html };

// Everything the command line says, before any check.
struct Options {
  std::string dir = ".";
  std::string size = "1024";      // as typed: parse_size reads it
  std::string time = "5";         // as typed: parse_duration reads it
  std::string tests;              // empty: not given
  std::string mask;               // empty: not given
  std::string profile = "default";
  std::vector<std::string> test_rows;  // --test, in order; empty: the profile's rows
  std::string pause = "0";        // as typed: parse_duration reads it
  std::string data = "unique";    // seed, unique or zeros
  std::string engine;             // io_uring or threads; empty: the default
  std::string start_at;           // --start-at as typed; empty: no schedule
  std::string slot;               // --slot as typed; empty: the default slot
  std::string runs = "1";
  std::string format = "text";
  std::string output;             // empty: stdout
  std::string export_json;        // empty: not given
  std::string export_html;        // empty: not given
  std::string export_markdown;    // empty: not given
  std::string label;              // empty: the host name
  bool latency = false;
  std::string print_fio;          // empty: not given; "commands" or "jobfile"
  bool quiet = false;
  bool no_color = false;
  bool dry_run = false;
  bool dir_given = false;         // the command line named DIR
  bool size_given = false;        // the command line gave -s
  bool yes = false;               // --yes: a sustained file may take most of the free space
};

// The checked settings that the runs use.
struct Settings {
  std::string dir;          // as given; the pre-check resolves it
  RunPlan plan;             // the size, time per test, tests and runs
  Format format = Format::text;
  std::string output;
  std::string export_json;  // also the result document, to this file; empty: none
  std::string export_html;      // also the page, to this file; empty: none
  std::string export_markdown;  // also the markdown report, to this file; empty: none
  std::string label;        // the host's name in the result document
  bool latency = false;
  std::optional<FioForm> print_fio;  // set: print the fio jobs, run nothing
  bool quiet = false;
  bool no_color = false;
  bool dry_run = false;     // print the checked settings and DIR, run nothing
  bool dir_given = false;   // false: DIR is the default, "."
  bool size_given = false;  // false: a sustained write takes the free space less its margin
  bool yes = false;         // a sustained file may take most of the free space unasked
};

// Maps a comma-separated list of test names to a mask. Names are matched
// without regard to case, and ' ' or '_' count as '-', so "SEQ1M Q8T1 Read"
// names the same test as "seq1m-q8t1-read". Accepted: the eight tests, the
// four pairs, "read", "write" and "all". Fails on an unknown name (quoted in
// the reason) or a list that names no test.
Result<uint32_t> parse_test_list(std::string_view list);

// The same over the rows of a plan: a row's key ("seq128k-q32t1-read") or
// label, a pattern's key (its read and its write row), "read" (the rows
// that read, mixes too), "write" (those that write, mixes too) or "all".
// Bit i is rows[i].
Result<uint32_t> parse_test_list(std::string_view list, const std::vector<Row>& rows);

// A whole number as the CLI takes it: decimal digits, or hex digits after
// 0x. Never octal ("0100" is 100), no sign, no blanks. A number too large
// for 64 bits gives UINT64_MAX, so that it is refused as out of range.
std::optional<uint64_t> parse_number(std::string_view text);

// A test-file size as typed: a number of MiB in parse_number's forms
// ("1024", "0x400"), or a decimal number, with an optional fraction, and
// a unit in any case: M or MiB (2^20 bytes), G or GiB (2^30 bytes), MB
// (10^6 bytes) or GB (10^9 bytes): "512M", "4GiB", "4GB", "1.5G". The
// library takes whole MiB, so the size is rounded to the nearest one.
// `unit` is "" for MiB without one, else "M", "G", "MB" or "GB", so that
// an error can give the limits in the unit the user chose.
struct SizeArg {
  uint64_t mib = 0;  // UINT64_MAX when too large for 64 bits
  const char* unit = "";
  bool rounded = false;  // not a whole number of MiB as typed
};
std::optional<SizeArg> parse_size(std::string_view text);

// A duration as typed: seconds as decimal digits with an optional
// fraction, with or without "s" ("10", "1.5", "10s"), or whole
// milliseconds with "ms" ("1500ms"). No sign, exponent or blank.
struct DurationArg {
  double ms = 0;
  bool in_ms = false;  // typed in milliseconds
};
std::optional<DurationArg> parse_duration(std::string_view text);

// Parses a raw mask with parse_number; nullopt unless 1 to 255.
std::optional<uint32_t> parse_mask(std::string_view text);

// The format's name in any case ("json", "JSON"; "md" for markdown).
std::optional<Format> parse_format(std::string_view text);

// Checks the options against the library's limits.
Result<Settings> check_options(const Options& in);

}  // namespace kcli

#endif  // KESTRUM_CLI_OPTIONS_H_
