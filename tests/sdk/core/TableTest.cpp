#include "sdk/core/Table.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

using namespace Velkaron;

// Header and rows with the separator; numbers in their shortest exact form; cells holding the
// separator or quotes are quoted; appending adds rows only; an unwritable path, a folder and a
// FIFO (which would block the writer until a reader came) are refused at once.
TEST(TableTest, WritesDelimitedText) {
  Table table(false, true);
  for (const char* column : {"File", "MTX", "MTY"})
    table.addColumn(column);
  table.addRow({std::string("a;b.vkf"), 0.9, -0.6});
  table.addRow({std::string("say \"hi\""), 3.0});
  EXPECT_EQ(table.toText(';'), "File;MTX;MTY\n\"a;b.vkf\";0.9;-0.6\n\"say \"\"hi\"\"\";3;\n");

  const std::string path = (std::filesystem::temp_directory_path() / "table-test.csv").string();
  ASSERT_TRUE(table.write(path, true, ';'));
  ASSERT_TRUE(table.write(path, false, ';'));
  EXPECT_EQ(Velkaron::Test::readTextFile(path),
            "File;MTX;MTY\n\"a;b.vkf\";0.9;-0.6\n\"say \"\"hi\"\"\";3;\n\"a;b.vkf\";0.9;-0.6\n\"say \"\"hi\"\"\";3;\n");
  std::filesystem::remove(path);
  EXPECT_FALSE(table.write("/nonexistent-folder/table.csv"));
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "table-test-folder";
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(table.write(folder.string()));
  const std::string fifo = (folder / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(table.write(fifo, true));
  EXPECT_FALSE(table.write(fifo, false));
  std::filesystem::remove_all(folder);

  Table named(true, false);
  named.addColumn("x");
  named.addRow({1.5}, "first");
  EXPECT_EQ(named.toText(','), "first,1.5\n");
}

// Tables go through the atomic writer: a read-only table stays as it was (replacing or
// appending), a folder, FIFO or device is refused by its kind, and nothing but the finished
// table is ever left where it was written (no temporary beside it).
TEST(TableTest, SavesThroughTheAtomicWriterAndKeepsWhatItMayNotReplace) {
  Table table(false, true);
  table.addColumn("x");
  table.addRow({1.0});
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("table-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string readOnly = (folder / "kept.csv").string();
  Velkaron::Test::writeTextFile(readOnly, "earlier results\n");
  ::chmod(readOnly.c_str(), 0444);
  ::mkfifo((folder / "pipe.csv").c_str(), 0600);
  const struct {
    std::string path;
    bool overwrite;
    std::string error;
  } cases[] = {
    {readOnly, true, "it is read-only"},
    {readOnly, false, "it is read-only"},
    {(folder / "pipe.csv").string(), false, "it is a FIFO (named pipe), not a regular file"},
    {folder.string(), true, "it is a folder, not a regular file"},
    {"/dev/null", true, "it is a device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT([&] { table.save(c.path, c.overwrite); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.error)));
  }
  EXPECT_EQ(Velkaron::Test::readTextFile(readOnly), "earlier results\n");
  const std::string fresh = (folder / "fresh.csv").string();
  table.save(fresh);
  table.save(fresh, false);
  EXPECT_EQ(Velkaron::Test::readTextFile(fresh), "x\n1\n1\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
    ++entries;
  EXPECT_EQ(entries, 3u);  // kept.csv, pipe.csv, fresh.csv
  std::filesystem::remove_all(folder);
}

// Columns read back by position and by name: numbers top to bottom, text cells and cells of
// rows shorter than the column list left out; unknown names give nothing, bad positions throw.
TEST(TableTest, ReadsColumnsOfNumbers) {
  Table table;
  table.addColumn("Image Difference");
  table.addColumn("Motion X");
  table.addRow({2.5, -1.0});
  table.addRow({std::string("n/a"), 0.25});
  table.addRow({4.0});  // the missing cell reads as empty text
  EXPECT_EQ(table.cols(), 2);
  EXPECT_EQ(table.colName(1), "Motion X");
  EXPECT_EQ(table.numData("Image Difference"), (std::vector<double>{2.5, 4.0}));
  EXPECT_EQ(table.numData(table.colName(1)), (std::vector<double>{-1.0, 0.25}));
  EXPECT_TRUE(table.numData("Motion Y").empty());
  EXPECT_THROW(table.colName(2), std::out_of_range);
  EXPECT_THROW(table.colName(-1), std::out_of_range);

  // All columns by position, also where two share a name.
  table.addColumn("Motion X");  // a second column of that name, empty in every row so far
  table.addRow({1.0, 2.0, 3.0});
  EXPECT_EQ(table.numColumns(), (std::vector<std::vector<double>>{{2.5, 4.0, 1.0}, {-1.0, 0.25, 2.0}, {3.0}}));
}
