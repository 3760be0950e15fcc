#pragma once

#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// Reads a small text table held in memory row by row: the pose, frame-time and scan-geometry
/// files of recordings (comma-separated values, or "name=value" lines with '=' as separator).
/// The caller reads the file (InputFile::readText, within its limit) and names it for messages.
///
/// Lines end at '\n'; a '\r' before it, and a UTF-8 byte-order mark at the start of the text,
/// are dropped; the last line needs no end. Rows pass over lines that are empty or hold only
/// blanks (AsciiText::isBlank). A line is cut into fields at the separator, except inside double
/// quotes (which may start anywhere in a field); each field loses its leading and trailing
/// blanks, and a field then enclosed in double quotes loses them, a doubled quote inside it
/// standing for one.
///
/// Problems throw CsvReader::Error "'NAME', line N: ..." (or "'NAME': ..." without a line): a
/// quote not closed on its line, a row with another number of fields than the header or the
/// columns set, a header naming a wanted column twice, no header line.
class VELKARON_LIB_EXPORT CsvReader {
public:
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  /// A reader of `text`, named `name` in messages (the file's path).
  CsvReader(std::string text, std::string name, char separator);

  /// Passes over the next line, whatever it holds; false at the end of the text.
  bool skipLine();
  /// Rows without a header: each has exactly these columns, in this order.
  void setColumns(std::vector<std::string> names);
  /// Reads the header, the next line that is not blank, and picks the columns `names` from it by
  /// name; rows then have as many fields as the header. A name the header lacks is absent
  /// (hasColumn false, its field null); header columns beyond the names are passed over.
  void readHeader(std::vector<std::string> names);
  /// Whether the column `name` (one of those set or wanted) is in the rows.
  bool hasColumn(std::string_view name) const;

  /// Reads the next row that is not blank; false at the end of the text.
  bool readRow();
  /// Field `i` of the last row, for the i-th name given; null for a column the header lacks.
  const std::string* field(size_t i) const;
  /// The number of the line read last (1 for the first line).
  unsigned line() const { return m_line; }

private:
  /// The next line, or false at the end.
  bool nextLine(std::string_view& line);
  static bool isBlank(std::string_view line);
  /// The fields of `line`, trimmed and unquoted.
  std::vector<std::string> split(std::string_view line) const;
  [[noreturn]] void fail(const std::string& problem) const;

  std::string m_text;
  std::string m_name;
  char m_separator;
  size_t m_position = 0;
  unsigned m_line = 0;
  std::vector<std::string> m_names;
  /// For each field of a row, the index of its name, or -1 for a field passed over.
  std::vector<int> m_fieldColumns;
  std::vector<std::string> m_row;
  std::vector<bool> m_present;
};

}  // namespace Velkaron
