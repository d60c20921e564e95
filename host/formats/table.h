// One table model for the plain formats: rows of cells, each column flush
// left or right, laid out as aligned text, as a markdown table or as CSV.
// The run's reports (report.*) and the fleet's (fleet.*) are made of it.
#ifndef KESTRUM_HOST_FORMATS_TABLE_H_
#define KESTRUM_HOST_FORMATS_TABLE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace kcli {

enum class Align { left, right };

struct Table {
  std::vector<Align> align;  // per column
  // The head rows above the cells: text shows them all, markdown and CSV
  // the first.
  std::vector<std::vector<std::string>> heads;
  std::vector<std::vector<std::string>> rows;
  // The last column is free text (a list of flagged hosts): in text it is
  // never padded, whatever its alignment.
  bool free_last = false;
};

// A table of one head row whose first `left` columns are flush left and
// the others flush right.
Table make_table(std::vector<std::string> head, std::vector<std::vector<std::string>> rows,
                 size_t left);

// Each column's width in terminal columns: its widest head or cell.
std::vector<size_t> column_widths(const Table& t);

// Every line of the table as text, heads first: columns `gap` blanks
// apart, each as wide as its widest cell, no trailing blanks, no newline.
std::vector<std::string> text_lines(const Table& t, size_t gap = 2);

// text_lines, each line ending with a newline.
std::string text_table(const Table& t, size_t gap = 2);

// A markdown table: the first head row, the alignment row, the rows; every
// cell made printable (markdown_cell).
std::string markdown_table(const Table& t);

// CSV: the first head row as it is, then each row's cells as csv_field
// gives them, a line each.
std::string csv_table(const Table& t);

// A CSV field: text shown as on a terminal (control characters, bidi
// controls and bad bytes as \xNN, so that neither a terminal nor a
// spreadsheet acts on them), quoted where it holds a comma or a quote.
std::string csv_field(const std::string& raw);

// A markdown table cell, made printable like a CSV field, with '|' (which
// would end the cell) escaped and line breaks as blanks.
std::string markdown_cell(const std::string& raw);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_TABLE_H_
