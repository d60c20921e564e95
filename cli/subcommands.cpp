// The command lines of merge, compare and report: parse, read every
// document first, then print. A document that cannot be read leaves
// compare's and report's stdout empty; merge reports the others and names
// the ones it refused, and exits 2 all the same.
#include "subcommands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "exit_codes.h"
#include "model/error.h"
#include "formats/fleet.h"
#include "formats/html_report.h"
#include "formats/render.h"
#include "run/output.h"
#include "model/result_document.h"
#include "terminal.h"

namespace kcli {

namespace {

// Prints one line on stderr and gives back kExitUsage, so a caller can refuse and leave with a
// single `return fail(...)`. Callers with several lines to print ignore the result and choose the
// exit code themselves. `usage` adds the pointer to --help; it is set for a wrong command line and
// left off when a document or a write failed, where the help would not explain anything.
int fail(const std::string& sub, const std::string& text, bool usage) {
  // The text can carry file names and words out of a document, so it goes through printable()
  // first. The strings built inside the call live until fprintf returns, which keeps their c_str()
  // pointers valid.
  fprintf(stderr, "kestrum %s: %s%s\n", sub.c_str(), printable(text).c_str(),
          usage ? (" (see kestrum " + sub + " --help)").c_str() : "");
  return kExitUsage;
}

// Parses the line; nullopt when it went on, else the exit code (--help, or
// a usage error already reported).
std::optional<int> parse(CLI::App& app, int argc, char** argv, const std::string& sub) {
  // Three outcomes come back: an error, which is reported here and becomes exit code 2; an exit
  // code; or an empty optional, which means go on. Callers test whether a code is present, not its
  // value: an exit code of 0 still ends the command.
  Result<std::optional<int>> parsed = parse_line(app, argc, argv);
  if (!parsed) return fail(sub, parsed.error().text, true);
  return *parsed;
}

// Stops at the first file that cannot be read and returns that error alone, dropping what was read
// before it. On success the documents are in the order of `files`, which compare relies on to tell
// BASE (index 0) from NEW (index 1).
Result<std::vector<Document>> read_all(const std::vector<std::string>& files) {
  std::vector<Document> docs;
  for (const std::string& f : files) {
    Result<Document> d = read_document(f);
    if (!d) return d.error();
    docs.push_back(std::move(*d));
  }
  return docs;
}

// merge and compare print on stdout.
Result<> write_out(const std::string& text) {
  Output out;
  return write_output(&out, text, true, "the report");
}

// JSON and CSV have no place for words: their warnings go to stderr.
void warn(const std::string& sub, const std::vector<std::string>& warnings, TableFormat f) {
  // Compare's html output arrives here as TableFormat::text and so returns at once, as it should:
  // the page carries its own warnings.
  if (f != TableFormat::json && f != TableFormat::csv) return;
  for (const std::string& w : warnings) {
    fprintf(stderr, "kestrum %s: warning: %s\n", sub.c_str(), printable(w).c_str());
  }
}

// Checks the whole command line before it reads a file, then collects the good documents and the
// refusals, and prints only once every file has been tried. Refusals do not stop the merge, but
// they decide the exit code at the end.
int merge_main(int argc, char** argv, const std::string& version) {
  CLI::App app{"kestrum merge: one report from the result documents of many hosts (or many\n"
               "runs of one host), as written by kestrum --format json."};
  app.name("kestrum merge");
  app.set_version_flag("-V,--version", version);
  // The options below are bound to these variables by reference, so they hold their defaults until
  // parse() has run.
  std::vector<std::string> files;
  std::string format = "text";
  // FILE is not marked as required; an empty list is caught after parsing, with a message of its
  // own.
  app.add_option("FILE", files, "Result documents")->type_name("");
  app.add_option("--format", format, "text, json, csv or markdown (default text)")
      ->type_name("FORMAT");
  bool count_memory = false;
  app.add_flag("--count-memory", count_memory,
               "Count hosts on a memory file system towards the\n"
               "fleet's median beside hosts on storage")
      ->disable_flag_override();
  app.footer(
      "\nFirst what each host measured (directory, file system, device, settings),\n"
      "then a row per host and test with the median over the host's runs, then a fleet\n"
      "summary per test: median, min and max over the hosts, and the hosts whose MB/s\n"
      "is more than 20% below the median. A host on a memory file system measured\n"
      "memory: beside hosts on storage it is left out of the median and named in a\n"
      "warning (--count-memory counts it). Hosts are flagged only where 3 or more\n"
      "count: the median of two is their mean. Latency percentiles come from adding the\n"
      "hosts' histograms bucket by bucket (documents from a library without the\n"
      "detail report have none). A host name that several documents carry gets the\n"
      "file name added. In CSV the fleet rows are named (fleet) and their runs\n"
      "column counts hosts.\n"
      "\nDocuments of any tests merge (profiles, --test): a test shows for the hosts\n"
      "that ran it, and its fleet figures are over them. A mix (Mix70) is counted by\n"
      "both sides together; its read and write side follow it.\n"
      "\nWarns when the documents' settings, tests, test data, engines or kestrum\n"
      "versions differ.\n"
      "\nA FILE of - is standard input. A document is read from a regular file of at\n"
      "most 64 MiB; one with figures no device gives, or settings no run can have, is\n"
      "refused.\n"
      "\nExit codes: 0 done; 2 usage error, or a file that is not a result document\n"
      "this kestrum reads (malformed, cut short, of a newer schema, a directory, not a\n"
      "regular file, too large, absurd figures): each such file is named on stderr, the\n"
      "others are merged all the same.\n");
  if (std::optional<int> code = parse(app, argc, argv, "merge")) return *code;
  const std::optional<TableFormat> f = parse_table_format(format);
  if (!f) return fail("merge", "format '" + format + "' is unknown (text, json, csv or markdown)", true);
  if (files.empty()) return fail("merge", "no FILE given: name one or more result documents", true);
  // One host's broken document must not hide the fleet's figures: each
  // refused one is named, the rest merged, and the exit code says so.
  std::vector<Document> docs;
  // Runs parallel to `docs`: the same index is the same file in both. A file is added to both or
  // to neither, and the renaming after the merge depends on that. With three files and the second
  // refused, both hold the first at index 0 and the third at index 1.
  std::vector<ScheduleDocument> schedules;
  std::vector<std::string> refused;
  for (const std::string& file : files) {
    // A malformed schedule refuses the document as any malformed field does.
    // Read once: standard input ("-") has its text only once.
    const Result<std::string> text = read_document_text(file);
    // A failed read is carried on as the document's error, so `*text` is touched only when there
    // is a text.
    Result<Document> d = text ? parse_document(*text, file) : Result<Document>(text.error());
    // The same chaining again: a document that failed hands its error on and no schedule is
    // parsed. `d->name` is read here, before `d` is moved from below.
    Result<ScheduleDocument> s =
        d ? schedule_document_of_text(*text, d->name, file) : Result<ScheduleDocument>(d.error());
    if (d && s) {
      docs.push_back(std::move(*d));
      schedules.push_back(std::move(*s));
    } else {
      // Picks the earliest failure, so a refused file gives one reason however many of the steps
      // it would have failed.
      refused.push_back(d ? s.error().text : d.error().text);
    }
  }
  // The return value is dropped on purpose: the loop has to name every refused file, and the exit
  // code is settled further down.
  for (const std::string& why : refused) fail("merge", why, false);
  // With every file refused there is nothing to merge, and stdout stays empty.
  if (docs.empty()) return kExitUsage;
  MergeReport m = merge_documents(docs, count_memory);
  // The merge can change a host's name to keep hosts apart, so its names are copied into the
  // schedules before they are merged; otherwise the two parts of the report could call one host by
  // different names.
  for (size_t i = 0; i < schedules.size(); ++i) schedules[i].host.name = m.names[i];
  // Takes `m.warnings` by pointer and may add to it, so it has to run before the warnings are
  // printed and the report is rendered.
  m.aggregate = schedule_merge(schedules, &m.warnings);
  warn("merge", m.warnings, *f);
  // A report that could not be written gives exit code 2 as well, even if every document was good.
  if (Result<> w = write_out(render_merge(docs, m, *f, utf8_locale())); !w) {
    return fail("merge", w.error().text, false);
  }
  // The report is already out at this point; a single refused file still turns the exit code into
  // 2, so a script notices that the figures lack a host.
  return refused.empty() ? kExitDone : kExitUsage;
}

// A percentage as a gate's option takes it: "10" or "10%".
std::string without_percent_sign(std::string value) {
  // Removes one sign at most: "10%" becomes "10", while "10%%" becomes "10%" and then fails as a
  // number. An empty value is left alone, since back() on an empty string is undefined.
  if (!value.empty() && value.back() == '%') value.pop_back();
  return value;
}

// The checks run in a fixed order: command line, reading, a shared test, --strict, and only then
// the report on stdout, followed by the gates. Whatever is refused before the report leaves stdout
// empty; a gate that fails comes after it, so the report is there to explain the exit code.
int compare_main(int argc, char** argv, const std::string& version) {
  CLI::App app{"kestrum compare: two result documents side by side, with a verdict per test."};
  app.name("kestrum compare");
  app.set_version_flag("-V,--version", version);
  std::string base, now;
  std::string format = "text";
  // A negative value means that the gate was not asked for. Zero is a real gate, so the tests
  // below use `>= 0` and not `> 0`.
  double fail_slower = -1, fail_p99 = -1;
  bool strict = false;
  app.add_option("BASE", base, "The result document to compare against")->type_name("");
  app.add_option("NEW", now, "The result document to judge")->type_name("");
  app.add_option("--format", format, "text, json, csv, markdown or html (default text)")
      ->type_name("FORMAT");
  // The transform works on the typed text before it is converted to a double, so "10%" and "10"
  // both store 10.
  app.add_option("--fail-slower", fail_slower,
                 "Exit 3 when a test is slower by more than PCT percent\n"
                 "(10 or 10%)")
      ->type_name("PCT")
      ->transform(without_percent_sign);
  app.add_option("--fail-p99-slower", fail_p99,
                 "Exit 3 when a test's p99 latency is higher by more\n"
                 "than PCT percent (10 or 10%)")
      ->type_name("PCT")
      ->transform(without_percent_sign);
  app.add_flag("--strict", strict,
               "Refuse (exit 2) when the targets differ, instead of\n"
               "warning")
      ->disable_flag_override();
  app.footer(
      "\nPer test the median MB/s of both, the ratio NEW/BASE and a verdict. With 3\n"
      "runs or more on each side the verdict comes from a test over the runs\n"
      "(Mann-Whitney U, two-sided, at 5%): \"faster\" or \"slower\" only when the runs\n"
      "of one side lie apart from the other's, otherwise \"within noise\". Three runs a\n"
      "side never suffice for it, four only when every run is apart: a trustworthy\n"
      "gate needs -n 5 on each side. With fewer runs the verdict is untested (and\n"
      "said so): \"within noise\" when both sides have several runs and their min-max\n"
      "ranges overlap, or, when a side has a single run, when the change is under 5%.\n"
      "\nThe p99 latency of each test comes from the documents' histograms, the runs'\n"
      "added (documents from a library without the detail report have none: such a\n"
      "test is named as not judged).\n"
      "\nTests are matched by what they run (SEQ128K Q32T1 Read, RND4K Q1T1 Mix70), in\n"
      "any profile; a test that one side did not run is \"only in BASE\" or \"only in\n"
      "NEW\".\n"
      "\nWarns when the targets differ: directory, file system, memory or not,\n"
      "device, settings (size, time, tests, runs); --strict refuses instead.\n"
      "\nA document that holds a failed run is said so on stderr (\"NEW is a failed\n"
      "run: ...\").\n"
      "\nExit codes: 0 done (also when slower, unless a gate says otherwise);\n"
      "3 with --fail-slower PCT when a test's verdict is \"slower\" and NEW/BASE is\n"
      "below 1 - PCT/100 (for CI: kestrum compare --fail-slower 10% base.json\n"
      "new.json, both of -n 5), or with --fail-p99-slower PCT when a test's NEW p99 is\n"
      "above BASE's times 1 + PCT/100; each such test is named on stderr;\n"
      "1 with --fail-slower when NEW or BASE is a failed run, whose tests cannot be\n"
      "judged (so with --fail-p99-slower); 2 usage error, a file that is not a\n"
      "result document this kestrum reads, documents that share no test, or with\n"
      "--strict targets that differ.\n");
  if (std::optional<int> code = parse(app, argc, argv, "compare")) return *code;
  // The page says its warnings itself, as the text does.
  const bool html = format == "html";
  // TableFormat has no value used for html here, so text takes its place to get past the check and
  // to keep warn() quiet; the `html` flag picks the renderer later.
  const std::optional<TableFormat> f = html ? TableFormat::text : parse_table_format(format);
  if (!f) {
    return fail("compare",
                "format '" + format + "' is unknown (text, json, csv, markdown or html)", true);
  }
  // Counts the arguments instead of looking for empty strings, so a missing NEW is told apart from
  // one given as "".
  if (app.count("BASE") == 0 || app.count("NEW") == 0) {
    return fail("compare", "needs two files, BASE and NEW", true);
  }
  // Asks count() first, because a typed -1 would otherwise look like the default and switch the
  // gate off silently. The range is written as a negated condition so that NaN, for which both
  // comparisons are false, is refused too.
  if (app.count("--fail-slower") > 0 && !(fail_slower >= 0 && fail_slower <= 100)) {
    return fail("compare", "--fail-slower takes a percentage from 0 to 100", true);
  }
  // No upper limit of 100 here: a latency can rise by more than 100 percent, for example from 2 ms
  // to 5 ms, which is 150. Infinity is refused, as no rise could ever exceed it.
  if (app.count("--fail-p99-slower") > 0 && !(fail_p99 >= 0 && std::isfinite(fail_p99))) {
    return fail("compare", "--fail-p99-slower takes a percentage of 0 or more", true);
  }
  // Read only after the range checks, so a value of 0 or more is a gate that was given and is
  // valid.
  const bool gated = fail_slower >= 0 || fail_p99 >= 0;
  Result<std::vector<Document>> docs = read_all({base, now});
  if (!docs) return fail("compare", docs.error().text, false);
  const CompareReport c = compare_documents((*docs)[0], (*docs)[1]);
  // A failed run measured nothing to judge: every test would read "only
  // in BASE" and pass a CI gate unless this says otherwise.
  const bool failed_run = !(*docs)[0].error.empty() || !(*docs)[1].error.empty();
  // Nothing compared must not read as nothing slower.
  if (!failed_run && !c.shares_a_test()) {
    // Skipped for a failed run, which is reported on its own below and may well have no test to
    // share.
    return fail("compare",
                "BASE and NEW share no test (" + describe_tests((*docs)[0].plan) + " in " +
                    (*docs)[0].file + "; " + describe_tests((*docs)[1].plan) + " in " +
                    (*docs)[1].file + "): nothing to compare",
                false);
  }
  // Names each difference on its own line before the closing one, so all of them are seen at once.
  // A failed run is not refused here: it goes on to the report and is named after it.
  if (!failed_run && strict && !c.differences.empty()) {
    for (const std::string& d : c.differences) fail("compare", d, false);
    fail("compare", "the targets differ: refused by --strict", false);
    return kExitUsage;
  }
  warn("compare", c.warnings, *f);
  const std::string report = html ? render_compare_html((*docs)[0], (*docs)[1], c)
                                  : render_compare((*docs)[0], (*docs)[1], c, *f, utf8_locale());
  if (Result<> w = write_out(report); !w) {
    return fail("compare", w.error().text, false);
  }
  // Both documents are looked at, so two failed runs give two lines. The pairs hold pointers,
  // which avoids copying the documents.
  for (const auto& [tag, d] : {std::pair{"BASE", &(*docs)[0]}, std::pair{"NEW", &(*docs)[1]}}) {
    if (d->error.empty()) continue;
    fprintf(stderr, "kestrum compare: %s is a failed run: %s (%s)\n", tag,
            printable(d->error).c_str(), printable(d->file).c_str());
  }
  // Comes before the gates so that a failed run cannot pass them with an empty list of slower
  // tests. Without a gate the code carries on, finds no failures and exits 0.
  if (gated && failed_run) return kExitFailed;
  std::vector<std::string> failures;
  if (fail_slower >= 0) failures = slower_tests(c, fail_slower);
  if (fail_p99 >= 0) {
    // These tests are only named on stderr; they do not join `failures`, so a missing p99 does not
    // change the exit code by itself.
    for (const std::string& t : p99_not_judged(c)) {
      fprintf(stderr, "kestrum compare: p99 not judged: %s\n", printable(t).c_str());
    }
    // Adds to what --fail-slower found, so a test that breaks both gates is reported once for
    // each.
    for (std::string& t : p99_slower_tests(c, fail_p99)) failures.push_back(std::move(t));
  }
  for (const std::string& t : failures) {
    fprintf(stderr, "kestrum compare: gate failed: %s\n", printable(t).c_str());
  }
  // `failures` can only fill when a gate was given, so a plain comparison ends with 0 however much
  // slower NEW is.
  return failures.empty() ? kExitDone : kExitSlower;
}

// What `kestrum --format X` printed for the run that wrote the document
// `text`, from the document alone, by the same call. `to_stdout`: it goes
// to stdout, whose terminal, if any, gives colour and width as the run's
// did. No banner comes first, so the text report always has its header.
Result<std::string> replay(DocFormat f, std::string text, const std::string& file, bool to_stdout,
                           bool no_color) {
  // Parses from `text` without giving it up, because both ways on from here still need the raw
  // text.
  Result<nlohmann::json> j = parse_document_json(text, file);
  if (!j) return j.error();
  // A merged document is a result document only to the page.
  if (f == DocFormat::html && is_merged_document(*j)) return render_html(text, file);
  // The parsed JSON and the text are both moved away here, so the check for a merged document has
  // to come first and only `d` may be used afterwards.
  Result<ResultDocument> d = result_document_of(std::move(*j), std::move(text), file);
  if (!d) {
    // For html the merged case has already returned, so the hint about merged documents would
    // mislead; the other formats get it added.
    if (f == DocFormat::html) return d.error();
    return Error{d.error().text + "; a merged document renders only as html"};
  }
  // CSV rows have no room for the run's warnings, so they go to stderr and leave the CSV on stdout
  // or in the file clean of them.
  if (f == DocFormat::csv) {
    for (const std::string& w : d->replay.ctx.warnings) {
      fprintf(stderr, "kestrum report: warning: %s\n", printable(w).c_str());
    }
  }
  Style style;
  // Colour and width look at the terminal only when the report goes to stdout. With -o report.txt
  // the style has no colour and a width of 0, even if the command was started from a terminal; a
  // pipe also gives width 0.
  style.color = to_stdout && colour_allowed(STDOUT_FILENO, no_color);
  style.utf8 = utf8_locale();
  style.width = to_stdout && is_terminal(STDOUT_FILENO) ? terminal_width(STDOUT_FILENO) : 0;
  return render_document(f, *d, style);
}

// Reads and renders the whole document before it opens the output, so a document that is refused
// ends the command before the file named by -o is touched.
int report_main(int argc, char** argv, const std::string& version) {
  CLI::App app{"kestrum report: a saved result document (kestrum --format json or\n"
               "--export-json) rendered as the run rendered it, or the HTML page of a merged\n"
               "one (kestrum merge --format json)."};
  app.name("kestrum report");
  app.set_version_flag("-V,--version", version);
  std::string file, output;
  std::string format = "html";
  bool no_color = false;
  app.add_option("FILE", file, "The result document or merged document")->type_name("");
  app.add_option("--format", format,
                 "html (default), text, markdown, csv, json or\n"
                 "openmetrics")
      ->type_name("FORMAT");
  app.add_flag("--no-color", no_color, "No colours (also when NO_COLOR is set)");
  app.add_option("-o,--output", output, "Write the report to FILE, not stdout (- is stdout)")
      ->type_name("FILE");
  app.footer(
      "\nOne self-contained page: inline style and charts, nothing loaded from\n"
      "elsewhere, readable offline, in light and dark mode, on a phone and on A4.\n"
      "The page of a saved document is the page that kestrum --format html wrote at\n"
      "the end of that run. A merged document gives the fleet summary and one\n"
      "section per host.\n"
      "\nThe other formats give what kestrum --format FORMAT printed on stdout for\n"
      "the run that wrote the document, byte for byte (a merged document renders\n"
      "only as html; kestrum merge gives its other formats).\n"
      "\nExit codes: 0 done; 2 usage error, or a file that is not a document this\n"
      "kestrum reads (malformed, cut short, of a newer schema, a directory, not a\n"
      "regular file or standard input, larger than 64 MiB, absurd figures).\n");
  if (std::optional<int> code = parse(app, argc, argv, "report")) return *code;
  // Uses the wider set of document formats, with html and openmetrics, not the table formats that
  // merge and compare parse.
  const std::optional<DocFormat> f = doc_format_named(format);
  if (!f) {
    return fail("report",
                "format '" + format + "' is unknown (html, text, markdown, csv, json or openmetrics)",
                true);
  }
  if (file.empty()) return fail("report", "no FILE given: name a result document", true);
  // An empty `output` means stdout from here on, so an explicit empty value has to be refused:
  // with -o "$OUT" and OUT unset, the report would otherwise land on stdout unnoticed.
  if (app.count("--output") > 0 && output.empty()) {
    return fail("report", "--output needs a value", true);
  }
  // The text is kept as a string and moved into replay(), which needs it raw as well as parsed.
  Result<std::string> text = read_document_text(file);
  if (!text) return fail("report", text.error().text, false);
  // No run, so no test file to keep the report from: "/" stands for the
  // directory that open_output guards.
  Result<std::string> page =
      replay(*f, std::move(*text), file, output.empty() || output == "-", no_color);
  if (!page) return fail("report", page.error().text, false);
  Result<Output> out = open_output(output, "/");
  if (!out) return fail("report", out.error().text, false);
  if (Result<> w = write_output(&*out, *page, true, "the report"); !w) {
    return fail("report", w.error().text, false);
  }
  return kExitDone;
}

}  // namespace

// Has to name the same words as run_subcommand(); a new subcommand must be added to both.
bool is_subcommand(std::string_view word) {
  return word == "merge" || word == "compare" || word == "report";
}

// Here argv[0] is the subcommand's word, not the program's name, and must not be null. Any word
// other than "merge" and "report" ends up in compare, so the caller has to ask is_subcommand()
// first.
int run_subcommand(int argc, char** argv, const std::string& version_text) {
  const std::string_view word = argv[0];
  if (word == "merge") return merge_main(argc, argv, version_text);
  if (word == "report") return report_main(argc, argv, version_text);
  return compare_main(argc, argv, version_text);
}

}  // namespace kcli
