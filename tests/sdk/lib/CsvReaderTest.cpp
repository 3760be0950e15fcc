/*
 * Feeds small tables held in strings to the reader and compares the rows or the error message that
 * come out. The columns are fixed first, either from a header line or by giving their names, and
 * then rows are read until none is left. Fields are addressed by the position of their name in the
 * request, not by their place in the table. Error messages are compared in full, because they have
 * to lead a user to the right line.
 */
#include "sdk/lib/CsvReader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

/// Every row of `text` with the columns `names` (a header line first when `header`), each field
/// as read or "<absent>".
std::vector<std::vector<std::string>> rowsOf(const std::string& text, std::vector<std::string> names, bool header,
                                             char separator = ',') {
  CsvReader in(text, "table.csv", separator);
  // Counted before the names are moved into the reader, after which the vector can no longer be
  // relied on.
  const size_t count = names.size();
  if (header)
    in.readHeader(std::move(names));
  else
    in.setColumns(std::move(names));
  std::vector<std::vector<std::string>> rows;
  while (in.readRow()) {
    rows.emplace_back();
    // A null field means the table has no such column, which differs from a column whose field is
    // empty.
    for (size_t i = 0; i < count; ++i)
      rows.back().push_back(in.field(i) ? *in.field(i) : "<absent>");
  }
  return rows;
}

// Only the reader's own error type is turned into text; another exception escapes and fails the
// test.
std::string errorOf(const std::string& text, std::vector<std::string> names, bool header) {
  try {
    rowsOf(text, std::move(names), header);
  } catch (const CsvReader::Error& error) {
    return error.what();
  }
  return "no error";
}

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvReader, FieldsAreTrimmedUnquotedAndPickedByTheHeader) {
  // With the header b,x,a the row 2,9,1 yields a = 1 and b = 2, and x is dropped. In the
  // byte-order mark case the literal is split after \xBF because the following "a" is a hex digit
  // and would be taken into the escape.
  const struct {
    const char* name;
    std::string text;
    Rows rows;
  } cases[] = {
      {"plain", "a,b\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}},
      {"columns in another order, one extra", "b,x,a\n2,9,1\n", {{"1", "2"}}},
      {"blanks and tabs around fields", " a\t, b \n 1 ,\t2\t\n", {{"1", "2"}}},
      {"quotes with a separator and a doubled quote", "a,b\n\"1,5\",\"say \"\"hi\"\"\"\n", {{"1,5", "say \"hi\""}}},
      {"blank lines and CRLF line ends", "\r\n a,b\r\n\r\n  \t\n1,2\r\n", {{"1", "2"}}},
      {"a byte-order mark and no last line end", "\xEF\xBB\xBF" "a,b\n1,2", {{"1", "2"}}},
      {"empty fields", "a,b\n,\n", {{"", ""}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rowsOf(c.text, {"a", "b"}, true), c.rows) << c.name;
}

TEST(CsvReader, AColumnTheHeaderLacksIsAbsent) {
  CsvReader in("a,c\n1,3\n", "table.csv", ',');
  in.readHeader({"a", "b"});
  EXPECT_TRUE(in.hasColumn("a"));
  EXPECT_FALSE(in.hasColumn("b"));
  // The table does have a column c, but it was not asked for, so it does not count as present.
  EXPECT_FALSE(in.hasColumn("c"));
  ASSERT_TRUE(in.readRow());
  EXPECT_EQ(*in.field(0), "1");
  EXPECT_EQ(in.field(1), nullptr);
  EXPECT_FALSE(in.readRow());
}

TEST(CsvReader, RowsWithoutAHeaderTakeTheSeparatorGiven) {
  // Inside quotes the separator is ordinary text, so "a=b" stays one field; the blank line between
  // the rows is skipped.
  EXPECT_EQ(rowsOf("Depth = 0.05\n\nWidth=\"a=b\"\n", {"name", "value"}, false, '='),
            (Rows{{"Depth", "0.05"}, {"Width", "a=b"}}));
}

TEST(CsvReader, DamagedTablesNameTheFileAndLine) {
  const struct {
    const char* name;
    std::string text;
    bool header;
    const char* message;
  } cases[] = {
      {"too few fields", "a,b\n1,2\n\n1\n", true, "'table.csv', line 4: a row of 1 fields where there are 2 columns"},
      {"too many fields", "1,2,3\n", false, "'table.csv', line 1: a row of 3 fields where there are 2 columns"},
      {"an open quote", "a,b\n\"1,2\n", true, "'table.csv', line 2: a quote is not closed"},
      {"a column named twice", "a,b,a\n", true, "'table.csv', line 1: the column \"a\" is given twice, by field 1 and field 3, where one is read"},
      {"no header", " \n\n", true, "'table.csv': no header line"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(c.text, {"a", "b"}, c.header), c.message) << c.name;
}

TEST(CsvReader, SkippedLinesCountAndHoldAnything) {
  // The first line holds an unclosed quote, which would be an error in a row but must not matter
  // in a skipped line.
  CsvReader in("title \"open\n\na,b\n1,2\n", "table.csv", ',');
  EXPECT_TRUE(in.skipLine());
  EXPECT_TRUE(in.skipLine());
  in.readHeader({"a", "b"});
  ASSERT_TRUE(in.readRow());
  EXPECT_EQ(in.line(), 4u);
  EXPECT_FALSE(in.skipLine());
}

}  // namespace
}  // namespace Velkaron
