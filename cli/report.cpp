#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "options.h"

namespace kcli {

namespace {

using nlohmann::json;

// Display width of UTF-8 text without escape sequences: one column per
// code point, which holds for every character these reports print.
size_t columns(const std::string& s) {
  size_t n = 0;
  bool escape = false;
  for (unsigned char c : s) {
    if (escape) {
      escape = c != 'm';
      continue;
    }
    if (c == 0x1b) {
      escape = true;
      continue;
    }
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad_left(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string pad_right(const std::string& s, size_t width) {
  const size_t w = columns(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string fixed(double v, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

const Stat& figure(const TestStat& t, int f) {
  return f == 0 ? t.mbps : f == 1 ? t.iops : t.lat_us;
}

std::string settings_line(const Context& ctx) {
  std::string s = std::to_string(ctx.size_mb) + " MiB test file, " +
                  seconds_text(ctx.duration_ms) + " s per test, " +
                  std::to_string(count_tests(ctx.mask)) + " of 8 tests, " +
                  std::to_string(ctx.runs) + (ctx.runs == 1 ? " run" : " runs");
  if (ctx.runs > 1) s += " (median; min-max below)";
  return s;
}

std::string storage_line(const Context& ctx) {
  std::string s = ctx.dir;
  if (!ctx.fs_type.empty()) s += ": " + ctx.fs_type;
  if (!ctx.device.empty()) s += (ctx.fs_type.empty() ? ": " : " on ") + ctx.device;
  return s;
}

struct Paint {
  bool on;
  std::string operator()(const std::string& s, const char* code) const {
    return on ? "\x1b[" + std::string(code) + "m" + s + "\x1b[0m" : s;
  }
};

}  // namespace

RunReport parse_result(const std::string& text) {
  RunReport r;
  r.raw = text;
  try {
    const json j = json::parse(text);
    r.state = j.at("state").get<int>();
    if (r.state == 5) {
      r.error = j.at("error").get<std::string>();
      return r;
    }
    r.version = j.at("version").get<std::string>();
    r.file_size_mb = j.at("file_size_mb").get<int>();
    r.duration_ms = j.at("duration_ms").get<int>();
    r.dir = j.at("dir").get<std::string>();
    const json& rows = j.at("results");
    if (!rows.is_array() || rows.size() != 4) throw std::runtime_error("not four rows");
    for (size_t k = 0; k < 4; ++k) {
      const json& row = rows[k];
      if (row.at("test").get<std::string>() != kPairNames[k]) {
        throw std::runtime_error("unexpected row " + row.at("test").get<std::string>());
      }
      for (int w = 0; w < 2; ++w) {
        const std::string p = w == 0 ? "read_" : "write_";
        Figures& f = r.tests[2 * k + w];
        f.done = row.at(p + "done").get<int>() != 0;
        f.mbps = row.at(p + "mbps").get<double>();
        f.iops = row.at(p + "iops").get<double>();
        f.lat_us = row.at(p + "lat_us").get<double>();
      }
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("malformed result report: ") + e.what());
  }
  return r;
}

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

std::array<TestStat, 8> aggregate(const std::vector<RunReport>& runs) {
  std::array<TestStat, 8> out;
  for (size_t i = 0; i < 8; ++i) {
    std::vector<double> mbps, iops, lat;
    for (const RunReport& r : runs) {
      if (r.state == 5 || !r.tests[i].done) continue;
      mbps.push_back(r.tests[i].mbps);
      iops.push_back(r.tests[i].iops);
      lat.push_back(r.tests[i].lat_us);
    }
    out[i] = {summarize(mbps), summarize(iops), summarize(lat)};
  }
  return out;
}

std::string bar(double value, double max, int width, bool utf8) {
  if (width <= 0 || !(max > 0) || !(value > 0)) return "";
  const double frac = std::min(value / max, 1.0);
  if (!utf8) {
    const int cells = std::max(1, static_cast<int>(std::lround(frac * width)));
    return std::string(static_cast<size_t>(cells), '#');
  }
  static const char* const kEighths[8] = {"\u258F", "\u258E", "\u258D", "\u258C",
                                          "\u258B", "\u258A", "\u2589", "\u2588"};
  const long eighths = std::max(1L, std::lround(frac * width * 8));
  std::string out;
  for (long i = 0; i < eighths / 8; ++i) out += kEighths[7];
  if (eighths % 8 != 0) out += kEighths[eighths % 8 - 1];
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string human_number(double v) {
  const double a = std::fabs(v);
  if (a >= 100) return fixed(v, 0);
  if (a >= 10) return fixed(v, 1);
  return fixed(v, 2);
}

std::string seconds_text(uint32_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

std::string render_text(const Context& ctx, const std::array<TestStat, 8>& stats,
                        const Style& style) {
  const Paint paint{style.color};
  const bool spread = ctx.runs > 1;
  const char* const kNames[3] = {"MB/s", "IOPS", style.utf8 ? "Lat \u00b5s" : "Lat us"};

  // Cell texts and the widest number (or spread) of each of the six columns.
  struct Cell {
    std::string number, range;
    double value = 0;
    bool measured = false;
  };
  std::vector<int> rows;
  for (int k = 0; k < 4; ++k) {
    if (((ctx.mask >> (2 * k)) & 3u) != 0) rows.push_back(k);
  }
  std::array<double, 3> scale{};
  std::array<size_t, 6> width{};
  std::vector<std::array<Cell, 6>> cells(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int c = 0; c < 6; ++c) {
      const int test = 2 * rows[r] + c / 3;
      const Stat& s = figure(stats[test], c % 3);
      Cell& cell = cells[r][c];
      cell.measured = s.n > 0;
      cell.value = s.median;
      cell.number = cell.measured ? human_number(s.median) : "-";
      if (cell.measured && spread) {
        cell.range = human_number(s.min) + (style.utf8 ? "\u2013" : "-") + human_number(s.max);
      }
      if (cell.measured) scale[c % 3] = std::max(scale[c % 3], s.median);
      width[c] = std::max({width[c], columns(cell.number), columns(cell.range),
                           columns(kNames[c % 3])});
    }
  }
  size_t name_w = 4;
  for (int k : rows) name_w = std::max(name_w, columns(kPairNames[k]));

  // Bars share what the terminal leaves; a file or pipe gets six cells.
  size_t fixed_w = name_w + 2;
  for (size_t w : width) fixed_w += w + 3;
  int bar_w = 6;
  if (style.width > 0) {
    const int room = (style.width - static_cast<int>(fixed_w) - 2) / 6;
    bar_w = std::clamp(room, 3, 12);
  }

  std::string out;
  out += paint("kestrum " + ctx.cli_version, "1") + " (library " + ctx.lib_version + ")\n";
  out += "Directory  " + storage_line(ctx) + "\n";
  out += "Settings   " + settings_line(ctx) + "\n";
  if (ctx.memory) {
    out += paint("Warning    memory file system: these figures measure RAM, not storage",
                 "33") + "\n";
  }
  if (!ctx.outcome.empty()) out += paint("Outcome    " + ctx.outcome, "33") + "\n";
  out += "\n";
  bool any = false;
  for (const TestStat& t : stats) any = any || t.mbps.n > 0;
  if (!any) return out + "No test finished.\n";

  const size_t cell_w = static_cast<size_t>(bar_w) + 1;
  auto group_w = [&](int g) {
    size_t w = 0;
    for (int c = 3 * g; c < 3 * g + 3; ++c) w += width[c] + cell_w + (c % 3 ? 2 : 0);
    return w;
  };
  std::string head1 = std::string(name_w + 2, ' ');
  head1 += pad_right("Read", group_w(0)) + "    " + "Write";
  out += paint(head1, "1") + "\n";
  std::string head2 = pad_right("Test", name_w) + "  ";
  for (int c = 0; c < 6; ++c) {
    if (c == 3) head2 += "    ";
    else if (c > 0) head2 += "  ";
    head2 += pad_left(kNames[c % 3], width[c]) + std::string(cell_w, ' ');
  }
  while (!head2.empty() && head2.back() == ' ') head2.pop_back();
  out += paint(head2, "1") + "\n";

  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line = pad_right(kPairNames[rows[r]], name_w) + "  ";
    std::string range_line = std::string(name_w + 2, ' ');
    bool ranged = false;
    for (int c = 0; c < 6; ++c) {
      const Cell& cell = cells[r][c];
      const std::string gap = c == 3 ? "    " : c > 0 ? "  " : "";
      const std::string b = cell.measured ? bar(cell.value, scale[c % 3], bar_w, style.utf8) : "";
      line += gap + pad_left(cell.number, width[c]) + " " +
              pad_right(paint(b, c < 3 ? "36" : "35"), static_cast<size_t>(bar_w));
      range_line += gap + pad_left(cell.range, width[c]) + std::string(cell_w, ' ');
      ranged = ranged || !cell.range.empty();
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    if (ranged) {
      while (!range_line.empty() && range_line.back() == ' ') range_line.pop_back();
      out += paint(range_line, "2") + "\n";
    }
  }
  out += "\n";
  out += paint(std::string("MB/s = 10^6 bytes/s; IOPS = transfers/s; Lat = mean ") +
                   (style.utf8 ? "\u00b5s" : "us") + " per transfer",
               "2") + "\n";
  out += paint("Qn = n worker threads, each with one transfer in flight (queue depth)", "2") +
         "\n";
  return out;
}

std::string render_markdown(const Context& ctx, const std::array<TestStat, 8>& stats) {
  std::string out = "**kestrum " + ctx.cli_version + "** (library " + ctx.lib_version +
                    ") on `" + ctx.dir + "`";
  if (!ctx.fs_type.empty()) out += ", " + ctx.fs_type;
  if (!ctx.device.empty()) out += (ctx.fs_type.empty() ? ", " : " on ") + ctx.device;
  out += "  \n" + settings_line(ctx) + "\n";
  if (ctx.memory) out += "\n*Memory file system: these figures measure RAM, not storage.*\n";
  if (!ctx.outcome.empty()) out += "\n*" + ctx.outcome + "*\n";
  out += "\n| Test | Read MB/s | Read IOPS | Read \u00b5s | Write MB/s | Write IOPS | Write \u00b5s |\n";
  out += "|:--|--:|--:|--:|--:|--:|--:|\n";
  const int decimals[3] = {2, 1, 1};
  for (int k = 0; k < 4; ++k) {
    if (((ctx.mask >> (2 * k)) & 3u) == 0) continue;
    out += std::string("| ") + kPairNames[k] + " |";
    for (int c = 0; c < 6; ++c) {
      const Stat& s = figure(stats[2 * k + c / 3], c % 3);
      std::string cell = "\u2013";
      if (s.n > 0) {
        cell = fixed(s.median, decimals[c % 3]);
        if (ctx.runs > 1) {
          cell += " (" + fixed(s.min, decimals[c % 3]) + "\u2013" +
                  fixed(s.max, decimals[c % 3]) + ")";
        }
      }
      out += " " + cell + " |";
    }
    out += "\n";
  }
  return out;
}

std::string render_csv(const std::array<TestStat, 8>& stats) {
  std::string out =
      "test,op,runs,mbps,mbps_min,mbps_max,iops,iops_min,iops_max,lat_us,lat_us_min,"
      "lat_us_max\n";
  const int decimals[3] = {2, 1, 1};
  for (int i = 0; i < 8; ++i) {
    if (stats[i].mbps.n == 0) continue;
    out += std::string(kPairNames[i / 2]) + (i % 2 ? ",write," : ",read,") +
           std::to_string(stats[i].mbps.n);
    for (int f = 0; f < 3; ++f) {
      const Stat& s = figure(stats[i], f);
      out += "," + fixed(s.median, decimals[f]) + "," + fixed(s.min, decimals[f]) + "," +
             fixed(s.max, decimals[f]);
    }
    out += "\n";
  }
  return out;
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
