#pragma once

#include "sdk/core/CoreExport.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace Velkaron {

/// A small table of named columns whose cells are texts or numbers, written as delimited text:
/// an optional header line with the column names, then one line per row. Numbers are written
/// in their shortest form that reads back to the same value. A cell that holds the separator,
/// a quote or a line break is quoted, with quotes doubled.
class VELKARON_CORE_EXPORT Table {
public:
  using Cell = std::variant<std::string, double>;

  /// `rowNames`: the first cell of every row is a name, written before the cells and headed
  /// by an empty column name. `header`: the file starts with the column names.
  Table(bool rowNames = false, bool header = true);

  void addColumn(std::string name) { m_columns.push_back(std::move(name)); }
  /// Appends a column whose cell in the first row is `value` (the row is made when the table
  /// has none; other rows get an empty cell): for one-row tables of results built column by
  /// column.
  void addColumn(std::string name, Cell value);
  const std::vector<std::string>& columns() const { return m_columns; }
  int cols() const { return static_cast<int>(m_columns.size()); }
  /// The name of column i; std::out_of_range for a column the table lacks.
  const std::string& colName(int i) const;
  /// The numbers of the first column named `name`, one per row from the top; rows whose cell
  /// there holds a text (or nothing) are left out. Empty for a name no column has.
  std::vector<double> numData(const std::string& name) const;
  /// The numbers of every column, in column order, each as numData gives them (also where two
  /// columns share a name).
  std::vector<std::vector<double>> numColumns() const;
  /// Appends a row; missing cells are written empty, surplus cells are dropped.
  void addRow(std::vector<Cell> cells, std::string rowName = {});
  int rowCount() const { return static_cast<int>(m_rows.size()); }
  const Cell& cell(int row, int column) const { return m_rows.at(row).cells.at(column); }

  /// The table as text.
  std::string toText(char separator = ';') const;
  /// Writes the text to `path`, replacing the file (`overwrite`) or appending the rows to it
  /// (the header only when the file is new or empty), through AtomicFileWriter::writeFile:
  /// readers see the old or the whole new file, a read-only file is kept, and a folder, FIFO
  /// or device is refused before anything is opened. Throws std::runtime_error with the
  /// reason; a file to append to may be at most kMaxAppendedBytes long.
  void save(const std::string& path, bool overwrite = true, char separator = ';') const;
  /// save(), with false for any failure.
  bool write(const std::string& path, bool overwrite = true, char separator = ';') const;

  static constexpr uint64_t kMaxAppendedBytes = uint64_t(256) << 20;

private:
  struct Row {
    std::string name;
    std::vector<Cell> cells;
  };
  std::vector<double> numbersIn(size_t column) const;
  std::string headerLine(char separator) const;
  std::string rowLine(const Row& row, char separator) const;

  bool m_rowNames;
  bool m_header;
  std::vector<std::string> m_columns;
  std::vector<Row> m_rows;
};

}  // namespace Velkaron
