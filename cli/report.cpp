// The library's result report as data, the median and spread over runs, and
// the text, markdown, CSV and JSON renderings.
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "options.h"
#include "terminal.h"

namespace kcli {

namespace {

using nlohmann::json;

// The three figures of a test, in the order the tables show them.
constexpr int kFigureCount = 3;
// Decimals for markdown and CSV, indexed like figure(): MB/s with two, IOPS and latency with one.
// The text table goes through human_number instead, which picks its decimals by size.
constexpr int kDecimals[kFigureCount] = {2, 1, 1};

// Measures with columns() rather than s.size(), because a cell may hold multi-byte characters such
// as the dash of a range. Text that is already wide enough comes back uncut, so an oversized cell
// shifts its line but loses no digits.
std::string pad_left(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

// text_row hands in bars that are already painted, so the alignment relies on columns() leaving
// colour codes out of the count.
std::string pad_right(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Has to run before a whole line is painted: a colour code after the trailing spaces would hide
// them from this loop.
void trim_right(std::string* s) {
  while (!s->empty() && s->back() == ' ') s->pop_back();
}

// snprintf stops at 63 characters, so an enormous value is cut short and cannot run past the
// buffer.
std::string fixed(double v, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The index order here is the column order of the tables and of kDecimals, so all of them change
// together. The reference points into `t`, which has to outlive it.
const Stat& figure(const TestStat& t, int f) {
  return f == 0 ? t.mbps : f == 1 ? t.iops : t.lat_us;
}

// Shared by the text and markdown reports. ctx.runs is the number of runs asked for; runs_line
// reports separately when fewer of them delivered figures.
std::string settings_line(const Context& ctx) {
  std::string s = std::to_string(ctx.size_mb) + " MiB test file, " +
                  seconds_text(ctx.duration_ms) + " s per test, " +
                  std::to_string(count_tests(ctx.mask)) + " of " + std::to_string(kTestCount) +
                  " tests, " + std::to_string(ctx.runs) + (ctx.runs == 1 ? " run" : " runs");
  if (ctx.runs > 1) s += " (median; min-max below)";
  return s;
}

// When some runs did not finish, how many runs each figure comes from:
// "SEQ1M Q8T1 Read from 2 runs; SEQ1M Q8T1 Write from 1 run". Empty when
// every measured figure comes from every run asked for.
std::string runs_line(const Context& ctx, const Stats& stats) {
  // Tests are grouped by how many runs measured them, with the largest count first. With three
  // runs asked for, tests measured 3, 3 and 2 times give two entries: 3 with two bits set, then 2
  // with one.
  std::map<int, uint32_t, std::greater<>> by_count;  // runs -> tests
  for (int i = 0; i < kTestCount; ++i) {
    if (stats[i].mbps.n > 0) by_count[stats[i].mbps.n] |= kPlan[i].bit;
  }
  // A single group equal to ctx.runs means that nothing is missing. An empty map means that no
  // test was measured, which the reports show in their own way.
  if (by_count.empty() || (by_count.size() == 1 && by_count.begin()->first == ctx.runs)) {
    return "";
  }
  auto runs = [](int n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); };
  // One group below ctx.runs needs no list of tests: two finished runs of three give "every figure
  // from 2 of 3 runs".
  if (by_count.size() == 1) {
    return "every figure from " + std::to_string(by_count.begin()->first) + " of " +
           runs(ctx.runs);
  }
  std::string out;
  for (const auto& [n, mask] : by_count) {
    out += (out.empty() ? "" : "; ") + describe_tests(mask) + " from " + runs(n);
  }
  return out;
}

// The first detail present is set off by a colon and a device after a file system by "on": "/data:
// ext4 on sda", or "/data: sda" when the file system is unknown.
std::string storage_line(const Context& ctx) {
  std::string s = ctx.dir;
  if (!ctx.fs_type.empty()) s += ": " + ctx.fs_type;
  if (!ctx.device.empty()) s += (ctx.fs_type.empty() ? ": " : " on ") + ctx.device;
  return s;
}

// The text table: a row per selected pair, six columns (read and write,
// three figures each), every column as wide as its widest cell.
struct TextTable {
  struct Cell {
    std::string number, range;
    // Kept as a number beside the formatted text because the bar is drawn from it.
    double value = 0;
    bool measured = false;
  };
  static constexpr int kColumns = 2 * kFigureCount;
  std::vector<int> rows;                       // kPlanRows indices
  std::vector<std::array<Cell, kColumns>> cells;
  // Read and write columns of a figure share one scale, so a read bar and a write bar can be
  // compared by length, across rows as well.
  std::array<double, kFigureCount> scale{};    // largest median of each figure
  std::array<size_t, kColumns> width{};
  // Starts at the length of the heading "Test", so that short row names cannot make the column
  // narrower than its title.
  size_t name_w = 4;
  int bar_w = 6;
};

// Column c is figure c % 3 of the row's read (c < 3) or write test.
int test_of(int row, int column) {
  const bool write = column >= kFigureCount;
  for (int i = 0; i < kTestCount; ++i) {
    if (kPlan[i].row == row && kPlan[i].write == write) return i;
  }
  // Reached only when kPlan has no test for this row and direction. Callers index the statistics
  // with the result unchecked, so it has to be a valid index.
  return 0;
}

// Formats and measures every cell before anything is printed, because the column widths, the bar
// scale and the bar length depend on all rows. text_headings and text_row then only read the
// finished table.
TextTable lay_out(const Context& ctx, const Stats& stats, const Style& style,
                  const char* const* heads) {
  TextTable t;
  for (int k = 0; k < kRowCount; ++k) {
    // One selected test is enough to keep the row. Its partner was not measured and shows "-".
    if ((ctx.mask & kPlanRows[k].mask) != 0) t.rows.push_back(k);
  }
  t.cells.resize(t.rows.size());
  for (size_t r = 0; r < t.rows.size(); ++r) {
    for (int c = 0; c < TextTable::kColumns; ++c) {
      const Stat& s = figure(stats[test_of(t.rows[r], c)], c % kFigureCount);
      TextTable::Cell& cell = t.cells[r][c];
      cell.measured = s.n > 0;
      cell.value = s.median;
      cell.number = cell.measured ? human_number(s.median) : "-";
      // Only the MB/s cell, column 0 or 3, carries the mark, so each test is marked once. It is
      // added before the widths are taken below, so it is counted in them.
      if (cell.measured && c % kFigureCount == 0 && ctx.cached[test_of(t.rows[r], c)]) {
        cell.number += kCacheMark;
      }
      // Depends on the runs asked for, not on those that finished: a test measured once out of
      // three runs still gets a range, with equal ends.
      if (cell.measured && ctx.runs > 1) {
        cell.range = human_number(s.min) + (style.utf8 ? "\u2013" : "-") + human_number(s.max);
      }
      if (cell.measured) t.scale[c % kFigureCount] = std::max(t.scale[c % kFigureCount], s.median);
      t.width[c] = std::max({t.width[c], columns(cell.number), columns(cell.range),
                             columns(heads[c % kFigureCount])});
    }
  }
  for (int k : t.rows) t.name_w = std::max(t.name_w, columns(kPlanRows[k].name));

  // Bars share what the terminal leaves; a file or pipe gets six cells.
  size_t fixed_w = t.name_w + 2;
  // The 3 is one space before the bar plus two for the gap between columns. The real gaps are 0,
  // 2, 2, 4, 2 and 2, which add up to the same 12 as six times two.
  for (size_t w : t.width) fixed_w += w + 3;
  if (style.width > 0) {
    // Two columns stay free at the edge and the rest is split over six bars. With 100 columns and
    // a fixed_w of 66, (100 - 66 - 2) / 6 gives 5 cells. On a narrow terminal the minimum of 3
    // wins over fitting the line.
    const int room = (style.width - static_cast<int>(fixed_w) - 2) / TextTable::kColumns;
    t.bar_w = std::clamp(room, 3, 12);
  }
  return t;
}

// Each label is padded to 11 columns so that the values line up, and the optional lines appear
// only when they have something to say. The closing blank line separates the header from whatever
// render_text puts next.
std::string text_header(const Context& ctx, const Stats& stats, const Style& style) {
  const bool on = style.color;
  std::string out = paint("kestrum " + ctx.cli_version, sgr::kBold, on) + " (library " +
                    ctx.lib_version + ")\n";
  out += "Directory  " + storage_line(ctx) + "\n";
  out += "Settings   " + settings_line(ctx) + "\n";
  if (const std::string runs = runs_line(ctx, stats); !runs.empty()) {
    out += "Runs       " + runs + "\n";
  }
  if (ctx.memory) {
    out += paint("Warning    memory file system: these figures measure RAM, not storage",
                 sgr::kYellow, on) + "\n";
  }
  if (!ctx.outcome.empty()) out += paint("Outcome    " + ctx.outcome, sgr::kYellow, on) + "\n";
  return out + "\n";
}

// "Write" above the write columns, then the figure names over the numbers.
std::string text_headings(const TextTable& t, const Style& style, const char* const* heads) {
  // A bar and the space in front of it.
  const size_t cell_w = static_cast<size_t>(t.bar_w) + 1;
  size_t read_w = 0;
  // The width of the whole read half, so that "Write" starts where the first write column does.
  // Three columns of width 5 with bars of 6 give 12 + 14 + 14 = 40, and the four spaces after it
  // match the gap in the second heading line.
  for (int c = 0; c < kFigureCount; ++c) read_w += t.width[c] + cell_w + (c > 0 ? 2 : 0);
  const std::string head1 = std::string(t.name_w + 2, ' ') + pad_right("Read", read_w) + "    " +
                            "Write";
  std::string head2 = pad_right("Test", t.name_w) + "  ";
  for (int c = 0; c < TextTable::kColumns; ++c) {
    if (c == kFigureCount) head2 += "    ";
    else if (c > 0) head2 += "  ";
    head2 += pad_left(heads[c % kFigureCount], t.width[c]) + std::string(cell_w, ' ');
  }
  trim_right(&head2);
  return paint(head1, sgr::kBold, style.color) + "\n" + paint(head2, sgr::kBold, style.color) +
         "\n";
}

// One pair's figures with their bars, and the min-max line below them when
// there are several runs.
std::string text_row(const TextTable& t, size_t r, const Style& style) {
  const size_t cell_w = static_cast<size_t>(t.bar_w) + 1;
  std::string line = pad_right(kPlanRows[t.rows[r]].name, t.name_w) + "  ";
  std::string range_line = std::string(t.name_w + 2, ' ');
  bool ranged = false;
  for (int c = 0; c < TextTable::kColumns; ++c) {
    const TextTable::Cell& cell = t.cells[r][c];
    // These gaps have to match those in text_headings and the total that lay_out reserves, or
    // headings and figures drift apart.
    const std::string gap = c == kFigureCount ? "    " : c > 0 ? "  " : "";
    // The bar shows size, not merit: in the latency columns the longest bar belongs to the slowest
    // test.
    const std::string b =
        cell.measured ? bar(cell.value, t.scale[c % kFigureCount], t.bar_w, style.utf8) : "";
    const char* colour = c < kFigureCount ? sgr::kCyan : sgr::kMagenta;
    // The bar is padded after painting, so that the filling spaces lie outside the colour codes
    // and trim_right can still remove them at the end of the line.
    line += gap + pad_left(cell.number, t.width[c]) + " " +
            pad_right(paint(b, colour, style.color), static_cast<size_t>(t.bar_w));
    range_line += gap + pad_left(cell.range, t.width[c]) + std::string(cell_w, ' ');
    // One measured cell is enough to print the range line. A pair with no range at all gets no
    // empty line below it.
    ranged = ranged || !cell.range.empty();
  }
  trim_right(&line);
  std::string out = line + "\n";
  if (ranged) {
    trim_right(&range_line);
    out += paint(range_line, sgr::kDim, style.color) + "\n";
  }
  return out;
}

std::string text_legend(const Style& style) {
  return paint(std::string("MB/s = 10^6 bytes/s; IOPS = transfers/s; Lat = mean ") +
                   (style.utf8 ? "\u00b5s" : "us") + " per transfer",
               sgr::kDim, style.color) +
         "\n" +
         paint("Qn = n worker threads, each with one transfer in flight (queue depth)", sgr::kDim,
               style.color) +
         "\n";
}

}  // namespace

// The fence is one backtick longer than the longest run inside the text, so nothing in a directory
// name can close the span early: two backticks in a row lead to a fence of three.
std::string code_span(const std::string& text) {
  size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A space inside the fence keeps a backtick at either end of the text
  // from joining the fence; one such space each side is not shown.
  const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
  return pad ? fence + " " + text + " " + fence : fence + text + fence;
}

Result<RunReport> parse_result(const std::string& text) {
  RunReport r;
  // Stored before parsing, so an error report also keeps its text and render_json can print it.
  r.raw = text;
  try {
    const json j = json::parse(text);
    r.state = j.at("state").get<int>();
    // An error report needs only these two keys. The other fields keep their defaults, and
    // aggregate skips the run by its state.
    if (r.state == KESTRUM_STATE_ERROR) {
      r.error = j.at("error").get<std::string>();
      return r;
    }
    r.version = j.at("version").get<std::string>();
    r.file_size_mb = j.at("file_size_mb").get<int>();
    r.duration_ms = j.at("duration_ms").get<int>();
    r.dir = j.at("dir").get<std::string>();
    const json& rows = j.at("results");
    // The count and the order of the rows are checked first because the loop below picks rows by
    // position with operator[], which does no range check on a constant array.
    if (!rows.is_array() || rows.size() != kRowCount) {
      return Error{"malformed result report: not " + std::to_string(kRowCount) + " rows"};
    }
    for (int k = 0; k < kRowCount; ++k) {
      const std::string name = rows[k].at("test").get<std::string>();
      if (name != kPlanRows[k].name) return Error{"malformed result report: unexpected row " + name};
    }
    for (int i = 0; i < kTestCount; ++i) {
      const json& row = rows[kPlan[i].row];
      // Each row holds both directions, told apart by the key prefix, as in read_mbps and
      // write_mbps.
      const std::string p = kPlan[i].write ? "write_" : "read_";
      Figures& f = r.tests[i];
      f.done = row.at(p + "done").get<int>() != 0;
      f.mbps = row.at(p + "mbps").get<double>();
      f.iops = row.at(p + "iops").get<double>();
      f.lat_us = row.at(p + "lat_us").get<double>();
    }
  } catch (const json::exception& e) {
    // The JSON library reports by exception; it stops here.
    return Error{std::string("malformed result report: ") + e.what()};
  }
  return r;
}

// Takes a copy because it sorts. For 4, 1, 3, 2 the middle index is 2 and the median (2 + 3) / 2 =
// 2.5; for three values it is the one at index 1. No values returns early, before front() and
// back() would be undefined.
Stat summarize(std::vector<double> values) {
  Stat s;
  s.n = static_cast<int>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
  s.min = values.front();
  s.max = values.back();
  return s;
}

// Each figure is summarised on its own, so the median MB/s and the median latency of a test may
// come from different runs. The three lists grow together and have equal counts, which is why
// other code tests only mbps.n.
Stats aggregate(const std::vector<RunReport>& runs) {
  Stats out;
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<double> mbps, iops, lat;
    for (const RunReport& r : runs) {
      if (r.state == KESTRUM_STATE_ERROR || !r.tests[i].done) continue;
      mbps.push_back(r.tests[i].mbps);
      iops.push_back(r.tests[i].iops);
      lat.push_back(r.tests[i].lat_us);
    }
    out[i] = {summarize(mbps), summarize(iops), summarize(lat)};
  }
  return out;
}

// 1234.6 becomes "1235", 45.67 "45.7" and 3.14159 "3.14". The choice is made before rounding, so
// 99.96 prints as "100.0".
std::string human_number(double v) {
  const double a = std::fabs(v);
  if (a >= 100) return fixed(v, 0);
  if (a >= 10) return fixed(v, 1);
  return fixed(v, 2);
}

// The division is in floating point to keep fractions, and %g drops trailing zeros: 5000 gives
// "5", 1250 gives "1.25".
std::string seconds_text(uint32_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

std::string render_text(const Context& ctx, const Stats& stats, const Style& style) {
  const char* const heads[kFigureCount] = {"MB/s", "IOPS", style.utf8 ? "Lat \u00b5s" : "Lat us"};
  std::string out = text_header(ctx, stats, style);
  bool any = false;
  for (const TestStat& t : stats) any = any || t.mbps.n > 0;
  // With no figure at all the table would hold nothing but dashes, so the header is followed by
  // one sentence instead.
  if (!any) return out + "No test finished.\n";

  const TextTable table = lay_out(ctx, stats, style, heads);
  out += text_headings(table, style, heads);
  for (size_t r = 0; r < table.rows.size(); ++r) out += text_row(table, r, style);
  if (!ctx.warnings.empty()) out += "\n";
  for (const std::string& w : ctx.warnings) {
    out += paint("Warning    " + w, sgr::kYellow, style.color) + "\n";
  }
  // Warnings and notes form one block: the notes bring their own blank line only when no warnings
  // came before them.
  if (ctx.warnings.empty() && !ctx.notes.empty()) out += "\n";
  for (const std::string& n : ctx.notes) out += "Note       " + n + "\n";
  out += "\n" + text_legend(style);
  bool marked = false;
  for (bool c : ctx.cached) marked = marked || c;
  if (marked) {
    out += paint(std::string(kCacheMark) + " = served from a cache: the device did not move the data",
                 sgr::kDim, style.color) + "\n";
  }
  return out;
}

std::string render_markdown(const Context& ctx, const Stats& stats) {
  std::string out = "**kestrum " + ctx.cli_version + "** (library " + ctx.lib_version +
                    ") on " + code_span(ctx.dir);
  if (!ctx.fs_type.empty()) out += ", " + ctx.fs_type;
  if (!ctx.device.empty()) out += (ctx.fs_type.empty() ? ", " : " on ") + ctx.device;
  // Two spaces before the newline are a hard line break in markdown; without them the lines would
  // flow together.
  out += "  \n" + settings_line(ctx);
  if (const std::string runs = runs_line(ctx, stats); !runs.empty()) out += "  \nRuns: " + runs;
  out += "\n";
  if (ctx.memory) out += "\n*Memory file system: these figures measure RAM, not storage.*\n";
  if (!ctx.outcome.empty()) out += "\n*" + ctx.outcome + "*\n";
  out += "\n| Test | Read MB/s | Read IOPS | Read \u00b5s | Write MB/s | Write IOPS | Write \u00b5s |\n";
  out += "|:--|--:|--:|--:|--:|--:|--:|\n";
  for (int k = 0; k < kRowCount; ++k) {
    if ((ctx.mask & kPlanRows[k].mask) == 0) continue;
    out += std::string("| ") + kPlanRows[k].name + " |";
    for (int c = 0; c < 2 * kFigureCount; ++c) {
      const int f = c % kFigureCount;
      const Stat& s = figure(stats[test_of(k, c)], f);
      // An unmeasured test keeps this dash, so it cannot be read as a result of zero.
      std::string cell = "\u2013";
      if (s.n > 0) {
        cell = fixed(s.median, kDecimals[f]);
        if (ctx.runs > 1) {
          cell += " (" + fixed(s.min, kDecimals[f]) + "\u2013" + fixed(s.max, kDecimals[f]) + ")";
        }
      }
      out += " " + cell + " |";
    }
    out += "\n";
  }
  if (!ctx.warnings.empty()) out += "\n";
  for (const std::string& w : ctx.warnings) out += "*Warning: " + w + ".*  \n";
  if (ctx.warnings.empty() && !ctx.notes.empty()) out += "\n";
  for (const std::string& n : ctx.notes) out += "*Note: " + n + ".*  \n";
  return out;
}

// One line per measured test. A test without results has no line, and a single run repeats its
// value as median, minimum and maximum. Names are written without quotes, so a row name must not
// contain a comma.
std::string render_csv(const Stats& stats) {
  std::string out =
      "test,op,runs,mbps,mbps_min,mbps_max,iops,iops_min,iops_max,lat_us,lat_us_min,"
      "lat_us_max\n";
  for (int i = 0; i < kTestCount; ++i) {
    if (stats[i].mbps.n == 0) continue;
    out += std::string(kPlanRows[kPlan[i].row].name) + (kPlan[i].write ? ",write," : ",read,") +
           std::to_string(stats[i].mbps.n);
    for (int f = 0; f < kFigureCount; ++f) {
      const Stat& s = figure(stats[i], f);
      out += "," + fixed(s.median, kDecimals[f]) + "," + fixed(s.min, kDecimals[f]) + "," +
             fixed(s.max, kDecimals[f]);
    }
    out += "\n";
  }
  return out;
}

// The raw texts are joined, not parsed and written again, so every number stays as the library
// printed it. No runs at all still gives a valid, empty array.
std::string render_json(const std::vector<RunReport>& runs) {
  if (runs.size() == 1) return runs[0].raw + "\n";
  std::string out = "[";
  for (size_t i = 0; i < runs.size(); ++i) {
    out += (i ? ",\n " : "\n ") + runs[i].raw;
  }
  return out + "\n]\n";
}

}  // namespace kcli
