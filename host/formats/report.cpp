// The text, markdown, CSV and JSON renderings of the runs.
#include "formats/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "formats/table.h"
#include "kestrum.h"
#include "model/cliff.h"
#include "model/plan.h"
#include "model/steady.h"
#include "model/text.h"

namespace kcli {

namespace {

using nlohmann::json;

// The three figures of a test, in the order the tables show them.
constexpr int kFigureCount = 3;
constexpr int kDecimals[kFigureCount] = {2, 1, 1};

std::string pad_left(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string pad_right(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// `text` as a sentence: its first letter a capital.
std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

void trim_right(std::string* s) {
  while (!s->empty() && s->back() == ' ') s->pop_back();
}

const Stat& figure(const TestStat& t, int f) {
  return f == 0 ? t.mbps : f == 1 ? t.iops : t.lat_us;
}

std::string settings_line(const Context& ctx) {
  return settings_text(ctx.plan, SettingsForm::header);
}

// When some runs did not finish, how many runs each figure comes from:
// "SEQ1M Q8T1 Read from 2 runs; SEQ1M Q8T1 Write from 1 run". Empty when
// every measured figure comes from every run asked for.
std::string runs_line(const Context& ctx, const Stats& stats) {
  std::map<int, uint32_t, std::greater<>> by_count;  // runs -> tests
  for (int i = 0; i < test_count(ctx.plan); ++i) {
    if (stats[i].mbps.n > 0) by_count[stats[i].mbps.n] |= 1u << i;
  }
  if (by_count.empty() || (by_count.size() == 1 && by_count.begin()->first == ctx.plan.runs)) {
    return "";
  }
  auto runs = [](int n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); };
  if (by_count.size() == 1) {
    return "every figure from " + std::to_string(by_count.begin()->first) + " of " +
           runs(ctx.plan.runs);
  }
  std::string out;
  for (const auto& [n, mask] : by_count) {
    RunPlan these = ctx.plan;
    these.mask = mask;
    out += (out.empty() ? "" : "; ") + describe_tests(these) + " from " + runs(n);
  }
  return out;
}

std::string storage_line(const Context& ctx) {
  std::string s = ctx.dir;
  if (!ctx.fs_type.empty()) s += ": " + ctx.fs_type;
  if (!ctx.device.empty()) s += (ctx.fs_type.empty() ? ": " : " on ") + ctx.device;
  return s;
}

// The figures of a test in the text table, in column order: MB/s, IOPS,
// mean latency and p99 latency.
constexpr int kTextFigures = 4;
// Latency columns switch from microseconds to milliseconds at this value,
// so that no latency figure takes more than six columns.
constexpr double kMillisecondsFrom = 100000;
// A table that goes to a file or pipe is laid out for this width.
constexpr int kDefaultWidth = 80;
// Bars narrower than these do not compare figures well: the layout drops
// them (pairs) or takes the next layout.
constexpr int kMinPairBar = 6, kMaxPairBar = 16;
constexpr int kMinStackedBar = 10, kMaxStackedBar = 24;
// Sparklines: at most one character per 250 ms interval, at most this many.
constexpr int kMinSpark = 8, kMaxSpark = 24;

// What a figure of the tables shows of a test: the whole test, or one
// side of a mix.
enum Part { kWhole = 0, kReadSide = 1, kWriteSide = 2 };

const Stat& text_stat(const TestStat& t, int f, int part = kWhole) {
  if (part != kWhole) {
    if (f >= 3) return t.side_p99[part == kReadSide ? 0 : 1];
    return part == kReadSide ? t.read_side[static_cast<size_t>(f)] : t.write_side[static_cast<size_t>(f)];
  }
  switch (f) {
    case 0: return t.mbps;
    case 1: return t.iops;
    case 2: return t.lat_us;
    default: return t.lat_pct[kP99];
  }
}

// A stat's largest value that a table shows: the median, and the maximum
// when there are several runs.
double shown_max(const Stat& s, int runs) { return runs > 1 ? s.max : s.median; }

std::string micro(const Style& style) { return style.utf8 ? "\u00b5s" : "us"; }

// The unit of a latency column: "µs", or "ms" when a figure in it would
// be too wide in microseconds. The divisor turns µs into the unit.
struct Unit {
  std::string name;
  double divisor = 1;
};
Unit latency_unit(double largest_us, const Style& style) {
  if (largest_us >= kMillisecondsFrom) return {"ms", 1000};
  return {micro(style), 1};
}

// One entry of the text table: a pair (two sides) or a test (one side);
// a side is a test index, or -1 when that test was not selected, and the
// part of it shown (a mix shows its read and its write side).
struct Entry {
  std::string name;
  std::vector<int> sides;
  std::vector<int> parts;
};

struct TextTable {
  struct Cell {
    std::string number, range;
    bool measured = false;
  };
  Layout layout = Layout::kStacked;
  std::vector<Entry> entries;
  std::vector<std::vector<std::array<Cell, kTextFigures>>> cells;  // [entry][side]
  std::array<std::string, kTextFigures> heads;
  std::array<size_t, kTextFigures> width{};
  size_t name_w = 4;
  int bar_w = 0;
  // Bars compare like with like: MB/s among the sequential 1 MiB tests,
  // IOPS among the random 4 KiB tests.
  double seq_scale = 0, rnd_scale = 0;
};

std::vector<Entry> entries_of(const RunPlan& plan, bool pairs) {
  std::vector<Entry> out;
  for (const RowGroup& g : row_groups(plan.rows)) {
    if (g.mix >= 0) {
      if (!test_selected(plan, g.mix)) continue;
      if (pairs) {
        out.push_back({g.name, {g.mix, g.mix}, {kReadSide, kWriteSide}});
      } else {
        out.push_back({g.name + " Read", {g.mix}, {kReadSide}});
        out.push_back({g.name + " Write", {g.mix}, {kWriteSide}});
      }
      continue;
    }
    const bool read = test_selected(plan, g.read), write = test_selected(plan, g.write);
    if (!read && !write) continue;
    if (pairs) {
      out.push_back({g.name, {read ? g.read : -1, write ? g.write : -1}, {kWhole, kWhole}});
      continue;
    }
    if (read) out.push_back({test_label(plan, g.read), {g.read}, {kWhole}});
    if (write) out.push_back({test_label(plan, g.write), {g.write}, {kWhole}});
  }
  return out;
}

// The table's cells and column widths for `layout`, without bars.
TextTable build_table(const Context& ctx, const Stats& stats, const Style& style, Layout layout) {
  TextTable t;
  t.layout = layout;
  t.entries = entries_of(ctx.plan, layout == Layout::kPairsWithBars);
  std::array<Unit, kTextFigures> units;
  for (int f = 2; f < kTextFigures; ++f) {
    double largest = 0;
    for (const TestStat& ts : stats) {
      if (text_stat(ts, f).n > 0) {
        largest = std::max(largest, shown_max(text_stat(ts, f), ctx.plan.runs));
      }
    }
    units[f] = latency_unit(largest, style);
  }
  t.heads = {"MB/s", "IOPS", "Lat " + units[2].name, "p99 " + units[3].name};
  for (int f = 0; f < kTextFigures; ++f) t.width[f] = columns(t.heads[f]);
  const std::string dash = style.utf8 ? "\u2013" : "-";
  for (const Entry& e : t.entries) {
    t.name_w = std::max(t.name_w, columns(e.name));
    std::vector<std::array<TextTable::Cell, kTextFigures>> row;
    for (size_t side = 0; side < e.sides.size(); ++side) {
      const int i = e.sides[side];
      const int part = e.parts[side];
      std::array<TextTable::Cell, kTextFigures> cells;
      for (int f = 0; f < kTextFigures; ++f) {
        TextTable::Cell& cell = cells[f];
        const double div = units[f].divisor;
        const Stat& s = i >= 0 ? text_stat(stats[i], f, part) : Stat{};
        cell.measured = s.n > 0;
        const bool failed = i >= 0 && f == 0 && ctx.failed[i];
        cell.number = cell.measured ? human_number(s.median / div) : failed ? "failed" : "-";
        if (cell.measured && f == 0) {
          if (ctx.cached[i]) cell.number += kCacheMark;
          if (stats[i].buffered) cell.number += kBufferedMark;
        }
        if (cell.measured && ctx.plan.runs > 1) {
          cell.range = human_number(s.min / div) + dash + human_number(s.max / div);
        }
        size_t& w = t.width[f];
        w = std::max({w, columns(cell.number), columns(cell.range)});
      }
      if (i >= 0 && stats[i].mbps.n > 0) {
        const bool random = ctx.plan.rows[static_cast<size_t>(i)].random;
        double& scale = random ? t.rnd_scale : t.seq_scale;
        scale = std::max(scale, text_stat(stats[i], random ? 1 : 0, part).median);
      }
      row.push_back(cells);
    }
    t.cells.push_back(row);
  }
  return t;
}

size_t side_width(const TextTable& t) {
  size_t w = 2 * (kTextFigures - 1);
  for (size_t c : t.width) w += c;
  return t.bar_w > 0 ? w + 1 + static_cast<size_t>(t.bar_w) : w;
}

size_t sides_of(const TextTable& t) { return t.layout == Layout::kPairsWithBars ? 2 : 1; }

size_t table_width(const TextTable& t) {
  const size_t sides = sides_of(t);
  return t.name_w + 2 + sides * side_width(t) + (sides - 1) * 3;
}

// The first layout that fits the width, with its bars as wide as the room
// left allows.
TextTable lay_out(const Context& ctx, const Stats& stats, const Style& style) {
  const int width = style.width > 0 ? style.width : kDefaultWidth;
  TextTable pairs = build_table(ctx, stats, style, Layout::kPairsWithBars);
  const int pair_room = (width - static_cast<int>(table_width(pairs))) / 2 - 1;
  if (pair_room >= kMinPairBar) {
    pairs.bar_w = std::min(pair_room, kMaxPairBar);
    return pairs;
  }
  TextTable stacked = build_table(ctx, stats, style, Layout::kStackedWithBars);
  const int room = width - static_cast<int>(table_width(stacked)) - 1;
  if (room >= kMinStackedBar) {
    stacked.bar_w = std::min(room, kMaxStackedBar);
  } else {
    stacked.layout = Layout::kStacked;
  }
  return stacked;
}

// `text` broken at blanks into lines of at most `width` columns, the first
// led by `lead`, the others indented as far; a word longer than a line
// stands alone on its line.
std::string wrap(const std::string& lead, const std::string& text, size_t width) {
  const std::string indent(columns(lead), ' ');
  std::string out, line = lead;
  size_t pos = 0;
  bool first_word = true;
  while (pos <= text.size()) {
    size_t blank = text.find(' ', pos);
    if (blank == std::string::npos) blank = text.size();
    const std::string word = text.substr(pos, blank - pos);
    pos = blank + 1;
    if (word.empty()) continue;
    if (!first_word && columns(line) + 1 + columns(word) > width) {
      out += line + "\n";
      line = indent + word;
    } else {
      line += (first_word ? "" : " ") + word;
    }
    first_word = false;
  }
  return out + line + "\n";
}

std::string text_header(const Context& ctx, const Stats& stats, const Style& style,
                        size_t width) {
  const bool on = style.color;
  std::string out;
  if (style.header) {
    out += paint("kestrum " + ctx.cli_version, sgr::kBold, on) + " (library " + ctx.lib_version +
           ")\n";
    out += wrap("Directory  ", storage_line(ctx), width);
    out += wrap("Settings   ", settings_line(ctx), width);
  }
  if (const std::string runs = runs_line(ctx, stats); !runs.empty()) {
    out += wrap("Runs       ", runs, width);
  }
  if (ctx.memory && style.header) {
    out += paint(std::string("Warning    ") + kMemoryFiguresWarning, sgr::kYellow, on) + "\n";
  }
  if (!ctx.outcome.empty()) out += paint("Outcome    " + ctx.outcome, sgr::kYellow, on) + "\n";
  return out.empty() ? out : out + "\n";
}

std::string text_headings(const TextTable& t, const Style& style) {
  std::string heads;
  for (int f = 0; f < kTextFigures; ++f) {
    heads += (f > 0 ? "  " : "") + pad_left(t.heads[f], t.width[f]);
  }
  std::string out;
  std::string line = pad_right("Test", t.name_w) + "  " + heads;
  if (t.layout == Layout::kPairsWithBars) {
    const size_t side = side_width(t) + 3;
    out = paint(std::string(t.name_w + 2, ' ') + pad_right("Read", side) + "Write", sgr::kBold,
                style.color) + "\n";
    line = pad_right(line, t.name_w + 2 + side) + heads;
  }
  return out + paint(line, sgr::kBold, style.color) + "\n";
}

// One entry's figures with their marks and bars, and the min-max line
// below them when there are several runs.
std::string text_row(const Context& ctx, const TextTable& t, const Stats& stats, size_t e,
                     const Style& style) {
  const Entry& entry = t.entries[e];
  std::string line = pad_right(entry.name, t.name_w) + "  ";
  std::string range_line = std::string(t.name_w + 2, ' ');
  bool ranged = false;
  for (size_t s = 0; s < entry.sides.size(); ++s) {
    const int i = entry.sides[s];
    const std::string gap = s > 0 ? "   " : "";
    line += gap;
    range_line += gap;
    for (int f = 0; f < kTextFigures; ++f) {
      const TextTable::Cell& cell = t.cells[e][s][f];
      const std::string sep = f > 0 ? "  " : "";
      line += sep + pad_left(cell.number, t.width[f]);
      range_line += sep + pad_left(cell.range, t.width[f]);
      ranged = ranged || !cell.range.empty();
    }
    const TestStat* ts = i >= 0 ? &stats[i] : nullptr;
    if (t.bar_w > 0) {
      std::string b;
      const Row* row = i >= 0 ? &ctx.plan.rows[static_cast<size_t>(i)] : nullptr;
      const int part = entry.parts[s];
      if (ts != nullptr && ts->mbps.n > 0) {
        b = row->random ? bar(text_stat(*ts, 1, part).median, t.rnd_scale, t.bar_w, style.utf8)
                        : bar(text_stat(*ts, 0, part).median, t.seq_scale, t.bar_w, style.utf8);
      }
      const bool write = row != nullptr && (row->write() || part == kWriteSide);
      const char* colour = write ? sgr::kMagenta : sgr::kCyan;
      line += " " + pad_right(paint(b, colour, style.color), static_cast<size_t>(t.bar_w));
      range_line += std::string(static_cast<size_t>(t.bar_w) + 1, ' ');
    }
  }
  trim_right(&line);
  std::string out = line + "\n";
  if (ranged) {
    trim_right(&range_line);
    out += paint(range_line, sgr::kDim, style.color) + "\n";
  }
  return out;
}

// The last run's series of a test as sparkline characters: the blocks in
// UTF-8, else ASCII of rising weight.
std::string spark_text(const std::vector<double>& series, int chars, bool utf8) {
  const std::string blocks = sparkline(series, chars);
  if (utf8) return blocks;
  static const char kAscii[] = "_.:-=+*#";
  std::string out;
  // Each block is E2 96 81..88.
  for (size_t i = 2; i < blocks.size(); i += 3) {
    out += kAscii[static_cast<unsigned char>(blocks[i]) - 0x81];
  }
  return out;
}

// What a sustained write's line says after its sparkline: where its write
// cache ended, or that it held one level throughout.
std::string sustained_text(const TestStat& ts) {
  return cliff_text(find_cliff(ts.raw_series, ts.raw_lengths_ms));
}

// A line per measured test: its throughput over time and whether it
// reached a steady state. Empty when no run kept a series.
std::string text_over_time(const Context& ctx, const Stats& stats, const Style& style,
                           size_t width) {
  std::vector<int> tests;
  size_t name_w = 0, verdict_w = 0;
  std::array<std::string, kMaxTests> verdicts;
  bool judged = false;
  for (int i = 0; i < test_count(ctx.plan); ++i) {
    const TestStat& ts = stats[i];
    if (!test_selected(ctx.plan, i) || ts.mbps.n == 0 || ts.series.empty()) continue;
    tests.push_back(i);
    name_w = std::max(name_w, columns(test_label(ctx.plan, i)));
    // A sustained write is judged by where its write cache ends.
    if (ctx.plan.rows[static_cast<size_t>(i)].pass) {
      judged = true;
      verdicts[i] = sustained_text(ts);
      continue;
    }
    const Verdict v = judge_test(ts.series, ctx.plan.duration_ms).verdict;
    // A test too short to judge has no verdict here; the page says why.
    if (v == Verdict::kTooShort) continue;
    judged = true;
    verdicts[i] = verdict_text(v);
    // The rare longest verdict may go to a line of its own.
    if (v != Verdict::kTooWide) verdict_w = std::max(verdict_w, columns(verdicts[i]));
  }
  if (tests.empty()) return "";
  const int spark_w = std::clamp(static_cast<int>(width) - static_cast<int>(name_w + 4 + verdict_w),
                                 kMinSpark, kMaxSpark);
  const std::string head = std::string("Throughput over time (MB/s per 0.25 s)") +
                           (judged ? " and steady state" : "") +
                           (ctx.plan.runs > 1 ? " in the last run" : "");
  std::string out = paint(wrap("", head, width), sgr::kBold, style.color);
  std::array<std::string, kMaxTests> sparks;
  size_t longest = 0;
  for (const int i : tests) {
    sparks[i] = spark_text(stats[i].series, spark_w, style.utf8);
    longest = std::max(longest, columns(sparks[i]));
  }
  for (const int i : tests) {
    const std::string& spark = sparks[i];
    std::string line = pad_right(test_label(ctx.plan, i), name_w) + "  " +
                       paint(spark, ctx.plan.rows[static_cast<size_t>(i)].write() ? sgr::kMagenta
                                                                                  : sgr::kCyan,
                             style.color);
    const std::string& verdict = verdicts[i];
    if (verdict.empty()) {
      out += line + "\n";
    } else if (name_w + 2 + longest + 2 + columns(verdict) <= width) {
      line += std::string(longest - columns(spark) + 2, ' ') + verdict;
      out += line + "\n";
    } else {
      out += line + "\n" + wrap(std::string(name_w + 2, ' '), verdict, width);
    }
  }
  return out;
}

// The percentile table of --latency: a line per measured test, each
// column in µs, or in ms when its figures are too wide for µs.
std::string text_latency(const Context& ctx, const Stats& stats, const Style& style,
                         size_t width) {
  std::vector<int> tests;
  for (int i = 0; i < test_count(ctx.plan); ++i) {
    if (test_selected(ctx.plan, i) && stats[i].lat_pct[0].n > 0) tests.push_back(i);
  }
  if (tests.empty()) return "Latency percentiles: the library reported none for these tests\n";
  std::array<Unit, kLatencyCount> units;
  for (int k = 0; k < kLatencyCount; ++k) {
    double largest = 0;
    for (const int i : tests) largest = std::max(largest, stats[i].lat_pct[k].median);
    units[k] = latency_unit(largest, style);
  }
  Table t;
  t.align.assign(kLatencyCount + 1, Align::right);
  t.align[0] = Align::left;
  t.heads = {{"Latency"}, {"per transfer"}};
  for (int k = 0; k < kLatencyCount; ++k) {
    t.heads[0].push_back(kLatencyHeads[k]);
    t.heads[1].push_back(units[k].name);
  }
  for (const int i : tests) {
    std::vector<std::string> row = {test_label(ctx.plan, i)};
    for (int k = 0; k < kLatencyCount; ++k) {
      row.push_back(human_number(stats[i].lat_pct[k].median / units[k].divisor));
    }
    t.rows.push_back(std::move(row));
  }
  // Columns two apart, or one when two would not fit.
  const std::vector<size_t> widths = column_widths(t);
  size_t total = 2 * kLatencyCount;
  for (size_t w : widths) total += w;
  const std::vector<std::string> lines = text_lines(t, total <= width ? 2 : 1);
  std::string out;
  for (size_t l = 0; l < lines.size(); ++l) {
    out += (l < t.heads.size() ? paint(lines[l], sgr::kBold, style.color) : lines[l]) + "\n";
  }
  // The figure an engine is judged on: what each transfer cost the test's
  // threads (the kernel's own workers are not in it).
  bool cpu = false;
  for (const int i : tests) cpu = cpu || stats[i].cpu_us_per_op.n > 0;
  if (cpu) {
    Table c;
    c.align = {Align::left, Align::right, Align::left};
    c.heads = {{"CPU per transfer", style.utf8 ? "\u00b5s" : "us", "engine"}};
    for (const int i : tests) {
      if (stats[i].cpu_us_per_op.n == 0) continue;
      c.rows.push_back({test_label(ctx.plan, i), human_number(stats[i].cpu_us_per_op.median),
                        stats[i].engine});
    }
    const std::vector<std::string> cpu_lines = text_lines(c, 2);
    for (size_t l = 0; l < cpu_lines.size(); ++l) {
      out += (l < c.heads.size() ? paint(cpu_lines[l], sgr::kBold, style.color) : cpu_lines[l]) +
             "\n";
    }
  }
  if (ctx.plan.runs > 1) {
    out += paint("(the median of each figure over the runs)", sgr::kDim, style.color) + "\n";
  }
  return out;
}

std::string text_legend(const Context& ctx, const TextTable& t, const Style& style, size_t width) {
  // The seed's run is the seven calls' one: a worker thread per transfer.
  const bool seed = ctx.plan.is_seed();
  std::string out = wrap("", seed ? "MB/s = 10^6 bytes/s; IOPS = transfers/s; Lat, p99 = mean and 99th "
                                    "percentile time per transfer; Qn = n worker threads, each with one "
                                    "transfer in flight"
                                  : "MB/s = 10^6 bytes/s; IOPS = transfers/s; Lat, p99 = mean and 99th "
                                    "percentile time per transfer; QnTm = n transfers in flight on "
                                    "each of m threads; MixN = N% reads, the rest writes",
                         width);
  if (t.bar_w > 0) {
    out += wrap("", seed ? "Bars: MB/s among the 1 MiB tests, IOPS among the 4 KiB tests"
                         : "Bars: MB/s among the sequential tests, IOPS among the random tests",
                width);
  }
  std::string painted;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    painted += paint(out.substr(pos, nl - pos), sgr::kDim, style.color) + "\n";
    pos = nl + 1;
  }
  return painted;
}

}  // namespace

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

Layout choose_layout(const Context& ctx, const Stats& stats, const Style& style) {
  return lay_out(ctx, stats, style).layout;
}

std::string render_text(const Context& ctx, const Stats& stats, const Style& style) {
  const size_t width = static_cast<size_t>(style.width > 0 ? style.width : kDefaultWidth);
  std::string out = text_header(ctx, stats, style, width);
  bool any = false;
  for (const TestStat& t : stats) any = any || t.mbps.n > 0;
  if (!any) return out + "No test finished.\n";

  const TextTable table = lay_out(ctx, stats, style);
  out += text_headings(table, style);
  for (size_t e = 0; e < table.entries.size(); ++e) out += text_row(ctx, table, stats, e, style);
  if (const std::string over_time = text_over_time(ctx, stats, style, width); !over_time.empty()) {
    out += "\n" + over_time;
  }
  if (ctx.latency) out += "\n" + text_latency(ctx, stats, style, width);
  // Sentences are broken to lines of at most 80 columns, however wide the
  // terminal.
  const size_t prose = std::min<size_t>(width, kDefaultWidth);
  const std::vector<std::string> buffered = buffered_notes(stats, ctx.plan);
  if (!buffered.empty() || !ctx.warnings.empty() || !ctx.notes.empty()) out += "\n";
  for (const std::string& n : buffered) {
    out += paint(wrap(std::string(kBufferedMark) + " ", n, prose), sgr::kYellow, style.color);
  }
  for (const std::string& w : ctx.warnings) {
    out += paint(wrap("Warning    ", w, prose), sgr::kYellow, style.color);
  }
  for (const std::string& n : ctx.notes) out += wrap("Note       ", n, prose);
  out += "\n" + text_legend(ctx, table, style, prose);
  bool marked = false;
  for (bool c : ctx.cached) marked = marked || c;
  if (marked) {
    out += paint(wrap("", std::string(kCacheMark) +
                              " = served from a cache: the device did not move the data", prose),
                 sgr::kDim, style.color);
  }
  return out;
}

std::string render_markdown(const Context& ctx, const Stats& stats) {
  std::string out = "**kestrum " + ctx.cli_version + "** (library " + ctx.lib_version +
                    ") on " + code_span(ctx.dir);
  if (!ctx.fs_type.empty()) out += ", " + ctx.fs_type;
  if (!ctx.device.empty()) out += (ctx.fs_type.empty() ? ", " : " on ") + ctx.device;
  out += "  \n" + settings_line(ctx);
  if (const std::string runs = runs_line(ctx, stats); !runs.empty()) out += "  \nRuns: " + runs;
  out += "\n";
  if (ctx.memory) out += "\n*" + sentence(kMemoryFiguresWarning) + ".*\n";
  if (!ctx.outcome.empty()) out += "\n*" + ctx.outcome + "*\n";
  Table table = make_table({"Test", "Read MB/s", "Read IOPS", "Read \u00b5s", "Read p99 \u00b5s",
                            "Write MB/s", "Write IOPS", "Write \u00b5s", "Write p99 \u00b5s"},
                           {}, 1);
  constexpr int kMarkdownDecimals[kTextFigures] = {2, 1, 1, 2};
  for (const Entry& e : entries_of(ctx.plan, true)) {
    std::vector<std::string> row = {e.name};
    for (size_t side = 0; side < e.sides.size(); ++side) {
      const int i = e.sides[side];
      for (int f = 0; f < kTextFigures; ++f) {
        const Stat& s = i >= 0 ? text_stat(stats[i], f, e.parts[side]) : Stat{};
        std::string cell = "\u2013";
        if (s.n > 0) {
          const int d = kMarkdownDecimals[f];
          cell = fixed(s.median, d);
          if (ctx.plan.runs > 1) cell += " (" + fixed(s.min, d) + "\u2013" + fixed(s.max, d) + ")";
          if (f == 0 && stats[i].buffered) cell += " (buffered)";
        }
        row.push_back(std::move(cell));
      }
    }
    table.rows.push_back(std::move(row));
  }
  out += "\n" + markdown_table(table);
  // A sustained write says where its write cache ended, as the text does.
  for (int i = 0; i < test_count(ctx.plan); ++i) {
    const TestStat& ts = stats[i];
    if (!ctx.plan.rows[static_cast<size_t>(i)].pass || ts.mbps.n == 0 || ts.raw_series.empty()) {
      continue;
    }
    out += "\n*" + test_label(ctx.plan, i) + ": " + sustained_text(ts) + ".*\n";
  }
  const std::vector<std::string> notes = buffered_notes(stats, ctx.plan);
  if (!notes.empty() || !ctx.warnings.empty()) out += "\n";
  for (const std::string& n : notes) out += "*" + n + ".*  \n";
  for (const std::string& w : ctx.warnings) out += "*Warning: " + w + ".*  \n";
  if (notes.empty() && ctx.warnings.empty() && !ctx.notes.empty()) out += "\n";
  for (const std::string& n : ctx.notes) out += "*Note: " + n + ".*  \n";
  return out;
}

std::string render_csv(const Stats& stats, const RunPlan& plan) {
  Table t;
  t.heads = {{"test", "op", "runs", "mbps", "mbps_min", "mbps_max", "iops", "iops_min", "iops_max",
              "lat_us", "lat_us_min", "lat_us_max", "io"}};
  t.align.assign(t.heads[0].size(), Align::left);
  for (int i = 0; i < test_count(plan); ++i) {
    if (stats[i].mbps.n == 0) continue;
    const Row& r = plan.rows[static_cast<size_t>(i)];
    // A mix gives a line per side, named by its label.
    std::vector<int> parts = {kWhole};
    if (r.mix()) parts = {kReadSide, kWriteSide};
    for (const int part : parts) {
      const bool write = part == kWriteSide || (part == kWhole && r.write());
      std::vector<std::string> row = {r.mix() ? row_label(r) : row_name(r), write ? "write" : "read",
                                      std::to_string(stats[i].mbps.n)};
      for (int f = 0; f < kFigureCount; ++f) {
        const Stat& s = part == kWhole ? figure(stats[i], f) : text_stat(stats[i], f, part);
        for (const double v : {s.median, s.min, s.max}) row.push_back(fixed(v, kDecimals[f]));
      }
      const bool detailed = stats[i].lat_pct[0].n > 0;
      row.push_back(!detailed ? "" : stats[i].buffered ? "buffered" : "direct");
      t.rows.push_back(std::move(row));
    }
  }
  return csv_table(t);
}

std::string render_json(const std::vector<RunReport>& runs) {
  if (runs.size() == 1) return runs[0].raw + "\n";
  std::string out = "[";
  for (size_t i = 0; i < runs.size(); ++i) {
    out += (i ? ",\n " : "\n ") + runs[i].raw;
  }
  return out + "\n]\n";
}

}  // namespace kcli
