// The two pages: one result document's (its header with every warning, the
// results table, the charts per test, the equivalent fio commands) and a
// merged fleet document's (the documents, the fleet summary, a chart per
// test, a table per host). Both in the one style sheet that reads in light
// and dark mode, on a phone and on A4 paper. Every part is Html: text from
// a document reaches the page only through escape().
#include "formats/html_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/fio_jobs.h"
#include "formats/fleet.h"
#include "formats/html.h"
#include "formats/html_charts.h"
#include "formats/html_tables.h"
#include "formats/report_css.h"
#include "formats/svg.h"
#include "model/cliff.h"
#include "model/histogram.h"
#include "model/plan.h"
#include "model/quantiles.h"
#include "model/result_document.h"
#include "model/steady.h"
#include "model/storage_info.h"
#include "model/text.h"

namespace kcli {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------- text

std::string bytes_text(uint64_t bytes) {
  // The unit changes at exactly 1 GiB: 1536 MiB reads "1.5 GiB" and 512 MiB reads "512.0 MiB".
  // There is no smaller unit, so a few kilobytes round to "0.0 MiB"; device_text and header_of
  // therefore leave out a size of 0 before they call this.
  const double gib = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  if (gib >= 1) return fixed(gib, 1) + " GiB";
  return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MiB";
}

// "2024-05-01T12:34:56Z" as "2024-05-01 12:34:56 UTC"; other text as it is.
std::string date_text(const std::string& rfc3339) {
  // The length is tested first, which keeps the two index reads in range. The shape is all that is
  // checked, not the digits, so a stamp with fractions of a second or a numeric offset comes back
  // untouched. header_of relies on that: output that equals the input means nothing was converted.
  if (rfc3339.size() != 20 || rfc3339[10] != 'T' || rfc3339[19] != 'Z') return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8) + " UTC";
}

// ---------------------------------------------------------------- page

// Nothing but the inline style may load, whatever the page holds.
constexpr char kPolicy[] = "default-src 'none'; style-src 'unsafe-inline'";

// Wraps a finished body in the one page skeleton the host, fleet and compare pages share. A policy
// in a meta element governs just what follows it, so it has to stand ahead of the style and the
// body. The policy and the style sheet are constants and go in unescaped; title and body are Html
// already, so their makers did the escaping.
std::string page(const Html& title, const Html& body) {
  return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\""_html +
          Html::trusted(kPolicy) +
          "\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<meta name=\"color-scheme\" content=\"light dark\">\n<title>"_html +
          title + "</title>\n<style>\n"_html + Html::trusted(kReportCss) +
          "</style>\n</head>\n<body>\n"_html + body + "</body>\n</html>\n"_html)
      .str();
}

// One name and value pair of a definition list; the caller opens and closes the dl around its
// calls. Taking Html rather than strings lets a value mix markup with text, as the file system
// line does with its code elements.
Html fact(const Html& name, const Html& value) {
  return "<dt>"_html + name + "</dt><dd>"_html + value + "</dd>\n"_html;
}

// ---------------------------------------------------------------- one host

Html steady_text(const SteadyState& s) {
  // Puts the verdict first and adds the figures behind it when there was enough to judge. Range
  // and trend are shown relative to the mean: a mean of 2000 with a range of 100 and a rise of -40
  // gives "within 5.0%, trend -2.0%". A plus is added by hand because a negative number brings its
  // own sign, and a mean of 0 yields 0 instead of a division by zero.
  Html out = "<span class=\"verdict\">"_html + escape(verdict_text(s.verdict)) + "</span>"_html;
  if (s.verdict == Verdict::kTooShort || s.verdict == Verdict::kNoThroughput) return out;
  return out + escape(" (last 5 s: mean " + human_number(s.mean) +
                      " MB/s, 1 s windows within " +
                      fixed(s.mean > 0 ? s.range / s.mean * 100 : 0, 1) + "%, trend " +
                      (s.rise >= 0 ? "+" : "") + fixed(s.mean > 0 ? s.rise / s.mean * 100 : 0, 1) +
                      "%)");
}

// A warning: its kind in bold, then what happened.
Html warning(const Html& kind, const Html& text) {
  return "<strong>"_html + kind + ":</strong> "_html + text;
}

// Compares the rendered text, so two items count as equal when a reader would see the same
// sentence. The first one keeps its place, which preserves the order of the callers. The scan is
// linear, fit for a short list of warnings.
void add_unique(std::vector<Html>* list, const Html& item) {
  for (const Html& h : *list) {
    if (h.str() == item.str()) return;
  }
  list->push_back(item);
}

// The warnings of a document as the model words them for every format:
// the file system that is memory, the tests that ran buffered, what the
// runs found, and how they ended.
std::vector<Html> document_warnings(const Document& d, const Replay& replay) {
  // The same sentence can arrive by more than one route, as a buffered note, a warning of the
  // replay or its outcome, so those three go through add_unique. Each gets its full stop before
  // the comparison; adding it later or to some of them alone would let duplicates pass.
  std::vector<Html> out;
  // This one is pushed directly since the list is still empty. Only the path and the file system
  // type of the Storage are filled in, being what the document supplies for the sentence.
  if (d.memory) {
    Storage target;
    target.path = d.dir;
    target.fs_type = d.fs_type;
    out.push_back(warning("Memory file system"_html, escape(memory_warning(target) + ".")));
  }
  for (const std::string& n : buffered_notes(aggregate(replay.runs), d.plan)) {
    add_unique(&out, escape(n + "."));
  }
  for (const std::string& w : replay.ctx.warnings) add_unique(&out, escape(w + "."));
  if (!replay.ctx.outcome.empty()) add_unique(&out, escape(replay.ctx.outcome + "."));
  return out;
}

// Builds plain text such as "sda1 on sda: 931.5 GiB, solid state" and escapes it once at the end,
// so no piece is escaped twice. Unknown parts drop out, and the disk is named just when it differs
// from the device.
Html device_text(const std::optional<DeviceInfo>& device) {
  if (!device) return "none: no block device behind the file system"_html;
  std::string out = device->name;
  if (!device->disk.empty() && device->disk != device->name) out += " on " + device->disk;
  std::vector<std::string> parts;
  if (!device->model.empty()) parts.push_back(device->model);
  if (device->size_bytes > 0) parts.push_back(bytes_text(device->size_bytes));
  if (device->rotational) parts.push_back(*device->rotational ? "rotational" : "solid state");
  // The first part follows a colon and the later ones a comma, so a device with no known details
  // ends after its name with no stray punctuation.
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? ", " : ": ") + parts[k];
  return escape(out);
}

Html code(const std::string& text) { return "<code>"_html + escape(text) + "</code>"_html; }

// Values that are pure text are joined as strings and escaped in one go; those that contain
// elements are built as Html, each piece escaped as it is added.
Html header_of(const Document& d) {
  Html h = "<header>\n<h1>kestrum: "_html + escape(d.name) + "</h1>\n<p class=\"lead\">"_html +
           escape(d.dir + (d.fs_type.empty() ? "" : " on " + d.fs_type) + ", " +
                  date_text(d.started_at)) +
           "</p>\n<dl class=\"facts\">\n"_html;
  // The line grows by what the document knows: an empty string or a 0 means unknown and adds
  // nothing, so a document without host details shows the hostname alone.
  std::string machine = d.hostname;
  if (!d.host.kernel.empty()) machine += ", Linux " + d.host.kernel;
  if (!d.host.cpu_model.empty()) machine += ", " + d.host.cpu_model;
  if (d.host.cores > 0) {
    machine += ", " + std::to_string(d.host.cores) + (d.host.cores == 1 ? " core" : " cores");
  }
  if (d.host.memory_bytes > 0) machine += ", " + bytes_text(d.host.memory_bytes) + " memory";
  h += fact("Host"_html, escape(machine));
  h += fact("Directory"_html, code(d.dir));
  // Kept as Html because the mount point is set in a code element. Joining it as a string and
  // escaping afterwards would print the tags.
  Html fs = escape(d.fs_type.empty() ? std::string("unknown") : d.fs_type);
  if (!d.mount_point.empty()) fs += ", mounted on "_html + code(d.mount_point);
  if (!d.source.empty()) fs += escape(" from " + d.source);
  if (d.memory) fs += " (memory)"_html;
  h += fact("File system"_html, fs);
  h += fact("Device"_html, device_text(d.device));
  h += fact("Settings"_html,
            escape(settings_text(d.plan, SettingsForm::page)));
  std::string when = date_text(d.started_at);
  if (const std::string& end = d.finished_at; !end.empty()) {
    // The end on the same day needs only its time.
    const std::string shown = date_text(end);
    // The cut at 11 is valid only for converted text, "2024-05-01 12:34:56 UTC", where it leaves
    // "12:34:56 UTC". Hence the test that date_text changed something: on a stamp it passed
    // through, the cut could land anywhere, or throw when the text is shorter than 11 characters.
    const bool same_day = shown != end && d.started_at.compare(0, 10, end, 0, 10) == 0;
    when += " to " + (same_day ? shown.substr(11) : shown);
  }
  h += fact("Date"_html, escape(when));
  h += fact("Versions"_html, escape("kestrum " + d.cli_version + ", library " + d.lib_version));
  return h + "</dl>\n</header>\n"_html;
}

// The commands are derived from the document's directory and plan alone; other settings keep the
// defaults of FioSettings. They sit in a details element, closed until the reader opens it.
Html fio_section(const Document& d) {
  FioSettings s;
  s.dir = d.dir;
  s.plan = d.plan;
  return "<section id=\"fio\"><h2>Cross-check with fio</h2>\n<details><summary>The equivalent "
         "fio commands (kestrum --print-fio)</summary>\n<pre>"_html +
         escape_lines(fio_jobs(s, FioForm::commands)) + "</pre>\n</details></section>\n"_html;
}

// What ran a plan's test and what each transfer cost its threads, the
// figure an engine is judged on; empty for a run without them (the seed's).
Html engine_note(const TestStat& stat) {
  // Both facts are optional and independent, so the paragraph is dropped just when neither is
  // there. An empty Html can be appended by test_article without a check.
  if (stat.engine.empty() && stat.cpu_us_per_op.n == 0) return {};
  Html out = "<p class=\"engine\">"_html;
  if (!stat.engine.empty()) out += "Engine: "_html + escape(stat.engine) + "."_html;
  if (stat.cpu_us_per_op.n > 0) {
    // The leading space separates this sentence from the engine's and is left out when this one
    // starts the paragraph. The remark on the median appears from two runs on, since one run has
    // nothing to take a median over.
    out += escape(std::string(stat.engine.empty() ? "" : " ") + "CPU per transfer: " +
                  human_number(stat.cpu_us_per_op.median) +
                  " \u00b5s (the test's threads; the kernel's workers are not in it" +
                  (stat.cpu_us_per_op.n > 1 ? "; the median over the runs" : "") + ").");
  }
  return out + "</p>\n"_html;
}

// One test's article: its charts with their captions, what ran it and its
// percentiles.
Html test_article(const Row& row, const TestRecord& rec, const TestStat& stat,
                  const std::vector<Series>& series, size_t runs) {
  // The charts name a test as the plan's table does.
  const std::string key = row_key(row), label = row_label(row);
  // key and label are named locals so that the pointers handed to t stay valid to the end of the
  // function; calling row_key() inside the initializer would leave them dangling after this
  // statement. The last field is the total in flight: 32 per thread on 4 threads gives 128.
  const PlanTest t{0, key.c_str(), label.c_str(), 0, row.write(), row.random,
                   row.in_flight * row.threads};
  Html out = "<article class=\"test\" id=\"test-"_html + escape(t.key) + "\" data-test=\""_html +
             escape(t.key) + "\">\n<h3>"_html + escape(t.label) +
             "</h3>\n<div class=\"figs\">\n"_html;
  // Two kinds of chart share the series: a row with a pass gets its last run with the cliff, the
  // rest get all runs overlaid with the steady-state verdicts. With no series neither is drawn,
  // though the latency chart below may still be.
  if (!series.empty() && row.pass) {
    // A sustained write: the last run's pass over time, its cliff marked.
    const Series& last = series.back();
    // A Series stores the end of each interval, while the cliff search and the chart want lengths,
    // so the differences are taken back: ends at 0.25, 0.5 and 0.6 s give 250, 250 and 100 ms. The
    // result has one length per end, in the same order as the figures.
    std::vector<double> lengths_ms;
    double start = 0;
    for (double end : last.end_s) {
      lengths_ms.push_back((end - start) * 1000);
      start = end;
    }
    // Found once and used for the drawing, the verdict and the caption's ending, so the three
    // cannot disagree about whether there was a fall.
    const Cliff cliff = find_cliff(last.mbps, lengths_ms);
    out += "<figure>"_html + sustained_chart(t.key, t.label, last.mbps, lengths_ms, cliff) +
           "<figcaption><span class=\"verdict\">"_html + escape(cliff_text(cliff)) +
           "</span><br>MB/s over the written file, each interval over its own length"_html +
           (series.size() > 1 ? escape(", run " + std::to_string(last.run)) : Html()) +
           (cliff.found ? "; the dashed lines are the levels before and after the fall."_html
                        : "."_html) +
           "</figcaption></figure>\n"_html;
  } else if (!series.empty()) {
    out += "<figure>"_html + throughput_chart(t, series) + "<figcaption>"_html;
    // Runs too short to judge all say the same: once.
    const bool all_short = std::all_of(series.begin(), series.end(), [](const Series& s) {
      return s.steady.verdict == Verdict::kTooShort;
    });
    // Collapsing needs at least two runs; a single short run takes the other branch, which prints
    // its verdict without a "Run 1:" in front.
    if (all_short && series.size() > 1) {
      out += "Every run: "_html + steady_text(series.back().steady) + "<br>"_html;
    } else {
      for (const Series& s : series) {
        if (series.size() > 1) out += escape("Run " + std::to_string(s.run) + ": ");
        out += steady_text(s.steady) + "<br>"_html;
      }
    }
    // The 250 is written out here, whereas host_page hands kIntervalMs to series_of as the nominal
    // length. A change to one calls for a change to the other.
    out += "MB/s in each 250 ms interval"_html +
           (series.size() > 1 ? ", the last run solid, the ones before it dashed"_html : Html()) +
           "."_html;
    // Decided by the last run alone, not by the runs before it: if that one was too short to
    // judge, the sentence on band and mean is left out even when an earlier run has a verdict.
    if (series.back().steady.verdict != Verdict::kTooShort) {
      out += " The shaded band is the last 5 s that the steady-state verdict judges, the "
             "dashed line their mean."_html;
    }
    out += "</figcaption></figure>\n"_html;
  }
  // The histogram comes from the document's record and the series from the replayed runs, so
  // either can be there without the other and each is tested on its own.
  if (!rec.histogram.empty()) {
    out += "<figure>"_html + latency_chart(t, rec.histogram) +
           "<figcaption>Percentiles of the time one transfer took"_html +
           (runs > 1 ? ", over every run"_html : Html()) +
           "; the time axis is logarithmic.</figcaption></figure>\n"_html;
  }
  // Explains an article that would otherwise hold an empty row of figures; one chart of either
  // kind is enough to suppress it.
  if (series.empty() && rec.histogram.empty()) {
    out += "<p class=\"note\">The library of this run has no detail report: no charts.</p>\n"_html;
  }
  // Closes the row of figures first, so that the engine's line and the percentile table stand
  // below the charts and not beside them.
  out += "</div>\n"_html + engine_note(stat);
  if (!rec.histogram.empty()) out += percentile_table(rec.histogram);
  return out + "</article>\n"_html;
}

// Joins three sources by a test's position in the plan: the document's records for the headline
// figures, the aggregate of the replayed runs for each side's p99 and the engine, and the runs'
// detail for the series. All must keep the plan's order, or a test would show another's charts.
// `text` is the raw document, needed only for the link in the footer.
std::string host_page(const Document& d, const Replay& replay, std::string_view text) {
  std::array<std::vector<Series>, kMaxTests> series;
  for (size_t r = 0; r < replay.runs.size(); ++r) {
    // A run without detail is skipped but keeps its number, since the label comes from r and not
    // from the count so far: if the second of three runs has none, the chart shows runs 1 and 3.
    // What test_article calls the last run is thus the last one with a series for that test.
    if (!replay.runs[r].has_detail) continue;
    for (int i = 0; i < test_count(d.plan); ++i) {
      const TestDetail& t = replay.runs[r].detail.tests[static_cast<size_t>(i)];
      // An unfinished test adds no series, so a run broken off midway still contributes the tests
      // it completed.
      if (!t.done) continue;
      series[static_cast<size_t>(i)].push_back(series_of(
          static_cast<int>(r + 1), t.mbps_over_time, t.interval_lengths_ms, kIntervalMs,
          d.plan.duration_ms));
    }
  }
  std::array<Cells, kMaxTests> cells;
  bool any = false;
  const Stats stats = aggregate(replay.runs);
  for (int i = 0; i < test_count(d.plan); ++i) {
    const TestRecord& t = d.tests[static_cast<size_t>(i)];
    Cells& c = cells[static_cast<size_t>(i)];
    // Set only where the runs measured that side; otherwise the cell keeps its unset value rather
    // than showing a 0 as if it were a latency.
    for (size_t k = 0; k < 2; ++k) {
      const Stat& p99 = stats[static_cast<size_t>(i)].side_p99[k];
      if (p99.n > 0) c.side_p99[k] = p99.median;
    }
    c.measured = t.mbps.n > 0;
    c.mbps = t.mbps;
    c.iops = t.iops;
    c.lat = t.lat_us;
    c.read_side = t.read_side;
    c.write_side = t.write_side;
    // An empty histogram has no percentile to read, so the p99 stays unset and the test still
    // counts as measured by its MB/s.
    if (!t.histogram.empty()) c.p99 = percentile_us(t.histogram, kQuantiles[kQ99].q);
    any = any || c.measured;
  }

  Html body = header_of(d) + warnings_block(document_warnings(d, replay)) +
              "<section id=\"results\"><h2>Results</h2>\n"_html;
  // Without a single measured test the table, its legend and the per-test section all give way to
  // one sentence. The header, the warnings and the fio commands remain, which is what a failed run
  // needs to be understood.
  if (any) {
    body += results_table(cells, d.plan, runs_caption(d.runs.size())) +
            (d.plan.is_seed() ? Html::trusted(kTableLegend) : Html::trusted(kPlanTableLegend));
  } else {
    body += "<p>No test finished.</p>\n"_html;
  }
  body += "</section>\n"_html;
  if (any) {
    body += "<section id=\"tests\"><h2>Per test</h2>\n<div class=\"tests\">\n"_html;
    for (int i = 0; i < test_count(d.plan); ++i) {
      const TestRecord& rec = d.tests[static_cast<size_t>(i)];
      // The same condition as `measured` above, so the articles match the measured rows of the
      // results table.
      if (rec.mbps.n == 0) continue;
      body += test_article(d.plan.rows[static_cast<size_t>(i)], rec, stats[static_cast<size_t>(i)],
                           series[static_cast<size_t>(i)], d.runs.size());
    }
    body += "</div></section>\n"_html;
  }
  body += fio_section(d);
  // The link holds `text` as it was passed in, not a document written anew from d, so what is
  // saved is what the page was made from. The page grows with the size of that document.
  body += "<footer>Made by kestrum "_html + escape(d.cli_version) +
          escape(" from its result document (" + std::string(kDocumentSchemaPrefix) +
                 std::to_string(d.schema) + "), which this page carries: ") +
          "<a download=\"kestrum-result.json\" href=\""_html +
          data_url("application/json"_html, text) +
          "\">save the result document</a>.</footer>\n"_html;
  return page(escape("kestrum: " + d.name + ", " + d.dir), body);
}

// ---------------------------------------------------------------- fleet

std::string hosts_text(size_t hosts) {
  return std::to_string(hosts) + (hosts == 1 ? " host" : " hosts");
}

Html fleet_documents(const MergedDocument& f) {
  Html out = "<div class=\"scroll\"><table class=\"documents\"><caption>The documents"
             "</caption><thead><tr><th scope=\"col\" class=\"text\">Host</th><th "
             "scope=\"col\" class=\"text\">Host name</th><th scope=\"col\" "
             "class=\"text\">Started</th><th scope=\"col\" class=\"text\">File</th><th "
             "scope=\"col\" class=\"text wrap\">Target</th><th "
             "scope=\"col\" class=\"text wrap\">Settings</th><th "
             "scope=\"col\" class=\"text\">Outcome</th></tr></thead><tbody>\n"_html;
  for (const MergedDocument::Source& d : f.documents) {
    // A document merged before merge kept the targets shows dashes.
    const bool known = !d.dir.empty();
    // fs carries markup once the memory flag is added, so the row below appends it as it is and
    // escapes only the text around it.
    Html fs = escape(d.fs_type.empty() ? std::string("unknown") : d.fs_type);
    if (d.memory) fs += " <span class=\"flag\">(memory)</span>"_html;
    // Two cells fall back to a dash independently: the target when the directory is empty, the
    // settings when the plan has no size. An empty error is what makes the outcome "done".
    out += "<tr><th scope=\"row\">"_html + escape(d.host) + "</th><td class=\"text\">"_html +
           escape(d.hostname) + "</td><td class=\"text\">"_html + escape(date_text(d.started_at)) +
           "</td><td class=\"text\">"_html + code(d.file) + "</td><td class=\"text wrap\">"_html +
           (known ? code(d.dir) + "<br>"_html + fs +
                        escape(d.device.empty() ? ", no block device" : ", on " + d.device)
                  : "\u2013"_html) +
           "</td><td class=\"text wrap\">"_html +
           escape(d.plan.size_mb > 0 ? settings_text(d.plan, SettingsForm::merged) : "\u2013") +
           "</td><td class=\"text\">"_html +
           (d.error.empty() ? "done"_html
                            : "<span class=\"flag\">failed:</span> "_html + escape(d.error)) +
           "</td></tr>\n"_html;
  }
  return out + "</tbody></table></div>\n"_html;
}

Html fleet_summary(const MergedDocument& f) {
  Html out =
      "<section id=\"fleet\"><h2>Fleet summary</h2>\n<div class=\"scroll\"><table "
      "class=\"fleet\"><caption>Median, min and max over the hosts' medians; percentiles "
      "from the hosts' histograms added</caption><thead><tr><th scope=\"col\" "
      "class=\"text\">Test</th><th scope=\"col\">Hosts</th><th scope=\"col\">MB/s "
      "median</th><th scope=\"col\">min</th><th scope=\"col\">max</th><th scope=\"col\">IOPS "
      "median</th><th scope=\"col\">p50 \u00b5s</th><th scope=\"col\">p99 \u00b5s</th><th "
      "scope=\"col\">p99.9 \u00b5s</th><th scope=\"col\" class=\"text wrap\">More than 20% below "
      "the median</th></tr></thead><tbody>\n"_html;
  // The scale has to see each test before the first share is asked for, hence a loop of its own.
  // Merged into the loop below, the first bars would be measured against a partial set and would
  // not compare with the later ones.
  BarScale scale;
  for (const MergedDocument::Summary& s : f.fleet) {
    scale.add(f.tests[static_cast<size_t>(s.test)].random, s.mbps.median, s.iops.median);
  }
  for (const MergedDocument::Summary& s : f.fleet) {
    const Row& t = f.tests[static_cast<size_t>(s.test)];
    std::string below;
    for (const std::string& b : s.below) below += (below.empty() ? "" : ", ") + b;
    std::string left_out;
    for (const std::string& b : s.left_out) left_out += (left_out.empty() ? "" : ", ") + b;
    const double share = scale.share(t.random, s.mbps.median, s.iops.median);
    out += "<tr data-test=\""_html + escape(fleet_key(t)) + "\"><th scope=\"row\">"_html +
           escape(row_label(t)) + "</th><td>"_html + count(static_cast<size_t>(s.hosts)) +
           "</td><td class=\"mbps\">"_html + figure(s.mbps.median) +
           svg::share_bar(t.write() ? "bar-write" : "bar-read", share) + "</td><td>"_html +
           figure(s.mbps.min) + "</td><td>"_html + figure(s.mbps.max) + "</td><td>"_html +
           figure(s.iops.median) + "</td>"_html;
    // One cell per quantile marked shown, under a head that names p50, p99 and p99.9 in writing.
    // Marking another one in kQuantiles without extending the head would shift the columns after
    // it.
    for (int q = 0; q < kQuantileCount; ++q) {
      if (kQuantiles[q].shown) out += "<td>"_html + optional_figure(s.lat_pct_us[q]) + "</td>"_html;
    }
    Html last = below.empty() ? Html()
                              : "<span class=\"flag\">"_html + escape(below) + "</span>"_html;
    // With several hosts but no judgement, the reason replaces the list of slow hosts, so that a
    // blank cell is not read as "none is slow". One host alone has nothing to be compared with and
    // gets no remark.
    if (!s.judged && s.hosts > 1) last = escape(not_judged_text(s.hosts));
    // Comes after the line above because that one overwrites the cell. The semicolon is needed
    // only when something precedes: "h2; left out (memory): h3", or just "left out (memory): h3".
    if (!left_out.empty()) {
      last += (last.str().empty() ? Html() : "; "_html) + escape("left out (memory): " + left_out);
    }
    out += "<td class=\"text wrap\">"_html + last + "</td></tr>\n"_html;
  }
  // The legend of the seed's tests, unless another test is there.
  bool seed = true;
  const std::vector<Row> kSeed = seed_rows();
  for (const MergedDocument::Summary& s : f.fleet) {
    // One test that matches no seed row turns this false for good, and the general legend is used.
    // A fleet without any summary leaves it true and shows the seed's legend.
    seed = seed && std::any_of(kSeed.begin(), kSeed.end(), [&](const Row& r) {
             return same_test(r, f.tests[static_cast<size_t>(s.test)]);
           });
  }
  out += "</tbody></table></div>\n"_html +
         (seed ? Html::trusted(kTableLegend) : Html::trusted(kPlanTableLegend)) +
         "<div class=\"tests wide\">\n"_html;
  for (const MergedDocument::Summary& s : f.fleet) {
    // Pointers into f.rows, gathered for one chart and dropped with it; f is const here, so they
    // stay valid. A summary without rows gets no article, as there would be no bar to draw.
    std::vector<const MergedDocument::Row*> rows;
    for (const MergedDocument::Row& r : f.rows) {
      if (r.test == s.test) rows.push_back(&r);
    }
    if (rows.empty()) continue;
    const Row& t = f.tests[static_cast<size_t>(s.test)];
    out += "<article class=\"test\" data-test=\""_html + escape(fleet_key(t)) +
           "\"><h3>"_html + escape(row_label(t)) + "</h3><figure>"_html +
           fleet_chart(t, s, rows) +
           "<figcaption>MB/s per host; the dashed line is the fleet's median, bars in red are "
           "more than 20% below it"_html +
           (s.left_out.empty() ? Html() : ", pale bars are hosts on memory, not counted"_html) +
           ".</figcaption></figure></article>\n"_html;
  }
  return out + "</div></section>\n"_html;
}

// Rebuilds a plan and its cells from the merged rows so that results_table, made for a single
// document, can draw a host's table too. Rows are matched to the document by the host label.
Html fleet_host(const MergedDocument& f, const MergedDocument::Source& d) {
  // The host's measured tests in the order its rows were merged, which is
  // its plan's: a read beside the write of its pattern, as in its own
  // report.
  std::array<Cells, kMaxTests> cells;
  RunPlan plan;
  // The i-th row of the plan has to belong to cells[i], so the plan must start with no rows of its
  // own.
  plan.rows.clear();
  int runs = 0;
  for (const MergedDocument::Row& r : f.rows) {
    // The second condition guards the fixed array: once kMaxTests rows are taken, the rest are
    // skipped instead of being written past the end of cells.
    if (r.host != d.host || plan.rows.size() >= static_cast<size_t>(kMaxTests)) continue;
    const Row& t = f.tests[static_cast<size_t>(r.test)];
    // A test already in the plan is skipped, so the first of several rows for the same test is the
    // one shown and the table has no test twice.
    if (std::any_of(plan.rows.begin(), plan.rows.end(),
                    [&](const Row& x) { return same_test(x, t); })) {
      continue;
    }
    // The cell is taken before the row is added, while size() is still the index the new row will
    // get. After the push it would point one cell too far.
    Cells& c = cells[plan.rows.size()];
    plan.rows.push_back(t);
    c.measured = true;
    c.mbps = r.mbps;
    c.iops = r.iops;
    c.lat = r.lat_us;
    c.p99 = r.lat_pct_us[kQ99];
    c.read_side = r.read_side;
    c.write_side = r.write_side;
    // Rows of one host may differ in their number of runs; the caption states the largest, as
    // there is one caption for the table.
    runs = std::max(runs, r.runs);
  }
  // Taken after the loop, when the rows are complete, so that the mask covers them. With no rows
  // it is 0, which selects the sentence below instead of an empty table.
  plan.mask = plan.all_mask();
  const uint32_t mask = plan.rows.empty() ? 0 : plan.mask;
  Html out = "<article class=\"host\"><h3>"_html + escape(d.host) +
             "</h3>\n<p class=\"note\">"_html +
             escape(d.hostname + ", " + date_text(d.started_at) + ", ") + code(d.file) +
             "</p>\n"_html;
  // A recorded error is quoted as the reason; without one the document was readable but had no
  // finished test.
  if (mask == 0) {
    out += "<p>No figures"_html +
           escape(d.error.empty() ? std::string(": no test finished.")
                                  : ": the run failed: " + d.error) +
           "</p>\n"_html;
  } else {
    out += results_table(cells, plan, runs_caption(static_cast<size_t>(runs)));
  }
  return out + "</article>\n"_html;
}

std::string fleet_page(const MergedDocument& f) {
  const std::string hosts = hosts_text(f.documents.size());
  Html body = "<header>\n<h1>kestrum fleet: "_html + escape(hosts) +
              "</h1>\n<p class=\"lead\">Merged result documents (kestrum merge)</p>\n"_html +
              fleet_documents(f) + "</header>\n"_html;
  // Shown as the merge recorded them, in its order and without the removal of duplicates that a
  // single document's page does.
  std::vector<Html> warnings;
  for (const std::string& w : f.warnings) warnings.push_back(escape(w + "."));
  body += warnings_block(warnings) + fleet_summary(f);
  if (f.aggregate) body += aggregate_section(*f.aggregate);
  body += "<section id=\"hosts\"><h2>Per host</h2>\n"_html;
  // Runs over the documents and not the rows, so a host that failed and has no figures still gets
  // its article, with the reason in it.
  for (const MergedDocument::Source& d : f.documents) body += fleet_host(f, d);
  body += "</section>\n<footer>Made by kestrum from a merged document ("_html +
          escape(std::string(kMergeSchemaPrefix) + std::to_string(f.schema)) +
          ").</footer>\n"_html;
  return page(escape("kestrum fleet: " + hosts), body);
}

// ---------------------------------------------------------------- compare

// BASE or NEW: the document's file, host, date, target and settings.
Html compare_side(const char* tag, const Document& d) {
  // Joined as plain text and escaped together with the rest of the line; the file name alone goes
  // through code(), which escapes for itself.
  std::string target = d.dir + " on " + (d.fs_type.empty() ? std::string("unknown") : d.fs_type);
  if (d.memory) target += " (memory)";
  target += d.device ? ", " + d.device->name : std::string(", no block device");
  return fact(escape(tag),
              code(d.file) + escape(": " + d.name + ", " + date_text(d.started_at) + "; " +
                                    target + "; " +
                                    settings_text(d.plan, SettingsForm::merged) +
                                    "; kestrum " + d.cli_version));
}

// A side's MB/s: the median and, with several runs, its min-max below.
Html compare_stat(const Stat& s) {
  // No runs means the test was not measured on this side: a dash, not a 0. A single run shows its
  // figure alone, since its min and max would repeat the median.
  if (s.n == 0) return "\u2013"_html;
  Html out = figure(s.median);
  if (s.n > 1) {
    out += "<span class=\"range\">"_html + figure(s.min) + "\u2013"_html + figure(s.max) +
           "</span>"_html;
  }
  return out;
}

Html compare_table(const CompareReport& c) {
  Html out =
      "<div class=\"scroll\"><table class=\"compare\"><caption>MB/s of each side (median; "
      "min\u2013max of its runs below), NEW/BASE, and the p99 latency from the runs' "
      "histograms</caption><thead><tr><th scope=\"col\" class=\"text\">Test</th><th "
      "scope=\"col\">BASE MB/s</th><th scope=\"col\">NEW MB/s</th><th "
      "scope=\"col\">NEW/BASE</th><th scope=\"col\" class=\"text\">Verdict</th><th "
      "scope=\"col\">p</th><th scope=\"col\">BASE p99 \u00b5s</th><th scope=\"col\">NEW p99 "
      "\u00b5s</th></tr></thead><tbody>\n"_html;
  for (const CompareRow& r : c.rows) {
    const std::string verdict = row_verdict(r);
    // The flag needs a ratio above 0 as well as the verdict. A row whose ratio is 0 shows a dash
    // in that column, and marking it as slower would have no figure behind it.
    const Html shown = r.verdict == CompareVerdict::slower && r.ratio > 0
                           ? "<span class=\"flag\">"_html + escape(verdict) + "</span>"_html
                           : escape(verdict);
    out += "<tr data-test=\""_html + escape(fleet_key(r.test)) + "\"><th scope=\"row\">"_html +
           escape(row_label(r.test)) + "</th><td>"_html + compare_stat(r.base) +
           "</td><td>"_html + compare_stat(r.now) + "</td><td>"_html +
           (r.ratio > 0 ? escape(fixed(r.ratio, 3)) : "\u2013"_html) +
           "</td><td class=\"text\">"_html + shown + "</td><td>"_html +
           (r.p ? escape(fixed(*r.p, 3)) : "\u2013"_html) + "</td><td>"_html +
           optional_figure(r.base_p99_us) + "</td><td>"_html + optional_figure(r.now_p99_us) +
           "</td></tr>\n"_html;
  }
  return out + "</tbody></table></div>\n"_html;
}

std::string compare_page(const Document& base, const Document& now, const CompareReport& c) {
  Html body = "<header>\n<h1>kestrum compare: "_html + escape(base.name) + " and "_html +
              escape(now.name) + "</h1>\n<p class=\"lead\">NEW against BASE, per test</p>\n"
              "<dl class=\"facts\">\n"_html +
              compare_side("BASE", base) + compare_side("NEW", now) + "</dl>\n</header>\n"_html;
  std::vector<Html> warnings;
  for (const std::string& w : c.warnings) warnings.push_back(escape(w + "."));
  body += warnings_block(warnings) + "<section id=\"compare\"><h2>Per test</h2>\n"_html;
  if (c.rows.empty()) {
    body += "<p>No test measured on either side.</p>\n"_html;
  } else {
    // Table and chart read the same report, but the chart leaves out tests measured on one side,
    // so the table can have more rows than the chart has bars.
    body += compare_table(c) + "<figure>"_html + compare_chart(c) +
            "<figcaption>NEW/BASE of each test's median MB/s; the line is 1 (no change), "
            "bars in red are slower, in the read colour faster, in grey within noise."
            "</figcaption></figure>\n"_html;
  }
  body += "<p class=\"legend\">With 3 runs or more on each side the verdict is a Mann-Whitney "
          "U test over the runs' MB/s (two-sided, at 5%, p in its column); with fewer it is "
          "untested. A trustworthy gate needs -n 5 on each side.</p>\n</section>\n"_html;
  // The second schema number is named just when it differs: 3 and 3 end in "3", 3 and 4 end in "3
  // and /4", the prefix being written once.
  body += "<footer>Made by kestrum compare from two result documents ("_html +
          escape(std::string(kDocumentSchemaPrefix) + std::to_string(base.schema) +
                 (now.schema != base.schema ? " and /" + std::to_string(now.schema) : "")) +
          ").</footer>\n"_html;
  return page(escape("kestrum compare: " + base.name + " and " + now.name), body);
}

}  // namespace

// The report must have been made from these two documents in this order: the header labels the
// first BASE and the second NEW, and nothing here checks that the figures agree.
std::string render_compare_html(const Document& base, const Document& now,
                                const CompareReport& c) {
  return compare_page(base, now, c);
}

// Parses once, then chooses the page by the kind of document. Each step can fail and hands its
// error back unchanged, so a caller gets either a whole page or the first error, not a partial
// page.
Result<std::string> render_html(std::string_view text, const std::string& file) {
  const Result<json> parsed = parse_document_json(text, file);
  if (!parsed) return parsed.error();
  if (is_merged_document(*parsed)) {
    Result<MergedDocument> f = merged_document_of(*parsed, file);
    if (!f) return f.error();
    return fleet_page(*f);
  }
  // Anything else is read as a result document, whose reader says what is
  // wrong with it.
  Result<Document> d = document_of(*parsed, file);
  if (!d) return d.error();
  // The replay needs the parsed JSON as well as the document read from it, so it comes last; its
  // runs feed the series, the engine's line and some of the warnings.
  Result<Replay> replay = replay_of(*parsed, *d);
  if (!replay) return replay.error();
  return host_page(*d, *replay, text);
}

// For a caller that already holds the document and its replay, which skips the parsing. `text` has
// to be the same document as d, since the footer offers it for download as the source of the page.
std::string render_result_page(const Document& d, const Replay& replay, std::string_view text) {
  return host_page(d, replay, text);
}

}  // namespace kcli
