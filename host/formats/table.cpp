// The plain formats' table: layout as text, markdown and CSV.
#include "formats/table.h"

#include <algorithm>
#include <utility>

#include "model/text.h"

namespace kcli {

namespace {

std::string pad(const std::string& s, size_t width, Align align) {
  const size_t w = columns(s);
  // Returning here also keeps the unsigned width - w below from wrapping round to a huge count of
  // blanks.
  if (w >= width) return s;
  return align == Align::left ? s + std::string(width - w, ' ') : std::string(width - w, ' ') + s;
}

}  // namespace

Table make_table(std::vector<std::string> head, std::vector<std::vector<std::string>> rows,
                 size_t left) {
  Table t;
  // Runs before head is moved from, since it needs its size. With left = 1, three heads give left,
  // right, right; a left past the last head makes every column flush left.
  for (size_t c = 0; c < head.size(); ++c) t.align.push_back(c < left ? Align::left : Align::right);
  t.heads.push_back(std::move(head));
  t.rows = std::move(rows);
  return t;
}

std::vector<size_t> column_widths(const Table& t) {
  std::vector<size_t> width(t.align.size());
  for (const auto* block : {&t.heads, &t.rows}) {
    for (const auto& row : *block) {
      // The align entries fix how many columns are measured: a cell past them is skipped, and a
      // short row adds nothing to the columns it lacks.
      for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
        width[c] = std::max(width[c], columns(row[c]));
      }
    }
  }
  return width;
}

std::vector<std::string> text_lines(const Table& t, size_t gap) {
  const std::vector<size_t> width = column_widths(t);
  const std::string between(gap, ' ');
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      // Last means last in this row, so a row shorter than the others has its own final cell left
      // unpadded.
      const bool free = t.free_last && c + 1 == cells.size();
      // A cell beyond the align entries falls back to flush left at width 0, which pad returns
      // unchanged.
      const Align a = c < t.align.size() ? t.align[c] : Align::left;
      const size_t w = c < width.size() ? width[c] : 0;
      out += (c ? between : "") + (free ? cells[c] : pad(cells[c], w, a));
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  std::vector<std::string> out;
  for (const auto& head : t.heads) out.push_back(line(head));
  for (const auto& row : t.rows) out.push_back(line(row));
  return out;
}

std::string text_table(const Table& t, size_t gap) {
  std::string out;
  for (const std::string& l : text_lines(t, gap)) out += l + "\n";
  return out;
}

std::string csv_field(const std::string& raw) {
  const std::string s = printable(raw);
  // Tested on the printable form, so the choice to quote matches the text that is written out.
  if (s.find_first_of(",\"") == std::string::npos) return s;
  std::string out = "\"";
  // A quote inside the field is doubled: 5" disk comes out as "5"" disk".
  for (const char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string markdown_cell(const std::string& raw) {
  const std::string s = printable(raw);
  std::string out;
  for (const char c : s) {
    if (c == '|') out += "\\|";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

std::string markdown_table(const Table& t) {
  auto line = [](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (const std::string& cell : cells) out += " " + markdown_cell(cell) + " |";
    return out + "\n";
  };
  std::string out = t.heads.empty() ? std::string() : line(t.heads[0]);
  out += "|";
  // This row takes its length from align, not from the heads, so both need the same count for the
  // columns to match; make_table builds them that way.
  for (const Align a : t.align) out += a == Align::left ? ":--|" : "--:|";
  out += "\n";
  for (const auto& row : t.rows) out += line(row);
  return out;
}

std::string csv_table(const Table& t) {
  std::string out;
  if (!t.heads.empty()) {
    for (size_t c = 0; c < t.heads[0].size(); ++c) out += (c ? "," : "") + t.heads[0][c];
    out += "\n";
  }
  for (const auto& row : t.rows) {
    for (size_t c = 0; c < row.size(); ++c) out += (c ? "," : "") + csv_field(row[c]);
    out += "\n";
  }
  return out;
}

}  // namespace kcli
