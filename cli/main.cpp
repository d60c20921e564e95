// kestrum: benchmarks the storage behind a directory with libkestrum. The
// steps of one invocation: parse the command line, pre-check the directory
// and the report's destination, print the banner, run the sessions, write
// the report. `kestrum merge`, `kestrum compare` and `kestrum report` read
// result documents instead (subcommands.h); --print-fio prints fio jobs and
// runs nothing.
//
// Exit codes: exit_codes.h, and 128 + N when a signal N stopped the run
// (run/runner.h, signal_exit_code).
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "model/buffers.h"
#include "run/device_counters.h"
#include "run/engine_probe.h"
#include "run/fill_room.h"
#include "exit_codes.h"
#include "fill_consent.h"
#include "model/error.h"
#include "formats/fio_jobs.h"
#include "formats/html_report.h"
#include "kestrum.h"
#include "formats/openmetrics.h"
#include "formats/render.h"
#include "options.h"
#include "run/output.h"
#include "model/plan.h"
#include "progress.h"
#include "formats/report.h"
#include "model/result_document.h"
#include "run/run_loop.h"
#include "run/runner.h"
#include "run/clock.h"
#include "run/runs_document.h"
#include "run/storage.h"
#include "run/sysfs.h"
#include "subcommands.h"
#include "terminal.h"

#ifndef KESTRUM_CLI_VERSION
#error "KESTRUM_CLI_VERSION must be defined by the build"
#endif

namespace {

using namespace kcli;

std::string version_text() {
  return std::string("kestrum ") + KESTRUM_CLI_VERSION + " (library " + kestrum_version() + ")";
}

std::string help_footer() {
  std::string s =
      "\nLimits: --size 64 MiB up to the room the file system has, --time 1 to 60 s\n"
      "per test, --runs 1 to 100, --mask 1 to 255. Sizes are in MiB unless a unit\n"
      "follows: M or MiB = 2^20 bytes, G or GiB = 2^30, MB = 10^6, GB = 10^9, in\n"
      "any case (512M, 4GiB, 4GB, 1.5G), rounded to whole MiB. Times are in\n"
      "seconds (10, 1.5, 10s) or in ms (1500ms). Numbers are decimal, or hex with\n"
      "0x (a leading zero is not octal).\n"
      "DIR needs room for the test file, which is created there as " KESTRUM_TEST_FILE_NAME "\n"
      "and deleted at the end, also when the run is interrupted.\n"
      "\nTests, in run order (--tests takes a comma-separated list of these names,\n"
      "a pair name without -read/-write for both, or read, write, all):\n";
  for (const PlanTest& t : kPlan) {
    char line[128];
    snprintf(line, sizeof line, "  %-18s mask 0x%02x  %s, %d %s\n", t.key, t.bit,
             t.random ? "random 4 KiB blocks" : "sequential 1 MiB blocks", t.threads,
             t.threads == 1 ? "thread" : "threads");
    s += line;
  }
  s += "\nProfiles (--profile NAME; --tests and --mask then choose among its tests,\n"
       "--test ROW replaces them, as in seq128k-q32t1-read or rnd4k-q1t1-mix70):\n";
  for (const Profile& p : kProfiles) {
    char line[160];
    snprintf(line, sizeof line, "  %-11s %s\n", p.name, p.summary);
    s += line;
  }
  s += "Test data (--data): unique (the default: no two 4 KiB blocks alike, so no\n"
       "device can deduplicate or compress them), seed (the library's repeating\n"
       "pattern) or zeros. --pause 0 to 600 s waits between tests.\n";
  s +=
      "\nFigures: MB/s = 10^6 bytes/s; IOPS = transfers/s; Lat and p99 = mean and 99th\n"
      "percentile of the time per transfer (µs, or ms where marked); Qn = n worker\n"
      "threads, each with one transfer in flight. Under the table, each test's MB/s\n"
      "over time (a sparkline of its 250 ms intervals) and its steady-state verdict:\n"
      "steady when, over the last five 1-second windows, their range is within 20% of\n"
      "their mean and the best-fit line's rise within 10%. After a test's MB/s, '~'\n"
      "marks a test that ran buffered (without direct I/O): its figures include the\n"
      "page cache; '*' one that the device's counters show was served from a cache.\n"
      "\nExamples:\n"
      "  kestrum                                  every test, in the current directory\n"
      "  kestrum -s 4G -t 10s /mnt/data           4 GiB file, 10 s per test\n"
      "  kestrum -t 5 --latency /var/tmp          also latency percentiles\n"
      "  kestrum --tests seq1m-q8t1,rnd4k-q1t1-read /var/tmp\n"
      "  kestrum -n 3 --format markdown /var/tmp  median and min-max of three runs\n"
      "  kestrum --format json -o result.json .   the result document (host, device,\n"
      "                                           every run, a summary per test)\n"
      "  kestrum --format report .                the library's own result report\n"
      "  kestrum --format openmetrics .           for a textfile collector or a\n"
      "                                           Pushgateway\n"
      "  kestrum --format html -o result.html .   a page to share, with charts\n"
      "  kestrum --print-fio /var/tmp             the closest fio commands, runs none\n"
      "\nResult documents of many hosts or runs (kestrum merge --help, compare --help,\n"
      "report --help):\n"
      "  kestrum merge host1.json host2.json ...  a row per host and a fleet summary\n"
      "  kestrum compare base.json new.json       per test NEW/BASE and a verdict\n"
      "  kestrum report result.json -o r.html     the page of a saved document\n"
      "  kestrum --export-json r.json .           the text, and the document beside it\n"
      "  kestrum report --format text r.json      what that run printed, again\n"
      "\nExit codes: 0 done, 1 run failed, 2 usage or pre-check error, 3 kestrum\n"
      "compare --fail-slower found a test slower than it allows, 130 SIGINT or\n"
      "SIGHUP, 143 SIGTERM, 128+N for another stopping signal N (QUIT, USR1, ALRM,\n"
      "XCPU, ...: cancelled; the test file is removed).\n";
  return s;
}

// Under -h's list of options: where the rest is.
constexpr const char kShortFooter[] =
    "\nkestrum --help adds the limits, the tests, what the figures mean, examples\n"
    "and the exit codes.\n";

// Every usage error gets the one hint, here and nowhere else.
int usage_error(const Error& e) {
  fprintf(stderr, "kestrum: %s (see kestrum --help)\n", printable(e.text).c_str());
  return kExitUsage;
}

int precheck_error(const Error& e) {
  fprintf(stderr, "kestrum: %s\n", printable(e.text).c_str());
  return kExitUsage;
}

// What the command line asks for: settings to run, or an exit code when it
// was --help or --version (already answered).
struct Command {
  std::optional<int> exit_now;
  Settings settings;
};

Result<Command> parse_command_line(int argc, char** argv) {
  Options opts;
  CLI::App app{"kestrum: measures sequential and random read/write performance of the\n"
               "storage behind DIR (default: the current directory)."};
  app.name("kestrum");
  app.set_version_flag("-V,--version", version_text, "Print the CLI and library versions");
  // -h is the summary, --help all of it.
  app.set_help_flag("-h", "Print the options");
  app.set_help_all_flag("--help", "Print the options, limits, tests and examples");
  app.add_option("DIR", opts.dir, "Directory to benchmark (default: .)")->type_name("");
  app.add_option("-s,--size", opts.size,
                 "Test file size: MiB, or 512M, 4GiB, 4GB, 1.5G\n"
                 "(default 1024)")
      ->type_name("SIZE");
  app.add_option("-t,--time", opts.time, "Time per test: 10, 10s, 1500ms (default 5 s)")
      ->type_name("TIME");
  app.add_option("--tests", opts.tests, "Tests to run, comma-separated (default all)")
      ->type_name("LIST");
  app.add_option("--profile", opts.profile, "Tests to choose from (--help lists them)")
      ->type_name("NAME");
  // One row per --test, so that the directory after it stays the
  // directory: "--test rnd4k-q1t1-read /mnt" is one test on /mnt.
  app.add_option("--test", opts.test_rows,
                 "A test of your own, repeatable: rnd4k-q1t1-mix70")
      ->type_name("ROW")
      ->allow_extra_args(false);
  app.add_option("--pause", opts.pause, "Wait between tests: 5s (0 to 600 s, default 0)")
      ->type_name("TIME");
  app.add_option("--data", opts.data, "Test data: unique (default), seed or zeros")
      ->type_name("KIND");
  app.add_option("--engine", opts.engine,
                 "io_uring (default where allowed) or threads")
      ->type_name("ENGINE");
  app.add_option("--mask", opts.mask, "The tests as a bit mask, e.g. 0x55 for the reads")
      ->type_name("N");
  app.add_option("-n,--runs", opts.runs, "Runs back to back: median, min-max (default 1)")
      ->type_name("N");
  app.add_option("--format", opts.format,
                 "text (default), json, csv, markdown, report,\n"
                 "openmetrics, html")
      ->type_name("FORMAT");
  app.add_option("--start-at", opts.start_at, "First test at TIME: 2027-01-05T10:00:00Z or +90s")
      ->type_name("TIME");
  app.add_option("--slot", opts.slot, "With --start-at, test k at TIME + k x DURATION")
      ->type_name("DURATION");
  app.add_option("--label", opts.label,
                 "Host name in the result document (default: host)")
      ->type_name("NAME");
  app.add_option("-o,--output", opts.output, "Write the report to FILE, not stdout (- is stdout)")
      ->type_name("FILE");
  app.add_option("--export-json", opts.export_json,
                 "Also write the result document to FILE (kestrum\n"
                 "report renders it again in any format)")
      ->type_name("FILE");
  app.add_option("--export-html", opts.export_html, "Also write the page (--format html) to FILE")
      ->type_name("FILE");
  app.add_option("--export-markdown", opts.export_markdown,
                 "Also write the markdown report to FILE")
      ->type_name("FILE");
  app.add_flag("--latency", opts.latency, "Also a table of latency percentiles per test");
  // A flag, so that it never takes DIR as its value; =jobfile picks the form.
  app.add_flag("--print-fio", opts.print_fio,
               "Print the closest fio commands (=jobfile: a job\n"
               "file); runs nothing");
  app.add_flag("-q,--quiet", opts.quiet, "No banner and no progress on stderr");
  app.add_flag("--no-color", opts.no_color, "No colours (also when NO_COLOR is set)");
  app.add_flag("--dry-run", opts.dry_run,
               "Check the settings and DIR, print them as\n"
               "key=value lines and exit; runs nothing");
  app.add_flag("-y,--yes", opts.yes,
               "Let a sustained write take over 90% of the free\n"
               "space without asking");
  app.footer([&app] {
    const CLI::Option* all = app.get_help_all_ptr();
    return all != nullptr && all->count() > 0 ? help_footer() : std::string(kShortFooter);
  });
  // Words the parser would not find are collected, so that the error can
  // say what they are in the CLI's own terms.
  app.allow_extras();
  Command cmd;
  Result<std::optional<int>> parsed = parse_line(app, argc, argv);
  if (!parsed) return parsed.error();
  if (*parsed) {
    cmd.exit_now = **parsed;  // -h, --help, --version
    return cmd;
  }
  std::vector<std::string> extra = app.remaining();
  // "--" ends the options: a word after it is the directory, even one that
  // starts with '-'.
  if (!extra.empty() && extra.front() == "--") {
    extra.erase(extra.begin());
    if (!extra.empty() && app.count("DIR") == 0) {
      opts.dir = extra.front();
      opts.dir_given = true;
      extra.erase(extra.begin());
    }
  }
  opts.dir_given = opts.dir_given || app.count("DIR") > 0;
  opts.size_given = app.count("--size") > 0;
  if (!extra.empty()) {
    const std::string& x = extra.front();
    if (x.size() > 1 && x[0] == '-') return Error{"unknown option '" + x + "'"};
    return Error{"one directory only: '" + x + "' is a second one"};
  }

  // An empty value (often an unset shell variable) is an error, never the
  // default: "--mask ''" must not start a full eight-test run.
  const std::pair<const char*, const std::string*> valued[] = {
      {"--tests", &opts.tests}, {"--mask", &opts.mask}, {"--output", &opts.output},
      {"--profile", &opts.profile}, {"--pause", &opts.pause}, {"--data", &opts.data},
      {"--start-at", &opts.start_at}, {"--slot", &opts.slot},
      {"--label", &opts.label}, {"--export-json", &opts.export_json},
      {"--export-html", &opts.export_html}, {"--export-markdown", &opts.export_markdown}};
  for (const auto& [name, value] : valued) {
    if (app.count(name) > 0 && value->empty()) return Error{std::string(name) + " needs a value"};
  }
  // Each export goes beside the report, never into the same stream or file.
  const std::pair<const char*, const std::string*> files[] = {
      {"--output", &opts.output}, {"--export-json", &opts.export_json},
      {"--export-html", &opts.export_html}, {"--export-markdown", &opts.export_markdown}};
  for (size_t i = 1; i < std::size(files); ++i) {
    const auto& [name, file] = files[i];
    if (*file == "-") return Error{std::string(name) + " needs a file, not stdout"};
    for (size_t j = 0; j < i && !file->empty(); ++j) {
      if (*files[j].second == *file) {
        return Error{std::string(name) + " and " + files[j].first + " name the same file"};
      }
    }
  }
  if (opts.print_fio == "true") opts.print_fio = "commands";  // the bare flag
  Result<Settings> settings = check_options(opts);
  if (!settings) return settings.error();
  cmd.settings = std::move(*settings);
  return cmd;
}

// The banner's line of a schedule: when the first test starts, how long
// from now the run waits for it (after the fill), and the slot.
std::string schedule_line(const RunPlan& plan) {
  const double wait_s = static_cast<double>(plan.start_at_ns - realtime_ns()) / 1e9;
  std::string s = "first test at " + rfc3339_ns(plan.start_at_ns);
  s += wait_s >= 0 ? " (in " + fixed(wait_s, 1) + " s)" : " (" + fixed(-wait_s, 1) + " s ago)";
  return s + ", test k at k x " + fixed(static_cast<double>(plan.slot_ns) / 1e9, 2) +
         " s after it";
}

// The directory of this host under the shared DIR of a schedule, named
// after its label or host name: hosts that share DIR never meet in it.
std::string host_subdir(const Settings& s) {
  std::string name = s.label;
  if (name.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) name = host;
  }
  std::string dir = s.dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + host_dir_name(name);
}

// The banner's line of the test data, and of the pause when there is one.
std::string data_line(const RunPlan& plan) {
  std::string s = data_name(plan.data);
  if (plan.pause_ms > 0) s += ", " + seconds_text(plan.pause_ms) + " s pause between tests";
  return s;
}

// Everything the banner names is shown to a person, so every name from the
// file system is made printable.
void print_banner(const Settings& settings, const Storage& storage) {
  const std::string dir = printable(storage.path);
  const std::string fs_type = printable(storage.fs_type);
  // On a terminal each line fits its width, however long the names are.
  const int width = is_terminal(STDERR_FILENO) ? terminal_width(STDERR_FILENO) : 0;
  if (!settings.quiet) {
    std::string banner = version_text() + "\n" + fit_field("  directory    ", dir, width);
    if (!storage.fs_type.empty()) {
      std::string fs = fs_type;
      if (!storage.mount_point.empty()) fs += ", mounted on " + printable(storage.mount_point);
      if (!storage.source.empty()) fs += " from " + printable(storage.source);
      banner += fit_field("  file system  ", fs, width);
    }
    if (!storage.device.empty()) banner += fit_field("  device       ", printable(storage.device), width);
    banner += fit_field("  test file    ", settings_text(settings.plan, SettingsForm::banner), width);
    banner += fit_field("  tests        ", describe_tests(settings.plan), width);
    banner += fit_field("  test data    ", data_line(settings.plan), width);
    banner += fit_field("  engine       ", engine_line(settings.plan, io_uring_refusal()), width);
    if (settings.plan.start_at_ns > 0) {
      banner += fit_field("  schedule     ", schedule_line(settings.plan), width);
    }
    fputs(banner.c_str(), stderr);
  }
  if (storage.memory) fputs(fit_field("kestrum: warning: ", memory_warning(storage), width).c_str(), stderr);
  fflush(stderr);
}

ProgressView make_view(const Settings& settings, bool err_tty, bool utf8) {
  ProgressView::Config pc;
  pc.enabled = !settings.quiet;
  pc.live = err_tty;
  pc.colour = colour_allowed(STDERR_FILENO, settings.no_color);
  pc.utf8 = utf8;
  pc.plan = settings.plan;
  return ProgressView(pc);
}

// The exit code of the runs: a failed run or a test file left behind is a
// failure; a stopping signal gives its own code.
int runs_exit_code(const Runs& runs) {
  int code = runs.failed ? kExitFailed : kExitDone;
  if (pending_signal() != 0) code = signal_exit_code(pending_signal());
  return runs.file_left ? kExitFailed : code;
}

// Runs the plan with the signals as its stop and prints each event on
// stderr as it comes.
Runs run_all(const Settings& settings, const Storage& storage, int dir_fd, ProgressView* view) {
  SignalStop stop;
  RunLoop loop(settings.plan, storage, dir_fd, view, &stop);
  run_to_end(&loop, [](const RunEvent& e) { fprintf(stderr, "kestrum: %s\n", e.text.c_str()); });
  return loop.runs();
}

// The result document of the runs, built once in memory: every format and
// --export-json are made from it.
Result<ResultDocument> make_document(const Settings& settings, const Storage& storage,
                                     const Runs& runs, std::time_t started,
                                     std::time_t finished) {
  DocumentMeta meta;
  meta.host_version = KESTRUM_CLI_VERSION;
  meta.label = settings.label;
  meta.latency = settings.latency;
  meta.started = started;
  meta.finished = finished;
  return runs_document(settings.plan, storage, runs, meta);
}

DocFormat doc_format(Format f) {
  switch (f) {
    case Format::json: return DocFormat::json;
    case Format::csv: return DocFormat::csv;
    case Format::markdown: return DocFormat::markdown;
    case Format::openmetrics: return DocFormat::openmetrics;
    case Format::html: return DocFormat::html;
    case Format::text:
    case Format::report: break;
  }
  return DocFormat::text;
}

// The report of the runs: the library's own reports as they were, or a
// format of the document `doc` (null when it could not be built). Only
// the stream and its style are chosen here; the words are the document's.
std::string render(const Settings& settings, const Runs& runs, const ResultDocument* doc,
                   FILE* out, bool utf8) {
  if (settings.format != Format::text && settings.format != Format::markdown) {
    // These formats have no place for words: the warnings go to stderr.
    const Context* ctx = doc != nullptr ? &doc->replay.ctx : nullptr;
    for (const std::string& w : ctx != nullptr ? ctx->warnings : runs.findings.warnings) {
      fprintf(stderr, "kestrum: warning: %s\n", w.c_str());
    }
    if (!settings.quiet) {
      for (const std::string& n : ctx != nullptr ? ctx->notes : runs.findings.notes) {
        fprintf(stderr, "kestrum: note: %s\n", n.c_str());
      }
    }
  }
  if (settings.format == Format::report) {
    std::string text;
    for (const RunReport& r : runs.reports) text += r.raw + "\n";
    return text;
  }
  if (doc == nullptr) return "";
  const DocFormat f = doc_format(settings.format);
  // The formats made of the document itself need a run that reported; a
  // run that could not start has no table. The document does not yet say
  // that a later run could not start: openmetrics then gives nothing.
  const bool whole = f == DocFormat::json || f == DocFormat::html || f == DocFormat::openmetrics;
  if (runs.reports.empty() && (whole || runs.failed)) return "";
  if (f == DocFormat::openmetrics && runs.failed) return "";
  Style style;
  style.color = out == stdout && colour_allowed(STDOUT_FILENO, settings.no_color);
  style.utf8 = utf8;
  const bool to_terminal = out == stdout && is_terminal(STDOUT_FILENO);
  style.width = to_terminal ? terminal_width(STDOUT_FILENO) : 0;
  // The banner just above, on the same terminal, named all of this.
  style.header = !(to_terminal && !settings.quiet && is_terminal(STDERR_FILENO));
  Result<std::string> text = render_document(f, *doc, style);
  if (!text) fprintf(stderr, "kestrum: %s\n", text.error().text.c_str());
  return text ? *text : "";
}

// Writes the report; a file given with -o replaces the previous one only
// when every run was done and the whole report was written.
int write_report(const std::string& text, Output* out, int exit_code) {
  const bool keep = exit_code == kExitDone;
  if (Result<> r = write_output(out, text, keep, "the report"); !r) {
    fprintf(stderr, "kestrum: %s\n", printable(r.error().text).c_str());
    return exit_code == kExitDone ? kExitFailed : exit_code;
  }
  if (!keep && output_deferred(*out)) {
    fprintf(stderr, "kestrum: %s is left as it was: the run did not complete\n",
            printable(out->path).c_str());
  }
  return exit_code;
}

// An --export-json, --export-html or --export-markdown file: the document
// in one more format, beside the report.
struct Export {
  DocFormat format;
  Output out;
};

// What an export holds: the document in its format, as --format with -o
// would write it; empty when the runs gave no report.
std::string export_text(DocFormat f, const Runs& runs, const ResultDocument* doc, bool utf8) {
  if (doc == nullptr || runs.reports.empty()) return "";
  Style style;
  style.utf8 = utf8;
  Result<std::string> text = render_document(f, *doc, style);
  if (!text) fprintf(stderr, "kestrum: %s\n", text.error().text.c_str());
  return text ? *text : "";
}

// An export is kept whenever the runs gave one, also for a failed or
// cancelled run, since it records how the run ended; with nothing to
// write the file is left as it was.
int write_export(const std::string& text, Export* e, int exit_code) {
  const char* what = e->format == DocFormat::json   ? "the result document"
                     : e->format == DocFormat::html ? "the page"
                                                    : "the markdown report";
  if (Result<> r = write_output(&e->out, text, !text.empty(), what); !r) {
    fprintf(stderr, "kestrum: %s\n", printable(r.error().text).c_str());
    return exit_code == kExitDone ? kExitFailed : exit_code;
  }
  return exit_code;
}

// --print-fio: the fio jobs for the settings, on the directory as the
// run's pre-check resolves it (as given, made absolute, when it does not
// exist yet); nothing is created, locked or run.
int print_fio(const Settings& settings) {
  const Result<Storage> found = resolve_dir(settings.dir);
  std::error_code ec;
  std::string dir = found ? found->path : std::filesystem::absolute(settings.dir, ec).string();
  if (dir.empty()) dir = settings.dir;
  FioSettings fio;
  fio.dir = dir;
  fio.plan = settings.plan;
  fio.host = read_io_host(dir);
  Result<Output> out = open_output(settings.output, dir);
  if (!out) return precheck_error(out.error());
  return write_report(fio_jobs(fio, *settings.print_fio), &*out, kExitDone);
}

const char* format_name(Format f) {
  switch (f) {
    case Format::text: return "text";
    case Format::json: return "json";
    case Format::csv: return "csv";
    case Format::markdown: return "markdown";
    case Format::report: return "report";
    case Format::openmetrics: return "openmetrics";
    case Format::html: return "html";
  }
  return "";
}

// --dry-run: the checked settings as "key=value" lines on stdout, then the
// directory's pre-check and the directory as it resolves; nothing is
// created or run. Exits 0 when both pass, 2 (the reason on stderr) when
// the directory fails. The first line, dir_given=yes or no, is printed
// before the directory is checked, so that a wrapper that supplies a
// default directory of its own (scripts/run.sh) can always read it.
int dry_run(const Settings& s) {
  std::string tests;
  for (int i = 0; i < test_count(s.plan); ++i) {
    if (test_selected(s.plan, i)) tests += (tests.empty() ? "" : ",") + test_key(s.plan, i);
  }
  std::string text = std::string("dir_given=") + (s.dir_given ? "yes" : "no") + "\n";
  text += "size_mb=" + std::to_string(s.plan.size_mb) + "\n";
  text += "time_ms=" + std::to_string(s.plan.duration_ms) + "\n";
  text += "tests=" + tests + "\n";
  text += "runs=" + std::to_string(s.plan.runs) + "\n";
  text += "profile=" + s.plan.profile + "\n";
  text += std::string("data=") + data_name(s.plan.data) + "\n";
  text += "pause_ms=" + std::to_string(s.plan.pause_ms) + "\n";
  text += std::string("format=") + format_name(s.format) + "\n";
  text += "output=" + printable(s.output.empty() ? "-" : s.output) + "\n";
  text += "label=" + printable(s.label) + "\n";
  Output out;  // stdout
  if (!write_output(&out, text, true, "the settings")) return kExitFailed;
  Result<Storage> storage = precheck_dir(s.dir, s.plan);
  if (!storage) return precheck_error(storage.error());
  const std::string fs = storage->fs_type.empty() ? "unknown" : storage->fs_type;
  const std::string where = "dir=" + printable(storage->path) + "\nfs=" + printable(fs) + "\n";
  return write_output(&out, where, true, "the settings") ? kExitDone : kExitFailed;
}

// A standard descriptor that the parent closed would be the next file
// opened (the report), so that the banner or the progress lines land in
// it: each closed one gets /dev/null first.
void fill_closed_std_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(kExitFailed);  // nowhere safe to write even this
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_std_descriptors();  // before anything opens a file
  setlocale(LC_CTYPE, "");
  if (argc >= 2 && is_subcommand(argv[1])) return run_subcommand(argc - 1, argv + 1, version_text());

  Result<Command> cmd = parse_command_line(argc, argv);
  if (!cmd) return usage_error(cmd.error());
  if (cmd->exit_now) return *cmd->exit_now;
  Settings settings = cmd->settings;
  if (settings.dry_run) return dry_run(settings);
  if (settings.print_fio) return print_fio(settings);

  // A schedule's host works in a directory of its own under DIR, made here
  // once DIR passed its checks and removed at the end (when made here).
  std::string made_dir;
  if (settings.plan.start_at_ns > 0) {
    if (Result<Storage> shared = precheck_dir(settings.dir, settings.plan); !shared) {
      return precheck_error(shared.error());
    }
    const std::string sub = host_subdir(settings);
    if (mkdir(sub.c_str(), 0755) == 0) {
      made_dir = sub;
    } else if (errno != EEXIST) {
      return precheck_error(Error{"cannot make this host's directory " + printable(sub) + ": " +
                                  strerror(errno), errno});
    }
    settings.dir = sub;
  }
  struct RemoveMade {
    const std::string& dir;
    ~RemoveMade() {
      if (!dir.empty()) (void)rmdir(dir.c_str());
    }
  } remove_made{made_dir};

  // A sustained write takes the free space less its margin without -s,
  // and asks before it takes most of it.
  if (std::any_of(settings.plan.rows.begin(), settings.plan.rows.end(),
                  [](const Row& r) { return r.pass; })) {
    const Result<uint64_t> room = fill_room(settings.dir);
    if (!room) return precheck_error(room.error());
    const Asking asking{settings.yes, is_terminal(STDIN_FILENO) && is_terminal(STDERR_FILENO)};
    const std::optional<uint64_t> given =
        settings.size_given ? std::optional<uint64_t>(settings.plan.size_mb) : std::nullopt;
    const Result<uint64_t> size = consent_to_fill(settings.dir, *room, given, asking);
    if (!size) return precheck_error(size.error());
    settings.plan.size_mb = static_cast<int32_t>(std::min<uint64_t>(*size, kPlanMaxSizeMb));
  }
  Result<Storage> storage = precheck_dir(settings.dir, settings.plan);
  if (!storage) return precheck_error(storage.error());
  // No lock of the CLI's own: the library's lock on the test file guards
  // the run, and a lock on the directory would let anyone who can read it
  // block every run there.
  Result<Output> out = open_output(settings.output, storage->path);
  if (!out) return precheck_error(out.error());
  std::vector<Export> exports;
  const std::pair<DocFormat, const std::string*> asked[] = {
      {DocFormat::json, &settings.export_json},
      {DocFormat::html, &settings.export_html},
      {DocFormat::markdown, &settings.export_markdown}};
  for (const auto& [format, file] : asked) {
    if (file->empty()) continue;
    Result<Output> e = open_output(*file, storage->path);
    if (!e) {
      // Nothing was written to any of them.
      (void)close_output(&*out, false);
      for (Export& x : exports) (void)close_output(&x.out, false);
      return precheck_error(e.error());
    }
    exports.push_back(Export{format, std::move(*e)});
  }

  const bool err_tty = is_terminal(STDERR_FILENO);
  const bool utf8 = utf8_locale();
  install_signal_handlers(err_tty);
  ProgressView view = make_view(settings, err_tty, utf8);
  print_banner(settings, *storage);

  const int dir_fd = open_dir_handle(storage->path);
  const std::time_t started = time(nullptr);
  const Runs runs = run_all(settings, *storage, dir_fd, &view);
  const std::time_t finished = time(nullptr);

  // On a terminal the table follows the banner; a blank line parts them.
  if (!settings.quiet && settings.format == Format::text && out->file == stdout &&
      is_terminal(STDOUT_FILENO) && !runs.reports.empty()) {
    fputs("\n", stderr);
  }
  // One document serves every format and --export-json.
  std::optional<ResultDocument> doc;
  if (Result<ResultDocument> d = make_document(settings, *storage, runs, started, finished); d) {
    doc = std::move(*d);
  } else {
    fprintf(stderr, "kestrum: %s\n", d.error().text.c_str());
  }
  int exit_code = write_report(render(settings, runs, doc ? &*doc : nullptr, out->file, utf8),
                               &*out, runs_exit_code(runs));
  for (Export& e : exports) {
    exit_code = write_export(export_text(e.format, runs, doc ? &*doc : nullptr, utf8), &e,
                             exit_code);
  }
  if (dir_fd >= 0) close(dir_fd);
  return exit_code;
}
