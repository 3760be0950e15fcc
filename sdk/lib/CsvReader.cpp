/*
 * Walks a text held in memory line by line and turns each line into cleaned fields, stored by the
 * position of the wanted name rather than by their place in the line. setColumns or readHeader has
 * to come before readRow, since it fills the map from fields to names that readRow checks and
 * applies. Each line taken moves one shared position and line count, so skipLine can pass over a
 * preamble first, and fail reports the line taken last.
 */
#include "sdk/lib/CsvReader.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/KeysGivenOnce.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace Velkaron {

namespace {

constexpr char kQuote = '"';

/// The field without its blanks (AsciiText::isBlank) at both ends, and without enclosing quotes
/// (a doubled quote inside them standing for one).
std::string cleanField(std::string_view field) {
  field = AsciiText::trimmed(field);
  // The size test keeps a lone quote as it is; without it, size() - 2 would wrap around.
  if (field.size() < 2 || field.front() != kQuote || field.back() != kQuote)
    return std::string(field);
  field = field.substr(1, field.size() - 2);
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == kQuote && i + 1 < field.size() && field[i + 1] == kQuote)
      ++i;
    out += field[i];
  }
  return out;
}

}  // namespace

CsvReader::CsvReader(std::string text, std::string name, char separator)
  : m_text(std::move(text)), m_name(std::move(name)), m_separator(separator) {
  m_position = InputFile::byteOrderMarkLength(m_text);
}

bool CsvReader::nextLine(std::string_view& line) {
  if (m_position >= m_text.size())
    return false;
  // With no '\n' left, find gives npos and min turns it into the text's end. The position may then
  // lie one past the size, which the test above takes as the end.
  const size_t end = std::min(m_text.find('\n', m_position), m_text.size());
  line = std::string_view(m_text).substr(m_position, end - m_position);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  m_position = end + 1;
  ++m_line;
  return true;
}

bool CsvReader::isBlank(std::string_view line) {
  return AsciiText::trimmed(line).empty();
}

bool CsvReader::skipLine() {
  std::string_view line;
  return nextLine(line);
}

std::vector<std::string> CsvReader::split(std::string_view line) const {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    size_t end = begin;
    while (end < line.size() && line[end] != m_separator) {
      if (line[end] != kQuote) {
        ++end;
        continue;
      }
      // A quoted run, which a doubled quote continues.
      do {
        // In x,"a,""b" the run opens at 2 and closes at 5; the quote at 6 reopens it until 8, so
        // the comma at 4 does not split and the field becomes a,"b.
        const size_t closing = line.find(kQuote, end + 1);
        if (closing == std::string_view::npos)
          fail("a quote is not closed");
        end = closing + 1;
      } while (end < line.size() && line[end] == kQuote);
    }
    fields.push_back(cleanField(line.substr(begin, end - begin)));
    // Tested after the push, so a line ending in a separator still yields a last, empty field:
    // "a," gives two.
    if (end >= line.size())
      return fields;
    begin = end + 1;
  }
}

void CsvReader::setColumns(std::vector<std::string> names) {
  m_names = std::move(names);
  m_fieldColumns.resize(m_names.size());
  std::iota(m_fieldColumns.begin(), m_fieldColumns.end(), 0);
}

void CsvReader::readHeader(std::vector<std::string> names) {
  m_names = std::move(names);
  std::string_view line;
  do {
    if (!nextLine(line))
      throw Error("'" + m_name + "': no header line");
  } while (isBlank(line));
  m_fieldColumns.clear();
  for (const std::string& field : split(line)) {
    const auto named = std::find(m_names.begin(), m_names.end(), field);
    // For the names x, y and the header y,z,x the map becomes 1, -1, 0; a row 5,6,7 is then stored
    // as 7, 5.
    const int column = named == m_names.end() ? -1 : static_cast<int>(named - m_names.begin());
    const auto earlier = std::find(m_fieldColumns.begin(), m_fieldColumns.end(), column);
    // Unwanted columns all map to -1 and may repeat.
    if (column >= 0 && earlier != m_fieldColumns.end())
      fail(keyGivenTwiceRefusal("the column \"" + field + "\"",
                                {"field " + std::to_string(earlier - m_fieldColumns.begin() + 1)},
                                {"field " + std::to_string(m_fieldColumns.size() + 1)}));
    m_fieldColumns.push_back(column);
  }
}

bool CsvReader::hasColumn(std::string_view name) const {
  const auto named = std::find(m_names.begin(), m_names.end(), name);
  return named != m_names.end() &&
         std::find(m_fieldColumns.begin(), m_fieldColumns.end(), named - m_names.begin()) != m_fieldColumns.end();
}

bool CsvReader::readRow() {
  std::string_view line;
  do {
    if (!nextLine(line))
      return false;
  } while (isBlank(line));
  std::vector<std::string> fields = split(line);
  if (fields.size() != m_fieldColumns.size())
    fail("a row of " + std::to_string(fields.size()) + " fields where there are " +
         std::to_string(m_fieldColumns.size()) + " columns");
  m_row.assign(m_names.size(), std::string());
  m_present.assign(m_names.size(), false);
  for (size_t i = 0; i < fields.size(); ++i)
    if (const int column = m_fieldColumns[i]; column >= 0) {
      m_row[column] = std::move(fields[i]);
      m_present[column] = true;
    }
  return true;
}

// The pointer refers into m_row, which the next row read overwrites.
const std::string* CsvReader::field(size_t i) const {
  return i < m_row.size() && m_present[i] ? &m_row[i] : nullptr;
}

void CsvReader::fail(const std::string& problem) const {
  throw Error("'" + m_name + "', line " + std::to_string(m_line) + ": " + problem);
}

}  // namespace Velkaron
