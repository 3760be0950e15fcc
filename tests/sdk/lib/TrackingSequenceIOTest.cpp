/*
 * Takes text tracking files from a single token up to the complete reader algorithm. The fixture
 * writes small files into its own folder, and the loader turns them into records of 16 numbers,
 * paired with times from a second file whose name is derived from the first. Damaged input is
 * expected to keep the whole records before the damage and log one warning, whereas the algorithm
 * reports Error and hands out nothing when no sequence can be read. Each log check needs its
 * Log::Capture alive before the load runs, because the counts are taken from it afterwards.
 */
#include "sdk/lib/TrackingSequenceIO.h"

#include "sdk/core/Log.h"
#include "sdk/lib/TrackingSequence.h"

#include "tests/support/FolderTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Velkaron;
namespace fs = std::filesystem;

namespace {

class TrackingSequenceIOTest : public Velkaron::Test::FolderTest {
protected:
  TrackingSequenceIOTest() : FolderTest("velkaron-tracking-io") {}
  // Replaces a file of the same name, so table rows can reuse one. The temporary stream is closed
  // at the end of its statement, so the text is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path(name);
    std::ofstream(file) << text;
    return file;
  }

};

// Two records: the first a translation by (1, 2, 3), the second by (4, 5, 6) with a turn of
// 90 degrees about z; laid out over lines in no particular way, as the format allows.
const char* kTwoRecords =
    "1 0 0 1  0 1 0 2\n0 0 1 3  0 0 0 1\n"
    "0 -1 0 4 1 0 0 5 0 0 1 6 0 0 0 1";

}  // namespace

// A token counts only if all of it is one finite decimal number. That rules out "1.5abc" despite
// its valid start, "1e999" because it overflows a double, and "0x10", which strtod would accept.
TEST(TrackingSequenceIONumbers, ParseNumber) {
  struct Case {
    const char* token;
    std::optional<double> value;
  } cases[] = {
      {"12", 12.0},  {"-0.5", -0.5}, {"+2", 2.0},         {"1e-3", 1e-3},        {"3.", 3.0},
      {"", {}},      {"abc", {}},    {"1.5abc", {}},      {"nan", {}},           {"inf", {}},
      {"1,5", {}},   {"--1", {}},    {"+-1", {}},         {"1e999", {}},         {"0x10", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(TrackingSequenceIO::parseNumber(c.token), c.value);
  }
}

TEST_F(TrackingSequenceIOTest, RecordsWithAndWithoutTimes) {
  const std::string tracking = write("probe.txt", kTwoRecords);
  struct Case {
    const char* name;
    const char* times;  // null: no time file
    // Without usable times the records are spaced 0.1 apart from 0. With the single time 100, the
    // first record keeps it and the second continues at 100 + 0.1 = 100.1.
    double t0, t1;
    // False also for "too few times", although that file supplied the start value.
    bool timesFromFile;
    size_t warnings;
  } cases[] = {
      {"no time file", nullptr, 0.0, 0.1, false, 0},
      {"a time per record", "100\n140\n", 100.0, 140.0, true, 0},
      {"more times than records", "100 140 180", 100.0, 140.0, true, 0},
      {"too few times", "100", 100.0, 100.1, false, 1},
      {"an empty time file", "", 0.0, 0.1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row left behind, so a row with null times finds no file wherever it
    // stands in the table. Removing a file that does not exist is no error here.
    fs::remove(path("probe-TT.txt"));
    if (c.times)
      write("probe-TT.txt", c.times);
    Log::Capture log;
    TrackingSequence seq;
    auto result = TrackingSequenceIO::loadText(tracking, TrackingSequenceIO::timesPathFor(tracking), seq);
    EXPECT_TRUE(result.opened);
    EXPECT_EQ(result.records, 2);
    EXPECT_EQ(result.timesFromFile, c.timesFromFile);
    ASSERT_EQ(seq.size(), 2);
    EXPECT_DOUBLE_EQ(seq.timestamp(0), c.t0);
    EXPECT_NEAR(seq.timestamp(1), c.t1, 1e-12);
    EXPECT_DOUBLE_EQ(seq.quality(0), 1.0);
    Eigen::Matrix4d second;
    // Eigen's comma initializer fills by rows although the matrix is stored by columns. Copying
    // the 16 numbers straight into that storage would give the transpose and fail the comparison
    // below.
    second << 0, -1, 0, 4, 1, 0, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1;
    EXPECT_EQ(seq.rawMatrix(1), second) << "row by row";
    EXPECT_EQ(seq.rawMatrix(0).col(3), Eigen::Vector4d(1, 2, 3, 1));
    EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO"), c.warnings);
  }
}

TEST_F(TrackingSequenceIOTest, DamagedFilesGiveWarningsAndWholeRecords) {
  struct Case {
    const char* name;
    std::string text;
    // Whole records only. In the third row "x" is the 20th token: 16 numbers complete record 1,
    // three more belong to record 2, so one record remains.
    int records;
    // Part of the expected message. Records are counted from 1 there, so "nan" as the 16th token
    // is reported in record 1 while the record count stays 0.
    const char* warning;  // null: none
  } cases[] = {
      {"complete", kTwoRecords, 2, nullptr},
      {"last record cut short", std::string(kTwoRecords) + " 1 0 0 7 0 1 0", 2, "only 7 of 16 numbers"},
      {"a word inside the second record", "1 0 0 1 0 1 0 2 0 0 1 3 0 0 0 1  1 0 0 x", 1, "\"x\" in record 2"},
      {"a non-finite value", "1 0 0 1 0 1 0 2 0 0 1 3 0 0 0 nan", 0, "\"nan\" in record 1"},
      {"empty", "", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tracking = write("damaged.txt", c.text);
    Log::Capture log;
    TrackingSequence seq;
    auto result = TrackingSequenceIO::loadText(tracking, "", seq);
    EXPECT_TRUE(result.opened);
    EXPECT_EQ(result.records, c.records);
    EXPECT_EQ(seq.size(), c.records);
    EXPECT_FALSE(result.timesFromFile);
    if (c.warning)
      EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO", c.warning), 1u) << c.warning;
    else
      EXPECT_EQ(log.count(Log::Warning), 0u);
  }

  // A missing file differs from an empty one: opened is false here, but true with zero records for
  // the "empty" row above.
  TrackingSequence untouched;
  auto missing = TrackingSequenceIO::loadText(path("missing.txt"), "", untouched);
  EXPECT_FALSE(missing.opened);
  EXPECT_EQ(untouched.size(), 0);
}

TEST_F(TrackingSequenceIOTest, TimeFiles) {
  // No value means the file could not be opened, which callers can tell apart from a file that
  // holds fewer times than expected.
  EXPECT_FALSE(TrackingSequenceIO::loadTimes(path("none.txt")).has_value());
  EXPECT_EQ(TrackingSequenceIO::loadTimes(write("t.txt", "1 2.5\n\n  -3e1\n")), (std::vector<double>{1, 2.5, -30}));
  Log::Capture log;
  // Reading ends at the first bad token, so the 4 behind it is dropped and not moved up to third
  // place.
  EXPECT_EQ(TrackingSequenceIO::loadTimes(write("t.txt", "1 2 stop 4")), (std::vector<double>{1, 2}));
  EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO", "\"stop\" after 2 times"), 1u);
}

// The suffix goes before the last dot of the file name, so "run1.v2.txt" keeps its ".v2". A name
// without an extension gets ".txt" as well.
TEST(TrackingSequenceIONames, TimesPathFor) {
  EXPECT_EQ(TrackingSequenceIO::timesPathFor("/data/run1.txt"), "/data/run1-TT.txt");
  EXPECT_EQ(TrackingSequenceIO::timesPathFor("/data/run1.v2.txt"), "/data/run1.v2-TT.txt");
  EXPECT_EQ(TrackingSequenceIO::timesPathFor("/data/v1.0/run1"), "/data/v1.0/run1-TT.txt") << "a dot in a folder";
  EXPECT_EQ(TrackingSequenceIO::timesPathFor("run1"), "run1-TT.txt");
}

TEST_F(TrackingSequenceIOTest, ReaderAlgorithmHandsOutOneSequence) {
  // A text tracking file with its time file, and an SDK tracking file naming its sequence.
  const std::string text = write("probe.txt", kTwoRecords);
  // This path is never passed to the reader, which has to find the file by its name next to
  // probe.txt.
  write("probe-TT.txt", "10 20");
  // The saved format carries its own name and times, while the plain text file takes its name
  // "probe" from the file name.
  TrackingSequence stored("stored");
  stored.add(Eigen::Matrix4d::Identity(), 5.0);
  TrackingSequenceIO::save(stored, path("stored.txt"));

  struct Case {
    std::string file;
    std::string name;
    std::vector<double> times;
  };
  for (const Case& c : {Case{text, "probe", {10, 20}}, Case{path("stored.txt"), "stored", {5}}}) {
    Algorithm* made = nullptr;
    ASSERT_TRUE(TrackingSequenceIO::createCompatible(DataList(), &made));
    // createCompatible hands over a raw pointer, and the caller owns the new reader from here on.
    std::unique_ptr<Algorithm> reader(made);
    static_cast<TrackingSequenceIO*>(made)->setLocation(c.file);
    reader->compute();
    EXPECT_EQ(reader->status(), Algorithm::Success);
    OwningDataList out = reader->takeOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->kind(), Data::Kind::Tracking);
    const auto* sequence = dynamic_cast<const TrackingSequence*>(out[0]);
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->name(), c.name);
    EXPECT_EQ(sequence->timestamps(), c.times);
    // Taking the output empties the reader, so a second call yields nothing.
    EXPECT_TRUE(reader->takeOutput().empty());
  }
}

TEST_F(TrackingSequenceIOTest, ReaderAlgorithmFailsOnUnreadableFiles) {
  // Three ways to fail: no file, a file without a single record, and a stored sequence that ends
  // after its name.
  for (const std::string& file : {path("missing.txt"), write("empty.txt", "no numbers here"),
                                  write("cut.txt", "VelkaronTrackingSequence 1\nname x\n")}) {
    TrackingSequenceIO reader;
    reader.setLocation(file);
    Log::Capture log;
    reader.compute();
    EXPECT_EQ(reader.status(), Algorithm::Error) << file;
    EXPECT_EQ(log.count(Log::Error, "TrackingSequenceIO", "Could not read tracking"), 1u) << file;
    EXPECT_TRUE(reader.takeOutput().empty());
  }
  TrackingSequence someData;
  // The null second argument asks only whether the reader would accept the data, without making
  // one.
  EXPECT_FALSE(TrackingSequenceIO::createCompatible(DataList{&someData}, nullptr)) << "a reader takes no data";
}
