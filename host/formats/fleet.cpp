// merge and compare: combining documents, flagging slow hosts, verdicts,
// and the text, JSON, CSV and markdown tables of both.
#include "formats/fleet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/plan.h"
#include "model/quantiles.h"
#include "model/run_findings.h"
#include "model/text.h"
#include "formats/table.h"

namespace kcli {

namespace {

using ojson = nlohmann::ordered_json;

// In text, the last column of the fleet's tables is free text (the flagged
// hosts, a verdict): never padded.
Table free_last(Table t) {
  t.free_last = true;
  return t;
}

// The index in `tests` of each of `rows`, appending the tests not yet
// there: the union of plans in order of first appearance. A row that its
// own plan repeats gets -1 there, and is left out: one figure per host and
// test.
std::vector<int> place_rows(const std::vector<Row>& rows, std::vector<Row>* tests) {
  // The result has one entry for each of `rows`, in the same order, so a caller can use position k
  // both here and in the document's own list of tests. Against an empty `tests`, the plan A, B, A
  // gives 0, 1, -1 and leaves A, B in `tests`.
  std::vector<int> out;
  for (size_t k = 0; k < rows.size(); ++k) {
    int at = -1;
    for (size_t t = 0; t < tests->size() && at < 0; ++t) {
      if (same_test((*tests)[t], rows[k])) at = static_cast<int>(t);
    }
    if (at < 0) {
      at = static_cast<int>(tests->size());
      tests->push_back(rows[k]);
    }
    // Only earlier rows of the same call are in `out`, so a test that another document brought in
    // is still matched; only a repeat within this plan turns into -1.
    if (std::find(out.begin(), out.end(), at) != out.end()) at = -1;
    out.push_back(at);
  }
  return out;
}

// The name of test i in the tables: its label, "RND4K Q1T1 Mix70".
std::string label_of(const MergeReport& m, int i) {
  return row_label(m.tests[static_cast<size_t>(i)]);
}

// A mix's read or write side as a whole figure's Stat triple.
const std::array<Stat, 3>& side_of(const TestRecord& t, bool write) {
  // Both triples hold throughput, IOPS and latency in that order; host_cells, merge_csv and
  // merge_json index them by position.
  return write ? t.write_side : t.read_side;
}

// The CSV's test and op of row `r`: "SEQ1M Q8T1", "read"; a mix is named
// by its label, and its op is "mix" for both sides together.
std::pair<std::string, std::string> csv_test(const Row& r) {
  if (r.mix()) return {row_label(r), "mix"};
  return {row_name(r), r.write() ? "write" : "read"};
}

// What a run measures: the file size, the time per test and the tests. The
// number of runs changes only the spread, so documents may differ in it.
std::string measure_text(const Document& d) {
  return settings_text(d.plan, SettingsForm::measure);
}

// The qualified name reaches the two-argument function of kcli; ordinary lookup from here would
// stop at this one-argument overload.
std::string settings_text(const Document& d) {
  return kcli::settings_text(d.plan, SettingsForm::merged);
}

// The cells of the shown percentiles, "-" without a histogram.
std::vector<std::string> percentile_cells(const Histogram& h) {
  // One cell is pushed for each shown quantile even when the histogram is empty, so a row keeps
  // the same number of columns as percentile_heads gives.
  std::vector<std::string> out;
  for (const Quantile& q : kQuantiles) {
    if (!q.shown) continue;
    out.push_back(h.empty() ? "-" : human_number(percentile_us(h, q.q)));
  }
  return out;
}

// Walks kQuantiles with the same filter as percentile_cells; the two must skip the same entries,
// or the headings stand over the wrong figures.
std::vector<std::string> percentile_heads(bool utf8) {
  std::vector<std::string> out;
  for (const Quantile& q : kQuantiles) {
    if (!q.shown) continue;
    out.push_back(std::string(q.head) + (utf8 ? " \u00b5s" : " us"));
  }
  return out;
}

// A signed change against the median: 70 against 100 gives (0.7 - 1) * 100, so "-30%". A median of
// 0 gives an empty text instead of a division by zero.
std::string percent_below(double v, double median) {
  return median > 0 ? fixed((v / median - 1) * 100, 0) + "%" : "";
}

// The fleet summary's last cell: the hosts flagged with how far below,
// or why none can be; then the memory hosts left out.
std::string below_text(const MergeReport& m, int test, bool text) {
  auto name = [&](size_t d) { return text ? printable(m.names[d]) : m.names[d]; };
  std::string out;
  const FleetTest& f = m.fleet[static_cast<size_t>(test)];
  // `below` holds only document indices, so the figure is looked up again in the rows. place_rows
  // lets a document have one row per test, so each flagged host is named once.
  for (size_t d : f.below) {
    for (const HostRow& r : m.rows) {
      if (r.doc != d || r.test != test) continue;
      out += (out.empty() ? "" : ", ") + name(d) + " (" +
             percent_below(r.record.mbps.median, f.mbps.median) + ")";
    }
  }
  // Replacing `out` loses nothing: merge_documents fills `below` only for judged tests. A single
  // host gets no remark, as there is nothing to hold it against.
  if (!f.judged && f.hosts > 1) out = not_judged_text(f.hosts);
  if (!f.left_out.empty()) {
    std::string names;
    for (size_t d : f.left_out) names += (names.empty() ? "" : ", ") + name(d);
    out += (out.empty() ? "" : "; ") + std::string("left out (memory): ") + names;
  }
  return out;
}

// The file system as the hosts table shows it: "ext4", "tmpfs (memory)".
std::string fs_text(const std::string& fs_type, bool memory) {
  return (fs_type.empty() ? std::string("unknown") : fs_type) + (memory ? " (memory)" : "");
}

// Per document what it measured: its directory, file system, device and
// settings, one row each, in argument order.
std::vector<std::vector<std::string>> target_cells(const std::vector<Document>& docs,
                                                   const MergeReport& m, bool text) {
  // Documents without any figures get their row here too, unlike in host_cells, so the table
  // accounts for each file given. The cells must stay in the order of kTargetHeads.
  std::vector<std::vector<std::string>> rows;
  for (size_t d = 0; d < docs.size(); ++d) {
    const Document& x = docs[d];
    std::vector<std::string> row = {m.names[d], x.dir, fs_text(x.fs_type, x.memory),
                                    x.device ? x.device->name : "-", settings_text(x)};
    if (text) {
      for (std::string& c : row) c = printable(c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

const std::vector<std::string> kTargetHeads = {"Host", "Directory", "File system", "Device",
                                               "Settings"};

// A row per host and test; a mix's line of both sides together (which the
// fleet's figures are over) is followed by a line for each side, as the
// run's own tables show them.
std::vector<std::vector<std::string>> host_cells(const MergeReport& m, bool text) {
  std::vector<std::vector<std::string>> rows;
  for (const HostRow& r : m.rows) {
    const TestRecord& t = r.record;
    const std::string host = text ? printable(m.names[r.doc]) : m.names[r.doc];
    std::vector<std::string> row = {host, label_of(m, r.test), std::to_string(t.mbps.n),
                                    human_number(t.mbps.median), human_number(t.iops.median),
                                    human_number(t.lat_us.median)};
    // The vector returned by percentile_cells lives until the loop ends, so its strings can be
    // moved out instead of copied.
    for (std::string& c : percentile_cells(t.histogram)) row.push_back(std::move(c));
    row.push_back(r.flagged ? "below" : "");
    rows.push_back(std::move(row));
    // The mask of the plan plays no part here: whether side lines follow depends only on the test
    // being a mix, and a mix yields three lines per host.
    if (!m.tests[static_cast<size_t>(r.test)].mix()) continue;
    for (const bool write : {false, true}) {
      const std::array<Stat, 3>& side = side_of(t, write);
      std::vector<std::string> line = {host, label_of(m, r.test) + (write ? " Write" : " Read"),
                                       std::to_string(side[0].n), human_number(side[0].median),
                                       human_number(side[1].median), human_number(side[2].median)};
      // A side's percentiles are not kept apart from the other side's.
      for (std::string& c : percentile_cells(Histogram{})) line.push_back(std::move(c));
      // The flag is decided on both sides together, so a side's line leaves that cell empty; it is
      // still pushed to keep the column count.
      line.push_back("");
      rows.push_back(std::move(line));
    }
  }
  return rows;
}

// One row per test of the merged plan that has figures, in the order of m.tests; the index i
// serves both m.fleet and m.tests.
std::vector<std::vector<std::string>> fleet_cells(const MergeReport& m, bool text) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < static_cast<int>(m.fleet.size()); ++i) {
    const FleetTest& f = m.fleet[static_cast<size_t>(i)];
    // No host counts only when no document has figures for the test: merge_documents leaves memory
    // hosts out only where a host on storage is present.
    if (f.hosts == 0) continue;
    std::vector<std::string> row = {label_of(m, i), std::to_string(f.hosts),
                                    human_number(f.mbps.median), human_number(f.mbps.min),
                                    human_number(f.mbps.max), human_number(f.iops.median)};
    for (std::string& c : percentile_cells(f.histogram)) row.push_back(std::move(c));
    row.push_back(below_text(m, i, text));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Names the documents that give no row at all to the hosts table. One that ended in an error but
// still has a figure for some test is not listed.
std::vector<std::string> failed_lines(const std::vector<Document>& docs, bool text) {
  std::vector<std::string> out;
  for (size_t d = 0; d < docs.size(); ++d) {
    bool any = false;
    for (const TestRecord& t : docs[d].tests) any = any || t.mbps.n > 0;
    if (any) continue;
    const std::string why =
        docs[d].error.empty() ? "no test finished" : run_failed_text(docs[d].error);
    // The host's own name: the name made unique already ends in the file's.
    const std::string line = docs[d].name + " (" + docs[d].file + "): " + why;
    out.push_back(text ? printable(line) : line);
  }
  return out;
}

// The order of the output is a heading line, what each host measured, the figures per host, the
// documents without figures, the fleet summary, the aggregate if there is one, and the warnings.
// Names and settings pass through printable() because they come from the documents and go to a
// terminal as they are.
std::string merge_text(const std::vector<Document>& docs, const MergeReport& m, bool utf8) {
  const std::string lat = utf8 ? "Lat \u00b5s" : "Lat us";
  std::vector<std::string> heads = {"Host", "Test", "Runs", "MB/s", "IOPS", lat};
  for (std::string& h : percentile_heads(utf8)) heads.push_back(std::move(h));
  // The flag column has no heading in text; the empty string still has to be there so that the
  // headings match the cells of host_cells in number.
  heads.push_back("");
  std::string out = "kestrum merge: " + std::to_string(docs.size()) +
                    (docs.size() == 1 ? " document" : " documents");
  // The heading gives the first document's settings only; where others differ, the Settings column
  // shows it.
  if (!docs.empty()) out += "; " + printable(settings_text(docs[0]));
  out += "\n\n" + text_table(free_last(make_table(kTargetHeads, target_cells(docs, m, true), 5)));
  out += "\n" + text_table(free_last(make_table(heads, host_cells(m, true), 2)));
  for (const std::string& f : failed_lines(docs, true)) out += "No figures  " + f + "\n";

  std::vector<std::string> fheads = {"Test", "Hosts", "MB/s median", "min", "max", "IOPS median"};
  for (std::string& h : percentile_heads(utf8)) fheads.push_back(std::move(h));
  // The heading spells out the threshold while the flag itself is computed from kFlagBelowMedian,
  // so a change of that constant has to reach this text and its twin in merge_markdown.
  fheads.push_back("More than 20% below the median");
  out += "\nFleet summary (median, min and max over the hosts; percentiles from the added "
         "histograms)\n";
  out += text_table(free_last(make_table(fheads, fleet_cells(m, true), 1)));
  if (m.aggregate) out += aggregate_text(*m.aggregate);
  for (const std::string& w : m.warnings) out += "Warning  " + printable(w) + "\n";
  return out;
}

// The same tables as merge_text, but cells are built with `text` false, so names arrive here
// unchanged, and the UTF-8 unit is used without asking.
std::string merge_markdown(const std::vector<Document>& docs, const MergeReport& m) {
  std::vector<std::string> heads = {"Host", "Test", "Runs", "MB/s", "IOPS", "Lat \u00b5s"};
  for (std::string& h : percentile_heads(true)) heads.push_back(std::move(h));
  heads.push_back("Flag");
  std::string out = "**kestrum merge**: " + std::to_string(docs.size()) +
                    (docs.size() == 1 ? " document" : " documents");
  if (!docs.empty()) out += "; " + settings_text(docs[0]);
  out += "\n\n" + markdown_table(make_table(kTargetHeads, target_cells(docs, m, false), 5));
  out += "\n" + markdown_table(make_table(heads, host_cells(m, false), 2));
  const std::vector<std::string> failed = failed_lines(docs, false);
  if (!failed.empty()) out += "\n";
  // The two spaces before the newline are markdown's hard line break; without them consecutive
  // lines would run together into one paragraph.
  for (const std::string& f : failed) out += "*No figures: " + markdown_cell(f) + "*  \n";
  std::vector<std::string> fheads = {"Test", "Hosts", "MB/s median", "min", "max", "IOPS median"};
  for (std::string& h : percentile_heads(true)) fheads.push_back(std::move(h));
  fheads.push_back("More than 20% below the median");
  out += "\n**Fleet summary** (median, min and max over the hosts; percentiles from the added "
         "histograms)\n\n" +
         markdown_table(make_table(fheads, fleet_cells(m, false), 1));
  if (m.aggregate) out += aggregate_markdown(*m.aggregate);
  if (!m.warnings.empty()) out += "\n";
  for (const std::string& w : m.warnings) out += "*Warning: " + markdown_cell(w) + ".*  \n";
  return out;
}

// Hosts and fleet share one table, so that the CSV has a single header: first a row per host and
// test, each mix followed by its two sides, then the fleet's rows with "(fleet)" as the host.
std::string merge_csv(const std::vector<Document>& docs, const MergeReport& m) {
  Table t;
  // The three percentile columns are named here by hand while the cells come from the shown
  // entries of kQuantiles; both must agree in number and order, or the columns after them shift.
  t.heads = {{"host", "test", "op", "runs", "mbps", "mbps_min", "mbps_max", "iops", "lat_us",
              "p50_us", "p99_us", "p99_9_us", "below_median", "in_median"}};
  // One row: who, the test, then its figures.
  auto row = [](const std::string& who, const std::pair<std::string, std::string>& test,
                int runs, const Stat& mbps, const Stat& iops, const Stat& lat, const Histogram& h,
                const std::string& last, const std::string& counted) {
    std::vector<std::string> r = {who,
                                  test.first,
                                  test.second,
                                  std::to_string(runs),
                                  fixed(mbps.median, 2),
                                  fixed(mbps.min, 2),
                                  fixed(mbps.max, 2),
                                  fixed(iops.median, 1),
                                  fixed(lat.median, 1)};
    for (const Quantile& q : kQuantiles) {
      // A missing percentile is an empty field here, not the "-" of the other tables, so that the
      // column holds numbers only.
      if (q.shown) r.push_back(h.empty() ? std::string() : fixed(percentile_us(h, q.q), 2));
    }
    r.push_back(last);
    r.push_back(counted);
    return r;
  };
  for (const HostRow& r : m.rows) {
    const TestRecord& x = r.record;
    const Row& test = m.tests[static_cast<size_t>(r.test)];
    t.rows.push_back(row(m.names[r.doc], csv_test(test), x.mbps.n, x.mbps, x.iops, x.lat_us,
                         x.histogram, r.flagged ? "yes" : "", r.in_median ? "yes" : "no"));
    if (!test.mix()) continue;
    // A mix's sides follow, under its label, as the run's CSV gives them.
    for (const bool write : {false, true}) {
      const std::array<Stat, 3>& side = side_of(x, write);
      t.rows.push_back(row(m.names[r.doc], {row_label(test), write ? "write" : "read"},
                           side[0].n, side[0], side[1], side[2], Histogram{}, "",
                           r.in_median ? "yes" : "no"));
    }
  }
  for (int i = 0; i < static_cast<int>(m.fleet.size()); ++i) {
    const FleetTest& f = m.fleet[static_cast<size_t>(i)];
    // Same rule as in fleet_cells: a test that nobody has figures for gets no row.
    if (f.hosts == 0) continue;
    std::string below;
    // The names share one field of the CSV, hence a semicolon between them and not a comma.
    for (size_t d : f.below) below += (below.empty() ? "" : ";") + m.names[d];
    // In a fleet row some columns change their sense: "runs" carries the number of hosts,
    // "below_median" the names of the flagged hosts instead of "yes", and "in_median" is empty.
    t.rows.push_back(row("(fleet)", csv_test(m.tests[static_cast<size_t>(i)]), f.hosts, f.mbps,
                         f.iops, f.lat_us, f.histogram, below, ""));
  }
  t.align.assign(t.heads[0].size(), Align::left);
  (void)docs;
  return csv_table(t);
}

// ojson keeps keys in the order they are inserted, so the order of the assignments below is the
// order in the output. read_merged reads this form back: a field renamed or dropped here has to be
// followed there.
std::string merge_json(const std::vector<Document>& docs, const MergeReport& m) {
  ojson out;
  // merged_document_of refuses a number above kMergeSchemaNumber and reads lower ones down to 1,
  // so this number tells a reader whether it can expect to understand the document.
  out["schema"] = std::string(kMergeSchemaPrefix) + std::to_string(kMergeSchemaNumber);
  ojson documents = ojson::array();
  for (size_t d = 0; d < docs.size(); ++d) {
    ojson j;
    j["file"] = docs[d].file;
    // The unique name, because the rows and the fleet's lists refer to hosts by it; the name the
    // document itself gives is kept as "hostname".
    j["host"] = m.names[d];
    j["hostname"] = docs[d].hostname;
    j["started_at"] = docs[d].started_at;
    if (!docs[d].error.empty()) j["error"] = docs[d].error;
    const Document& x = docs[d];
    ojson target;
    target["dir"] = x.dir;
    target["fs_type"] = x.fs_type;
    target["memory"] = x.memory;
    // A missing device is written as null, which optional_text turns into an empty string on
    // reading.
    target["device"] = x.device ? ojson(x.device->name) : ojson(nullptr);
    j["target"] = std::move(target);
    ojson settings;
    settings["size_mb"] = x.plan.size_mb;
    settings["duration_ms"] = x.plan.duration_ms;
    // The bits of the mask count positions in the document's own plan, not in the merged list of
    // tests, so the mask means something only together with that plan's rows.
    settings["mask"] = x.plan.mask;
    ojson tests = ojson::array();
    for (int i = 0; i < test_count(x.plan); ++i) {
      if (test_selected(x.plan, i)) tests.push_back(fleet_key(x.plan.rows[static_cast<size_t>(i)]));
    }
    settings["tests"] = std::move(tests);
    settings["runs"] = x.plan.runs;
    // The tests the mask selects from, where they are not the seed's
    // eight: what the page's tables of the host show.
    if (x.plan.rows != seed_rows()) {
      ojson rows = ojson::array();
      for (const Row& r : x.plan.rows) rows.push_back(fleet_key(r));
      settings["rows"] = std::move(rows);
    }
    j["settings"] = std::move(settings);
    // A document of the seed's plan ran the seed's data on the threads
    // engine and names neither; others carry both.
    if (!x.plan.is_seed()) {
      // The engine is written as the plan asked for it, with "auto" kept apart; engine_text, used
      // for the warnings, counts "auto" as io_uring.
      j["engine"] = x.plan.engine == KESTRUM_ENGINE_IO_URING ? "io_uring"
                    : x.plan.engine == KESTRUM_ENGINE_AUTO   ? "auto"
                                                             : "threads";
      j["data"] = data_name(x.plan.data);
    }
    documents.push_back(std::move(j));
  }
  out["documents"] = std::move(documents);
  ojson rows = ojson::array();
  for (const HostRow& r : m.rows) {
    ojson j;
    j["host"] = m.names[r.doc];
    j["test"] = fleet_key(m.tests[static_cast<size_t>(r.test)]);
    j["runs"] = r.record.mbps.n;
    j["mbps"] = stat_json(r.record.mbps);
    j["iops"] = stat_json(r.record.iops);
    j["lat_us"] = stat_json(r.record.lat_us);
    // Only a mix has sides to show; for other tests the keys are absent, and read_merged looks for
    // them only on a mix.
    if (m.tests[static_cast<size_t>(r.test)].mix()) {
      for (const bool write : {false, true}) {
        const std::array<Stat, 3>& side = side_of(r.record, write);
        ojson s;
        s["mbps"] = stat_json(side[0]);
        s["iops"] = stat_json(side[1]);
        s["lat_us"] = stat_json(side[2]);
        j[write ? "write_side" : "read_side"] = std::move(s);
      }
    }
    // Without a histogram the key is left out altogether, so a reader can tell "not measured" from
    // a percentile of 0.
    if (!r.record.histogram.empty()) j["lat_percentiles_us"] = percentiles_json(r.record.histogram);
    j["below_median"] = r.flagged;
    j["in_median"] = r.in_median;
    rows.push_back(std::move(j));
  }
  out["rows"] = std::move(rows);
  ojson fleet = ojson::object();
  for (int i = 0; i < static_cast<int>(m.fleet.size()); ++i) {
    const FleetTest& f = m.fleet[static_cast<size_t>(i)];
    // Such an entry must not be written: count_in, on reading, takes only host counts from 1 and
    // would refuse the whole document.
    if (f.hosts == 0) continue;
    ojson j;
    j["test"] = label_of(m, i);
    j["hosts"] = f.hosts;
    j["mbps"] = stat_json(f.mbps);
    j["iops"] = stat_json(f.iops);
    j["lat_us"] = stat_json(f.lat_us);
    if (!f.histogram.empty()) {
      j["lat_percentiles_us"] = percentiles_json(f.histogram);
      // The percentiles may rest on fewer hosts than the medians do, because a row without a
      // histogram still counts towards "hosts"; this number shows how many stand behind them.
      j["hosts_with_histogram"] = f.hosts_with_histogram;
    }
    ojson below = ojson::array();
    for (size_t d : f.below) below.push_back(m.names[d]);
    j["below_median"] = std::move(below);
    j["judged"] = f.judged;
    ojson left_out = ojson::array();
    for (size_t d : f.left_out) left_out.push_back(m.names[d]);
    j["left_out"] = std::move(left_out);
    // fleet_key tells tests apart that differ only in `pass`, so one does not overwrite the other
    // in this object.
    fleet[fleet_key(m.tests[static_cast<size_t>(i)])] = std::move(j);
  }
  out["fleet"] = std::move(fleet);
  if (m.aggregate) out["aggregate"] = aggregate_json(*m.aggregate);
  out["warnings"] = m.warnings;
  // With the `replace` handler, bytes that are not valid UTF-8, such as in a directory name,
  // become the replacement character; the default handler would throw.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// "a.json has 64 MiB, ...; b.json has 128 MiB, ..." for every document
// whose value differs from the first one's.
// `head` and then, for each value, the files that have it, when they
// differ: "HEAD 64 MiB in a.json; 128 MiB in b.json".
void warn_if_values_differ(const std::vector<Document>& docs, const std::string& head,
                           std::string (*value)(const Document&),
                           std::vector<std::string>* warnings) {
  // Groups the files by value. The map finds a value again, while `order` keeps first appearance,
  // which the map would lose by sorting. `value` is a plain function pointer, so the lambdas
  // passed in cannot capture anything.
  std::map<std::string, std::string> files;  // value -> files
  std::vector<std::string> order;
  for (const Document& d : docs) {
    const std::string v = value(d);
    // This has to come before the next line, whose files[v] creates the entry and would make each
    // value look known already.
    if (files.find(v) == files.end()) order.push_back(v);
    files[v] += (files[v].empty() ? "" : ", ") + d.file;
  }
  // One value, or no documents at all, means there is nothing to warn about.
  if (order.size() < 2) return;
  std::string w = head;
  for (size_t i = 0; i < order.size(); ++i) {
    w += (i ? "; " : " ") + order[i] + " in " + files[order[i]];
  }
  warnings->push_back(w);
}

// `what` is put before " differ:", so it has to be a plural such as "the settings".
void warn_if_differs(const std::vector<Document>& docs, const char* what,
                     std::string (*value)(const Document&), std::vector<std::string>* warnings) {
  warn_if_values_differ(docs, std::string(what) + " differ:", value, warnings);
}

// Every test of a document's plan, selected or not: "SEQ1M Q8T1, RND4K
// Q1T1 Mix70".
std::string plan_tests_text(const Document& d) {
  // A copy, so that its mask can be widened to all tests. Two documents with the same tests but
  // different masks then give the same text and raise no warning here.
  RunPlan all = d.plan;
  all.mask = all.all_mask();
  return describe_tests(all);
}

// "the documents ran different tests: ... in a.json; ... in b.json" when
// their plans hold other tests (whatever their masks chose).
void warn_if_tests_differ(const std::vector<Document>& docs, std::vector<std::string>* warnings) {
  warn_if_values_differ(docs, "the documents ran different tests:", plan_tests_text, warnings);
}

// "the test data differ: unique in a.json; seed in b.json; figures made
// with other test data are not comparable: ..." when they do.
void warn_if_data_differs(const std::vector<Document>& docs, std::vector<std::string>* warnings) {
  // The warning goes to a local list first because the explanation is added to its end; the list
  // stays empty when the data agree.
  std::vector<std::string> w;
  warn_if_differs(docs, "the test data", [](const Document& d) {
    return std::string(data_name(d.plan.data));
  }, &w);
  for (const std::string& s : w) warnings->push_back(s + "; " + kOtherDataWarning);
}

// "io_uring" or "threads": how a document's runs asked to keep their
// transfers in flight. Figures of the two engines measure different
// methods at the same label.
std::string engine_text(const Document& d) {
  // The seed's plan runs as kestrum_start does, on threads.
  return d.plan.engine == KESTRUM_ENGINE_THREADS || d.plan.is_seed() ? "threads" : "io_uring";
}

// The count of rank orders of m values against n whose U (the pairs in
// which the m side is larger) is u, for every u: the exact null
// distribution, from f(m, n, u) = f(m - 1, n, u - n) + f(m, n - 1, u).
std::vector<double> u_counts(size_t m, size_t n) {
  // row[j] holds f(i, j, .) while i grows.
  std::vector<std::vector<double>> row(n + 1, std::vector<double>(1, 1.0));
  // At the start of a round row[j] is f(i - 1, j, .), beginning with f(0, j, .) = {1}: with no
  // value on the m side there is one order, and its U is 0.
  for (size_t i = 1; i <= m; ++i) {
    std::vector<double> first(1, 1.0);  // f(i, 0, .): only u = 0
    // The new row needs both f(i - 1, j, .) from `row` and f(i, j - 1, .) from itself, so it is
    // built apart and replaces `row` only when complete.
    std::vector<std::vector<double>> next(n + 1);
    next[0] = first;
    for (size_t j = 1; j <= n; ++j) {
      // U runs from 0 to i * j, the number of pairs, hence one more entry than that.
      std::vector<double> f(i * j + 1, 0.0);
      // If the largest of all values is on the m side, it beats all j values of the other side and
      // adds j to U; if it is on the n side, it adds nothing. For two against two this gives 1, 1,
      // 2, 1, 1, which sums to the 6 possible orders.
      for (size_t u = 0; u < row[j].size(); ++u) f[u + j] += row[j][u];        // largest is from m
      for (size_t u = 0; u < next[j - 1].size(); ++u) f[u] += next[j - 1][u];  // from n
      next[j] = std::move(f);
    }
    row = std::move(next);
  }
  return row[n];
}

// The MB/s of each run that measured test i.
std::vector<double> run_figures(const Document& d, int i) {
  // compare_documents passes -1 for a test that the plan does not hold; the result is then empty,
  // and rank_test_p answers 1 for an empty side.
  if (i < 0) return {};
  std::vector<double> out;
  for (const RunReport& r : d.runs) {
    // Runs that did not finish the test are left out, so the list can be shorter than d.runs. The
    // index is the position in the document's own plan, and each run must have an entry for it.
    if (r.tests[static_cast<size_t>(i)].done) out.push_back(r.tests[static_cast<size_t>(i)].mbps);
  }
  return out;
}

// An empty histogram gives nullopt and not 0, so that p99_not_judged can name the tests that have
// no such figure.
std::optional<double> p99_of(const Histogram& h) {
  if (h.empty()) return std::nullopt;
  return percentile_us(h, 0.99);
}

std::string device_text(const Document& d) {
  if (d.device) return d.device->name;
  return "no block device";
}

// The rule for too few runs to test. With several runs on both sides, ranges that overlap or touch
// count as noise: 100 to 110 against 108 to 120 overlaps, since 100 <= 120 and 108 <= 110. Only
// ranges wholly apart let the medians decide.
CompareVerdict verdict_of(const Stat& base, const Stat& now) {
  if (base.n > 1 && now.n > 1) {
    if (base.min <= now.max && now.min <= base.max) return CompareVerdict::within_noise;
    return now.median > base.median ? CompareVerdict::faster : CompareVerdict::slower;
  }
  // With a single run on either side there is no spread to compare, so a fixed margin around 1
  // stands in for it. The caller must have made sure that base.median is above 0, as
  // compare_documents does.
  const double ratio = now.median / base.median;
  if (ratio > 1 - kSingleRunNoise && ratio < 1 + kSingleRunNoise) {
    return CompareVerdict::within_noise;
  }
  return ratio > 1 ? CompareVerdict::faster : CompareVerdict::slower;
}

// The range is shown only from two runs up, as for one run it would repeat the median; a side
// without figures is "-".
std::string stat_cell(const Stat& s, bool utf8) {
  if (s.n == 0) return "-";
  std::string out = human_number(s.median);
  if (s.n > 1) {
    out += " (" + human_number(s.min) + (utf8 ? "\u2013" : "-") + human_number(s.max) + ")";
  }
  return out;
}

std::string side_line(const char* tag, const Document& d) {
  return std::string(tag) + d.file + ": " + d.name + ", " + d.started_at + ", " +
         settings_text(d);
}

// ---------------------------------------------------------------- reading

using json = nlohmann::json;

// Reads of what a merged document may leave out: a value absent or of
// another type gives the default.
std::string optional_text(const json& j, const char* key) {
  // The type is checked before get, which would otherwise throw on a number or null; a null
  // "device" therefore reads as an empty string.
  if (!j.is_object()) return "";
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into `j` or to the static empty list, so `j` must outlive its use. The empty
// list is static because a local one would be gone when the caller iterates over it.
const json& optional_list(const json& j, const char* key) {
  static const json kEmpty = json::array();
  if (!j.is_object()) return kEmpty;
  const auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

// The number N of "kestrum-merge/N", or -1 when `j` has no such schema.
int merge_schema_number(const json& j) {
  if (!j.is_object()) return -1;
  const std::string schema = optional_text(j, "schema");
  // rfind with position 0 tests only the start of the text, so the prefix further inside does not
  // count.
  if (schema.rfind(kMergeSchemaPrefix, 0) != 0) return -1;
  // sizeof includes the terminating zero, hence the - 1. This works only while kMergeSchemaPrefix
  // is an array; for a pointer sizeof would be the pointer's size.
  const std::string n = schema.substr(sizeof kMergeSchemaPrefix - 1);
  // At most eight digits keeps std::stoi within int, so it cannot throw here; signs, spaces and
  // trailing text are refused as well.
  if (n.empty() || n.size() > 8 || n.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(n);
}

// The index in `tests` of the test that `name` (a fleet_key or a label)
// names, appending it when new; -1 when it names none.
int test_of_name(const std::string& name, std::vector<Row>* tests) {
  const Result<Row> r = row_of_fleet_key(name);
  if (!r) return -1;
  // A list of one row cannot repeat itself, so place_rows returns an index here and not -1.
  return place_rows({*r}, tests)[0];
}

// Absent and false look the same in the result. Where an absent flag has to mean true, as with
// "judged" and "in_median", the caller checks for the key first.
bool optional_flag(const json& j, const char* key) {
  if (!j.is_object()) return false;
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

double optional_number(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  const auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// A figure over runs or hosts: {"median", "min", "max"}, of `n`; a figure
// left out reads as 0.
Stat stat_in(const json& j, int n) {
  // `n` comes from the caller, since the count stands beside the figure in the row and not inside
  // what is read here.
  Stat s;
  s.n = n;
  s.median = optional_number(j, "median");
  s.min = optional_number(j, "min");
  s.max = optional_number(j, "max");
  return s;
}

// The shown percentiles of a row or summary, where it has them.
std::array<std::optional<double>, kQuantileCount> shown_percentiles(const json& row) {
  std::array<std::optional<double>, kQuantileCount> out;
  if (!row.is_object()) return out;
  const auto p = row.find("lat_percentiles_us");
  if (p == row.end() || !p->is_object()) return out;
  for (int q = 0; q < kQuantileCount; ++q) {
    const auto v = p->find(kQuantiles[q].key);
    // The comparison with end() must stand before is_number(), which may not be called on the end
    // iterator. A quantile that is not shown stays empty even if the document has a value for it.
    if (kQuantiles[q].shown && v != p->end() && v->is_number()) out[q] = v->get<double>();
  }
  return out;
}

// A count of a merged document (runs, hosts) from 1 to `max`.
Result<int> count_in(const json& v, const std::string& what, int max) {
  // Negative numbers and fractions fail the first check. The rest compares as 64-bit values, so a
  // huge count is refused before the cast to int could change it.
  if (!v.is_number_unsigned() || v.get<uint64_t>() < 1 ||
      v.get<uint64_t>() > static_cast<uint64_t>(max)) {
    return Error{what + " is " + v.dump() + ", not a count from 1 to " + std::to_string(max)};
  }
  return static_cast<int>(v.get<uint64_t>());
}

// The figures of one merged row or fleet summary, each within what a
// device can give, so that no chart or table meets an absurd one.
Result<> check_merged(const std::string& what, const Stat& mbps, const Stat& iops, const Stat& lat,
                      const std::array<std::optional<double>, kQuantileCount>& percentiles) {
  // Each figure is paired with the limit of its own unit, and median, min and max are all held to
  // it. The percentiles further down are latencies and share the latency limit.
  const std::pair<const Stat*, double> kStats[] = {
      {&mbps, kMaxFigureMbps}, {&iops, kMaxFigureIops}, {&lat, kMaxFigureLatencyUs}};
  for (const auto& [stat, max] : kStats) {
    for (const double v : {stat->median, stat->min, stat->max}) {
      if (Result<> r = check_figure(what, v, max); !r) return r;
    }
  }
  for (const std::optional<double>& p : percentiles) {
    if (!p) continue;
    if (Result<> r = check_figure(what, *p, kMaxFigureLatencyUs); !r) return r;
  }
  return {};
}

// Required fields are read with at() and get, which throw when the field is missing or has the
// wrong type; merged_document_of catches that, so this function must be called from within its try
// block. Documents come first, then rows, then the fleet, because f.tests grows as they are read
// and the stored test indices follow that order.
Result<MergedDocument> read_merged(const json& j, const std::string& file) {
  MergedDocument f;
  for (const json& d : j.at("documents")) {
    MergedDocument::Source src;
    src.file = d.at("file").get<std::string>();
    src.host = d.at("host").get<std::string>();
    src.hostname = optional_text(d, "hostname");
    src.started_at = optional_text(d, "started_at");
    src.error = optional_text(d, "error");
    if (const auto t = d.find("target"); t != d.end() && t->is_object()) {
      src.dir = optional_text(*t, "dir");
      src.fs_type = optional_text(*t, "fs_type");
      src.memory = optional_flag(*t, "memory");
      src.device = optional_text(*t, "device");
    }
    if (const auto p = d.find("settings"); p != d.end() && p->is_object()) {
      // Bounded as a result document's settings are: a hostile file gets
      // zeros, which the page shows as nothing known.
      std::vector<Row> rows;
      for (const json& k : optional_list(*p, "rows")) {
        const Result<Row> r = k.is_string() ? row_of_fleet_key(k.get<std::string>())
                                            : Result<Row>(Error{"not a test"});
        // One unreadable entry discards the whole list, not just itself: the mask counts
        // positions, and a gap would shift the tests after it.
        if (!r) {
          rows.clear();
          break;
        }
        rows.push_back(*r);
      }
      // A list that is too long is dropped like an unreadable one. The cap also bounds the shift
      // in the mask check below.
      if (rows.size() > static_cast<size_t>(kMaxTests)) rows.clear();
      // No usable list means the seed's tests, which is also what merge_json implies when it
      // writes no "rows".
      if (rows.empty()) rows = seed_rows();
      // The numbers are read as double so that they can be compared with their limits before the
      // casts; converting a double that does not fit the integer type is undefined.
      const double size = optional_number(*p, "size_mb");
      const double ms = optional_number(*p, "duration_ms");
      const double mask = optional_number(*p, "mask");
      const double runs = optional_number(*p, "runs");
      // One value out of range leaves the whole plan at its default. The mask may only have bits
      // for existing rows: with eight rows, 255 passes and 256 does not.
      if (size >= 0 && size <= INT32_MAX && ms >= 0 && ms <= UINT32_MAX && mask >= 0 &&
          mask < static_cast<double>(uint64_t{1} << rows.size()) && runs >= 0 &&
          runs <= kMaxRuns) {
        src.plan = RunPlan{static_cast<int32_t>(size), static_cast<uint32_t>(ms),
                           static_cast<uint32_t>(mask), static_cast<int>(runs)};
        src.plan.rows = std::move(rows);
      }
    }
    src.engine = optional_text(d, "engine");
    src.data = optional_text(d, "data");
    // The union of the plans first, as the merge that wrote it had it.
    place_rows(src.plan.rows, &f.tests);
    f.documents.push_back(std::move(src));
  }
  for (const json& r : j.at("rows")) {
    MergedDocument::Row row;
    row.host = r.at("host").get<std::string>();
    // Normally the test is already known from the plans; a name they do not have is appended, so
    // that the row is kept.
    row.test = test_of_name(r.at("test").get<std::string>(), &f.tests);
    if (row.test < 0) {
      return Error{file + ": unknown test " + printable(r.at("test").get<std::string>())};
    }
    // The beginning of the messages for this row, such as "a.json: SEQ1M Q8T1 of web"; the host's
    // name comes from the file and goes through printable().
    const std::string what = file + ": " + row_label(f.tests[static_cast<size_t>(row.test)]) +
                             " of " + printable(row.host);
    // A row with zero runs is refused: merge_documents makes rows only for tests that have
    // figures.
    const Result<int> runs = count_in(r.at("runs"), what + ": runs", kMaxRuns);
    if (!runs) return runs.error();
    row.runs = *runs;
    row.mbps = stat_in(r.at("mbps"), row.runs);
    row.iops = stat_in(r.at("iops"), row.runs);
    row.lat_us = stat_in(r.at("lat_us"), row.runs);
    row.lat_pct_us = shown_percentiles(r);
    if (Result<> ok = check_merged(what, row.mbps, row.iops, row.lat_us, row.lat_pct_us); !ok) {
      return ok.error();
    }
    if (f.tests[static_cast<size_t>(row.test)].mix()) {
      for (const bool write : {false, true}) {
        const auto side = r.find(write ? "write_side" : "read_side");
        // A missing side leaves the row's default values and is no error; a side that is there
        // must have all three figures, or at() throws.
        if (side == r.end() || !side->is_object()) continue;
        std::array<Stat, 3>& out = write ? row.write_side : row.read_side;
        out = {stat_in(side->at("mbps"), row.runs), stat_in(side->at("iops"), row.runs),
               stat_in(side->at("lat_us"), row.runs)};
        const std::string part = what + (write ? " (write side)" : " (read side)");
        if (Result<> ok = check_merged(part, out[0], out[1], out[2], {}); !ok) return ok.error();
      }
    }
    const auto below = r.find("below_median");
    row.below = below != r.end() && below->is_boolean() && below->get<bool>();
    // An absent flag means that the host counted. A flag that is there but is not a boolean reads
    // as false.
    row.in_median = !r.contains("in_median") || optional_flag(r, "in_median");
    f.rows.push_back(std::move(row));
  }
  for (const auto& [key, v] : j.at("fleet").items()) {
    MergedDocument::Summary s;
    s.test = test_of_name(key, &f.tests);
    if (s.test < 0) return Error{file + ": unknown test " + printable(key)};
    const std::string what = file + ": the fleet's " + row_label(f.tests[static_cast<size_t>(s.test)]);
    const Result<int> hosts = count_in(v.at("hosts"), what + ": hosts", INT32_MAX);
    if (!hosts) return hosts.error();
    s.hosts = *hosts;
    // The number of hosts is kept in s.hosts; the `n` of these three figures does not carry it.
    s.mbps = stat_in(v.at("mbps"), 1);
    s.iops = stat_in(v.at("iops"), 1);
    s.lat_us = stat_in(v.at("lat_us"), 1);
    s.lat_pct_us = shown_percentiles(v);
    if (Result<> ok = check_merged(what, s.mbps, s.iops, s.lat_us, s.lat_pct_us); !ok) {
      return ok.error();
    }
    for (const json& b : optional_list(v, "below_median")) {
      if (b.is_string()) s.below.push_back(b.get<std::string>());
    }
    for (const json& b : optional_list(v, "left_out")) {
      if (b.is_string()) s.left_out.push_back(b.get<std::string>());
    }
    // As with "in_median", an absent flag means true.
    s.judged = !v.contains("judged") || optional_flag(v, "judged");
    f.fleet.push_back(std::move(s));
  }
  for (const json& w : optional_list(j, "warnings")) {
    if (w.is_string()) f.warnings.push_back(w.get<std::string>());
  }
  // json keeps object keys sorted by name, so the loop above met the tests alphabetically; this
  // puts them back in the order of f.tests.
  std::sort(f.fleet.begin(), f.fleet.end(),
            [](const MergedDocument::Summary& a, const MergedDocument::Summary& b) {
              return a.test < b.test;
            });
  return f;
}

}  // namespace

// This decides what shares a line in a merge or a comparison. A field of Row that changes what is
// measured has to be compared here, or place_rows would treat two different tests as one.
bool same_test(const Row& a, const Row& b) {
  return a.random == b.random && a.read_pct == b.read_pct && a.block_size == b.block_size &&
         a.in_flight == b.in_flight && a.threads == b.threads && a.pass == b.pass;
}

namespace {
// Written by fleet_key and taken off again by row_of_fleet_key, so that a key read back gives the
// same `pass`.
constexpr std::string_view kPassSuffix = "-pass";
}  // namespace

std::string fleet_key(const Row& r) {
  return row_key(r) + (r.pass ? std::string(kPassSuffix) : std::string());
}

Result<Row> row_of_fleet_key(std::string_view key) {
  // The key must be longer than the suffix: a bare "-pass" is left whole for parse_row_key to
  // judge, instead of becoming an empty name.
  const bool pass = key.size() > kPassSuffix.size() &&
                    key.substr(key.size() - kPassSuffix.size()) == kPassSuffix;
  if (pass) key.remove_suffix(kPassSuffix.size());
  Result<std::vector<Row>> rows = parse_row_key(key);
  if (!rows) return rows.error();
  // parse_row_key can return more than one row for a name, but a key of the fleet stands for a
  // single test.
  if (rows->size() != 1) {
    return Error{"test '" + std::string(key) + "' names a read and a write, not one test"};
  }
  Row r = rows->front();
  r.pass = pass;
  if (!pass) return r;
  // parse_row_key saw the name without its suffix, so the row with `pass` set still has to be
  // checked as a combination before it is handed out.
  if (std::optional<Error> e = check_rows({r}, KESTRUM_ENGINE_THREADS)) return *e;
  return r;
}

std::string not_judged_text(int hosts) {
  return "none judged: " + std::to_string(hosts) + " hosts, " + std::to_string(kFlagMinHosts) +
         " needed";
}

std::optional<TableFormat> parse_table_format(std::string_view text) {
  if (text == "text") return TableFormat::text;
  if (text == "json") return TableFormat::json;
  if (text == "csv") return TableFormat::csv;
  if (text == "markdown" || text == "md") return TableFormat::markdown;
  return std::nullopt;
}

// Works in stages that depend on each other: unique names, then all rows and the union of tests,
// then the figures per test, then the flags against those figures, and the warnings at the end.
// Rows refer to documents by index into `docs`, so the same vector has to be given to
// render_merge.
MergeReport merge_documents(const std::vector<Document>& docs, bool count_memory) {
  MergeReport m;
  std::map<std::string, int> uses;
  // The names are counted before any is built, so that the first of two equal names gets its file
  // added too: two documents named web become "web (a.json)" and "web (b.json)".
  for (const Document& d : docs) ++uses[d.name];
  for (const Document& d : docs) {
    m.names.push_back(uses[d.name] > 1 ? d.name + " (" + d.file + ")" : d.name);
  }
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::vector<int> at = place_rows(docs[d].plan.rows, &m.tests);
    // Entry k of `at` belongs to test k of the document, as both follow its plan; the loop stops
    // at the shorter of the two.
    for (size_t k = 0; k < at.size() && k < docs[d].tests.size(); ++k) {
      const TestRecord& t = docs[d].tests[k];
      // Skips a test that the plan repeats and one that has no finished run; neither may reach the
      // median.
      if (at[k] < 0 || t.mbps.n == 0) continue;
      m.rows.push_back({d, at[k], t, false});
    }
  }
  // Only now is the union of tests complete; sized any earlier, the vector would miss tests that
  // later documents add.
  m.fleet.resize(m.tests.size());
  // Kept per document and not per test, so that a host left out of several tests gets one warning.
  std::vector<bool> left_out(docs.size(), false);
  for (int i = 0; i < static_cast<int>(m.fleet.size()); ++i) {
    FleetTest& f = m.fleet[static_cast<size_t>(i)];
    // Memory measures memory: beside a host on storage it would move the
    // median of storage, so it is shown but not counted.
    bool storage = false;
    for (const HostRow& r : m.rows) storage = storage || (r.test == i && !docs[r.doc].memory);
    std::vector<double> mbps, iops, lat;
    for (HostRow& r : m.rows) {
      if (r.test != i) continue;
      // Memory hosts drop out only if this test also has a host on storage and the caller did not
      // ask to count them. When all hosts of a test are on memory, they are compared with one
      // another.
      r.in_median = storage && !count_memory ? !docs[r.doc].memory : true;
      if (!r.in_median) {
        f.left_out.push_back(r.doc);
        left_out[r.doc] = true;
        continue;
      }
      // Each host gives one value, its own median, so a host with more runs weighs no more than
      // the others. The histograms are added as a whole instead, and the percentiles are taken
      // from the sum.
      mbps.push_back(r.record.mbps.median);
      iops.push_back(r.record.iops.median);
      lat.push_back(r.record.lat_us.median);
      f.histogram.merge(r.record.histogram);
      if (!r.record.histogram.empty()) ++f.hosts_with_histogram;
    }
    f.hosts = static_cast<int>(mbps.size());
    f.mbps = summarize(mbps);
    f.iops = summarize(iops);
    f.lat_us = summarize(lat);
    f.judged = f.hosts >= kFlagMinHosts;
    // A second pass over the rows, because the median they are held against exists only after the
    // first. With the 20% of the table's heading and a median of 1000 MB/s, a host at 790 is
    // flagged and one at 810 is not.
    for (HostRow& r : m.rows) {
      if (r.test != i || !f.judged || !r.in_median ||
          !(r.record.mbps.median < kFlagBelowMedian * f.mbps.median)) {
        continue;
      }
      r.flagged = true;
      f.below.push_back(r.doc);
    }
  }
  for (size_t d = 0; d < docs.size(); ++d) {
    if (!left_out[d]) continue;
    // fs_text gets false because the sentence already says that the file system is in memory.
    m.warnings.push_back(m.names[d] + " (" + docs[d].file + ") is on a memory file system (" +
                         fs_text(docs[d].fs_type, false) +
                         "): left out of the fleet's median beside hosts on storage");
  }
  // measure_text leaves the number of runs out, which may differ in a merge; compare_documents
  // uses the stricter settings_text.
  warn_if_differs(docs, "the settings", measure_text, &m.warnings);
  warn_if_tests_differ(docs, &m.warnings);
  warn_if_data_differs(docs, &m.warnings);
  warn_if_differs(docs, "the engines", engine_text, &m.warnings);
  warn_if_differs(docs, "the kestrum versions", [](const Document& d) {
    return "kestrum " + d.cli_version + " (library " + d.lib_version + ")";
  }, &m.warnings);
  return m;
}

std::string render_merge(const std::vector<Document>& docs, const MergeReport& m,
                         TableFormat format, bool utf8) {
  // The text format leaves the switch and is handled by the return after it, which also gives the
  // function a result on all paths. `utf8` matters only there.
  switch (format) {
    case TableFormat::json: return merge_json(docs, m);
    case TableFormat::csv: return merge_csv(docs, m);
    case TableFormat::markdown: return merge_markdown(docs, m);
    case TableFormat::text: break;
  }
  return merge_text(docs, m, utf8);
}

const char* verdict_name(CompareVerdict v) {
  switch (v) {
    case CompareVerdict::faster: return "faster";
    case CompareVerdict::slower: return "slower";
    case CompareVerdict::within_noise: break;
  }
  return "within noise";
}

// The two-sided rank test of Mann and Whitney: how likely a split at least this uneven would be if
// both sides came from the same source. Swapping `a` and `b` gives the same result. Five runs
// against five with no overlap give U = 0, one of 252 orders, so p = 2 / 252, about 0.008.
double rank_test_p(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t m = a.size(), n = b.size();
  if (m == 0 || n == 0) return 1;
  double u = 0;  // pairs in which a is larger, a tie as half
  for (const double x : a) {
    for (const double y : b) u += x > y ? 1.0 : x == y ? 0.5 : 0.0;
  }
  const double mn = static_cast<double>(m) * static_cast<double>(n);
  // The pairs won by either side add up to mn, so the smaller count measures the imbalance
  // whichever side is ahead.
  const double low = std::min(u, mn - u);
  // Up to 20 a side the orders are counted exactly; their total, at most 137846528820 for 20
  // against 20, is still an exact double.
  if (m <= 20 && n <= 20) {
    const std::vector<double> counts = u_counts(m, n);
    double total = 0, tail = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      total += counts[k];
      // Ties can make `low` end in a half, while the counts exist only for whole U. Rounding up
      // takes more into the tail, so p comes out larger rather than smaller.
      if (static_cast<double>(k) <= std::ceil(low)) tail += counts[k];
    }
    // Doubling covers both tails but counts the middle twice, which can exceed 1: two against two
    // with U = 2 gives 2 * 4 / 6.
    return std::min(1.0, 2 * tail / total);
  }
  // Normal approximation: the variance less the ties' share, and half a
  // step towards the mean.
  std::vector<double> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  double ties = 0;
  // Steps from one group of equal values to the next in the sorted list. A value on its own adds 1
  // - 1 = 0, a pair adds 8 - 2 = 6.
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    const double t = static_cast<double>(j - i);
    ties += t * t * t - t;
    i = j;
  }
  const double total = static_cast<double>(m + n);
  // Without ties this is the usual mn(m + n + 1) / 12. One side has more than 20 values here and
  // the other at least one, so the division by total - 1 cannot meet a zero.
  const double var = mn / 12 * ((total + 1) - ties / (total * (total - 1)));
  // If all values are equal, the ties' share is total + 1 and the variance is 0; there is no
  // difference to find, and the division below must not happen.
  if (var <= 0) return 1;
  const double z = (mn / 2 - low - 0.5) / std::sqrt(var);
  // `low` lies at or below the mean, but the half step can push z under 0 when it is close to it;
  // erfc would then give more than 1.
  if (z <= 0) return 1;
  // erfc(z / sqrt 2) is the area of both tails of the normal curve beyond z, about 0.05 for z =
  // 1.96, so no doubling is needed.
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}

// The missing sides must be asked for first: compare_documents sets a verdict only when both have
// figures, so the field says nothing about such a row.
std::string row_verdict(const CompareRow& r) {
  if (r.base.n == 0) return "only in NEW";
  if (r.now.n == 0) return "only in BASE";
  return verdict_name(r.verdict);
}

bool CompareReport::shares_a_test() const {
  return std::any_of(rows.begin(), rows.end(),
                     [](const CompareRow& r) { return r.base.n > 0 && r.now.n > 0; });
}

// Lines the two plans up by test and not by position, judges each test that both sides measured,
// then lists what else differs between the documents. A test measured on one side only keeps its
// row, without a ratio or a p.
CompareReport compare_documents(const Document& base, const Document& now) {
  CompareReport c;
  bool untested = false;  // a faster or slower that no test over runs stands behind
  // Each test of either plan, and where each side's plan holds it (-1:
  // not there).
  std::vector<Row> tests;
  const std::vector<int> base_at = place_rows(base.plan.rows, &tests);
  const std::vector<int> now_at = place_rows(now.plan.rows, &tests);
  // These turn the positions around, from a test of the union to its place in each plan. Base A, B
  // against new B, C gives the tests A, B, C, with 0, 1, -1 for the base and -1, 0, 1 for the new
  // one. They are sized only after both plans are placed.
  std::vector<int> in_base(tests.size(), -1), in_now(tests.size(), -1);
  for (size_t k = 0; k < base_at.size(); ++k) {
    if (base_at[k] >= 0) in_base[static_cast<size_t>(base_at[k])] = static_cast<int>(k);
  }
  for (size_t k = 0; k < now_at.size(); ++k) {
    if (now_at[k] >= 0) in_now[static_cast<size_t>(now_at[k])] = static_cast<int>(k);
  }
  // Stands in for a test that a plan does not hold, with no runs counted; static, so that the
  // references below stay valid.
  static const TestRecord kNone;
  for (size_t t = 0; t < tests.size(); ++t) {
    const int bi = in_base[t], ni = in_now[t];
    const TestRecord& bt = bi >= 0 ? base.tests[static_cast<size_t>(bi)] : kNone;
    const TestRecord& nt = ni >= 0 ? now.tests[static_cast<size_t>(ni)] : kNone;
    const Stat& b = bt.mbps;
    const Stat& n = nt.mbps;
    if (b.n == 0 && n.n == 0) continue;
    CompareRow row;
    row.test = tests[t];
    row.base = b;
    row.now = n;
    // A base of 0 would make the ratio a division by zero. Such a row keeps its default ratio, and
    // the code that prints or judges rows takes only a ratio above 0 as real.
    if (b.n > 0 && n.n > 0 && b.median > 0) {
      row.ratio = n.median / b.median;
      if (b.n >= kTestedRuns && n.n >= kTestedRuns) {
        // The rank test needs the figure of each run, which the Stat no longer has, so they are
        // collected again from the runs.
        row.p = rank_test_p(run_figures(base, bi), run_figures(now, ni));
        // A p above kSignificance is noise whatever the medians say, and equal medians are too,
        // since there would be no direction to report.
        row.verdict = *row.p > kSignificance || n.median == b.median ? CompareVerdict::within_noise
                      : n.median > b.median                          ? CompareVerdict::faster
                                                                     : CompareVerdict::slower;
      } else {
        // With too few runs on a side the simpler rule of ranges decides. Only a "faster" or
        // "slower" found this way triggers the warning at the end; "within noise" claims nothing
        // that needs it.
        row.verdict = verdict_of(b, n);
        untested = untested || row.verdict != CompareVerdict::within_noise;
      }
      row.base_p99_us = p99_of(bt.histogram);
      row.now_p99_us = p99_of(nt.histogram);
    }
    c.rows.push_back(row);
  }
  // The warning helpers take a vector of documents, so the two are copied into one, base first,
  // which also puts its value first in the messages.
  const std::vector<Document> both = {base, now};
  // What was measured where: a change in any of them is a change of the
  // target, not of the code under test.
  warn_if_differs(both, "the directories", [](const Document& d) { return d.dir; },
                  &c.differences);
  warn_if_differs(both, "the file systems", [](const Document& d) {
    return d.fs_type.empty() ? std::string("unknown") : d.fs_type;
  }, &c.differences);
  warn_if_differs(both, "the kinds of storage", [](const Document& d) {
    return std::string(d.memory ? "memory" : "not memory");
  }, &c.differences);
  warn_if_differs(both, "the devices", device_text, &c.differences);
  // Unlike in a merge, this text is the one for SettingsForm::merged and not measure_text, so the
  // wording of the two warnings can differ.
  warn_if_differs(both, "the settings", settings_text, &c.differences);
  warn_if_tests_differ(both, &c.differences);
  warn_if_data_differs(both, &c.differences);
  warn_if_differs(both, "the engines", engine_text, &c.differences);
  // The copy is taken before the versions are compared, so a different kestrum version is a
  // warning but does not appear in `differences`.
  c.warnings = c.differences;
  warn_if_differs(both, "the kestrum versions", [](const Document& d) {
    return "kestrum " + d.cli_version + " (library " + d.lib_version + ")";
  }, &c.warnings);
  if (untested) {
    c.warnings.push_back("\"faster\" and \"slower\" with fewer than " +
                         std::to_string(kTestedRuns) +
                         " runs on a side are untested: one noisy run can make them; "
                         "a trustworthy gate needs -n 5 on each side");
  }
  return c;
}

std::string render_compare(const Document& base, const Document& now, const CompareReport& c,
                           TableFormat format, bool utf8) {
  const auto verdict_cell = row_verdict;
  if (format == TableFormat::json) {
    ojson out;
    out["schema"] = "kestrum-compare/1";
    out["base"] = base.file;
    out["new"] = now.file;
    ojson tests = ojson::object();
    for (const CompareRow& r : c.rows) {
      ojson j;
      j["test"] = row_label(r.test);
      // Figures that do not exist are left out of the JSON rather than written as 0; the verdict
      // is there for each row.
      if (r.base.n > 0) j["base_mbps"] = stat_json(r.base);
      if (r.now.n > 0) j["new_mbps"] = stat_json(r.now);
      if (r.ratio > 0) j["ratio"] = r.ratio;
      j["verdict"] = verdict_cell(r);
      if (r.p) j["p"] = *r.p;
      if (r.base_p99_us) j["base_p99_us"] = *r.base_p99_us;
      if (r.now_p99_us) j["new_p99_us"] = *r.now_p99_us;
      tests[fleet_key(r.test)] = std::move(j);
    }
    out["tests"] = std::move(tests);
    out["warnings"] = c.warnings;
    return out.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
  }
  const bool text = format == TableFormat::text;
  const std::vector<std::string> heads = {"Test", "BASE MB/s", "NEW MB/s", "NEW/BASE", "Verdict"};
  std::vector<std::vector<std::string>> rows;
  for (const CompareRow& r : c.rows) {
    // The en dash in a range depends on `utf8` only for text; markdown gets it in any case.
    rows.push_back({row_label(r.test), stat_cell(r.base, utf8 || !text),
                    stat_cell(r.now, utf8 || !text), r.ratio > 0 ? fixed(r.ratio, 3) : "-",
                    verdict_cell(r)});
  }
  if (format == TableFormat::csv) {
    Table t;
    t.heads = {{"test", "op", "base_mbps", "base_min", "base_max", "new_mbps", "new_min",
                "new_max", "ratio", "verdict"}};
    t.align.assign(t.heads[0].size(), Align::left);
    for (const CompareRow& r : c.rows) {
      const auto [test, op] = csv_test(r.test);
      // The columns for both sides are written even for a test that only one of them has; the
      // verdict, such as "only in NEW", tells which side is absent.
      t.rows.push_back({test, op,
                        fixed(r.base.median, 2), fixed(r.base.min, 2), fixed(r.base.max, 2),
                        fixed(r.now.median, 2), fixed(r.now.min, 2), fixed(r.now.max, 2),
                        fixed(r.ratio, 4), verdict_cell(r)});
    }
    return csv_table(t);
  }
  if (format == TableFormat::markdown) {
    std::string out = "**kestrum compare**  \nBASE: " + markdown_cell(side_line("", base)) +
                      "  \nNEW: " + markdown_cell(side_line("", now)) + "\n\n" +
                      markdown_table(make_table(heads, rows, 1));
    if (!c.warnings.empty()) out += "\n";
    for (const std::string& w : c.warnings) out += "*Warning: " + markdown_cell(w) + ".*  \n";
    return out;
  }
  std::string out = printable(side_line("BASE  ", base)) + "\n" +
                    printable(side_line("NEW   ", now)) + "\n\n" +
                    text_table(free_last(make_table(heads, rows, 1)));
  for (const std::string& w : c.warnings) out += "Warning  " + printable(w) + "\n";
  return out;
}

// True for any schema number, even one this program cannot read, so that merged_document_of can
// explain the refusal.
bool is_merged_document(const nlohmann::json& j) { return merge_schema_number(j) >= 0; }

Result<MergedDocument> merged_document_of(const nlohmann::json& j, const std::string& file) {
  const int number = merge_schema_number(j);
  const std::string schema = number >= 0 ? optional_text(j, "schema") : "";
  // Checked before anything is read, so a newer document gets advice to update and not a complaint
  // about some field.
  if (number > kMergeSchemaNumber) {
    return Error{file + ": schema " + schema + " is newer than this kestrum reads (" +
                 kMergeSchemaPrefix + std::to_string(kMergeSchemaNumber) +
                 "); use a newer kestrum"};
  }
  // Covers both -1, no such schema, and "kestrum-merge/0", which parses as a number but is not a
  // version that can be read.
  if (number < 1) return Error{file + ": unknown schema " + schema};
  try {
    Result<MergedDocument> m = read_merged(j, file);
    if (!m) return m;
    // read_merged does not set the number itself, so it is filled in here once the rest has been
    // read.
    m->schema = number;
    // Inside the try block as well, so that a JSON exception from it becomes the same kind of
    // message.
    Result<std::optional<ScheduleMerge>> aggregate = aggregate_of(j, file);
    if (!aggregate) return aggregate.error();
    m->aggregate = std::move(*aggregate);
    return m;
  } catch (const json::exception& e) {
    // The JSON library reports a missing field or a wrong type by
    // exception; it stops here.
    return Error{file + ": malformed merged document: " + std::string(e.what())};
  }
}

std::vector<std::string> slower_tests(const CompareReport& c, double pct) {
  std::vector<std::string> out;
  for (const CompareRow& r : c.rows) {
    // All three conditions must hold. With pct 5, a "slower" at 0.94 is listed and one at 0.96 is
    // not, and a ratio of 0.94 that counts as noise is not listed either.
    if (r.ratio > 0 && r.verdict == CompareVerdict::slower && r.ratio < 1 - pct / 100) {
      out.push_back(row_label(r.test) + ": NEW/BASE " + fixed(r.ratio, 3) +
                    ", slower" + (r.p ? " (p = " + fixed(*r.p, 3) + ")" : ""));
    }
  }
  return out;
}

bool slower_by_more_than(const CompareReport& c, double pct) {
  return !slower_tests(c, pct).empty();
}

// For latency higher is worse, so the limit lies above the base: with pct 10 and a base of 200 us,
// 230 is listed and 210 is not. No verdict on noise is consulted, only the two percentiles.
std::vector<std::string> p99_slower_tests(const CompareReport& c, double pct) {
  std::vector<std::string> out;
  for (const CompareRow& r : c.rows) {
    // Tests lacking either figure are passed over here and named by p99_not_judged instead.
    if (!r.base_p99_us || !r.now_p99_us) continue;
    if (*r.now_p99_us > *r.base_p99_us * (1 + pct / 100)) {
      out.push_back(row_label(r.test) + ": p99 " + human_number(*r.now_p99_us) +
                    " us against " + human_number(*r.base_p99_us) + " us");
    }
  }
  return out;
}

std::vector<std::string> p99_not_judged(const CompareReport& c) {
  std::vector<std::string> out;
  for (const CompareRow& r : c.rows) {
    // A row without a ratio was not compared at all and is no gap in the latency check; what
    // remains are compared tests with a percentile missing on at least one side.
    if (r.ratio <= 0 || (r.base_p99_us && r.now_p99_us)) continue;
    const char* side = !r.base_p99_us && !r.now_p99_us ? "none in BASE or NEW"
                       : !r.base_p99_us               ? "none in BASE"
                                                      : "none in NEW";
    out.push_back(row_label(r.test) + " (" + side + ")");
  }
  return out;
}

}  // namespace kcli
