/*
 * Collects rows of text and number cells and writes them as delimited text. Cells are padded or
 * cut to the column count when a row is added, and numbers stay numbers until tableCellText()
 * formats them, so they can also be read back by column. Saving builds the complete new file
 * contents in memory, including existing rows when appending, and hands them to the writer in one
 * piece.
 */
#include "sdk/core/Table.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/write/OutputGate.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace Velkaron {

namespace {

std::string tableCellText(const Table::Cell& cell, char separator) {
  if (const double* number = std::get_if<double>(&cell))
    return NumberText::format(*number);
  const std::string& text = std::get<std::string>(cell);
  // The separator counts as special only for the file being written: a;b is quoted with ';' but
  // not with ','. A text such as 5" pipe becomes "5"" pipe".
  if (text.find_first_of(std::string{separator, '"', '\n', '\r'}) == std::string::npos)
    return text;
  std::string quoted = "\"";
  for (char c : text)
    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

Table::Table(bool rowNames, bool header) : m_rowNames(rowNames), m_header(header) {}

void Table::addColumn(std::string name, Cell value) {
  m_columns.push_back(std::move(name));
  if (m_rows.empty())
    m_rows.push_back({});
  // Brings each row to the new width before the value is set, including one just made. With two
  // columns and no rows, adding a third with value 5 gives one row of two empty texts and 5.
  for (Row& row : m_rows)
    row.cells.resize(m_columns.size(), Cell(std::string()));
  m_rows.front().cells.back() = std::move(value);
}

void Table::addRow(std::vector<Cell> cells, std::string rowName) {
  cells.resize(m_columns.size(), Cell(std::string()));
  m_rows.push_back({std::move(rowName), std::move(cells)});
}

const std::string& Table::colName(int i) const {
  // Negative values must be caught before the cast, which would turn them into huge indices.
  if (i < 0 || i >= cols())
    throw std::out_of_range("Table: no column " + std::to_string(i) + " in a table of " + std::to_string(cols()));
  return m_columns[static_cast<size_t>(i)];
}

std::vector<double> Table::numData(const std::string& name) const {
  const auto found = std::find(m_columns.begin(), m_columns.end(), name);
  if (found == m_columns.end())
    return {};
  return numbersIn(static_cast<size_t>(found - m_columns.begin()));
}

std::vector<std::vector<double>> Table::numColumns() const {
  std::vector<std::vector<double>> columns;
  for (size_t column = 0; column < m_columns.size(); ++column)
    columns.push_back(numbersIn(column));
  return columns;
}

std::vector<double> Table::numbersIn(size_t column) const {
  std::vector<double> numbers;
  // A row can be shorter than the column list when a column was added by name alone after it,
  // hence the size check. Texts are skipped without a placeholder: cells 1, "x", 3 give {1, 3}, so
  // positions in the result need not match row numbers.
  for (const Row& row : m_rows)
    if (column < row.cells.size())
      if (const double* number = std::get_if<double>(&row.cells[column]))
        numbers.push_back(*number);
  return numbers;
}

std::string Table::headerLine(char separator) const {
  std::string line;
  // Heads the row name column with an empty name, keeping the others aligned: columns a and b give
  // ";a;b".
  if (m_rowNames)
    line += separator;
  for (size_t i = 0; i < m_columns.size(); ++i)
    line += (i ? std::string(1, separator) : std::string()) + tableCellText(m_columns[i], separator);
  return line + "\n";
}

std::string Table::rowLine(const Row& row, char separator) const {
  std::string line;
  if (m_rowNames)
    line += tableCellText(row.name, separator) + separator;
  for (size_t i = 0; i < row.cells.size(); ++i)
    line += (i ? std::string(1, separator) : std::string()) + tableCellText(row.cells[i], separator);
  return line + "\n";
}

std::string Table::toText(char separator) const {
  std::string text = m_header ? headerLine(separator) : std::string();
  for (const Row& row : m_rows)
    text += rowLine(row, separator);
  return text;
}

void Table::save(const std::string& path, bool overwrite, char separator) const {
  // Before the rows there are read to be appended to.
  if (const std::optional<std::string> problem = OutputGate::targetProblem(path))
    throw std::runtime_error(*problem);
  std::error_code error;
  // The size is asked for only when the path exists. An existing empty file counts as fresh, so it
  // gets the header too.
  const bool fresh = overwrite || !std::filesystem::exists(path, error) || std::filesystem::file_size(path, error) == 0;
  std::string text;
  if (fresh) {
    text = toText(separator);
  } else {
    // Appending goes through the writer too: the rows already there are copied first, so a
    // kill or a full disk halfway leaves the file as it was.
    text = InputFile::readText(path, kMaxAppendedBytes);
    // Rows only, since a header here would land in the middle of the data.
    for (const Row& row : m_rows)
      text += rowLine(row, separator);
  }
  AtomicFileWriter::writeFile(path, text);
}

bool Table::write(const std::string& path, bool overwrite, char separator) const {
  // The reason for a failure is dropped here; callers that want to report it need save().
  try {
    save(path, overwrite, separator);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace Velkaron
