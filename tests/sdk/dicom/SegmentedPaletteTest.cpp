/*
 * Expands segmented palette tables, written out as 16-bit words, and compares the outcome with the
 * expected entries or error text. All tests go through the local expand(), which passes the
 * table's length in words and the number of entries the descriptor announces. A table has to give
 * exactly that many values: more and fewer both end in a std::runtime_error.
 */
#include "sdk/dicom/SegmentedPalette.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velkaron::Dicom {
namespace {

using testing::HasSubstr;
using Words = std::vector<uint16_t>;

std::vector<uint16_t> expand(const Words& words, size_t entries) {
  return SegmentedPalette::expand(words.data(), words.size(), entries);
}

TEST(SegmentedPalette, DiscreteLinearAndIndirectSegmentsExpand) {
  // Discrete 0, 100; linear up to 400 in three steps; then the first two segments again
  // through an indirect segment at byte offset 0.
  const Words words{0, 2, 0, 100, 1, 3, 400, 2, 2, 0, 0};
  // The ramp {1, 3, 400} climbs from the last value, 100, by (400 - 100) / 3 = 100 a step and
  // leaves out its start. When copied it starts from the copied 100, so it gives 200, 300, 400
  // again.
  EXPECT_EQ(expand(words, 10), (std::vector<uint16_t>{0, 100, 200, 300, 400, 0, 100, 200, 300, 400}));
  // A falling ramp ends on its value too.
  EXPECT_EQ(expand({0, 1, 1000, 1, 4, 0}, 5), (std::vector<uint16_t>{1000, 750, 500, 250, 0}));
}

TEST(SegmentedPalette, IndirectOffsetsCountInBytes) {
  // The second discrete segment starts at word 3, byte 6.
  const Words words{0, 1, 7, 0, 2, 8, 9, 2, 1, 6, 0};
  // Taken as a word index, 6 would land on the value 9 instead of a segment header. The offset's
  // low word comes first.
  EXPECT_EQ(expand(words, 5), (std::vector<uint16_t>{7, 8, 9, 8, 9}));
}

/// Ten empty segments, each run again by ten indirect segments: work without values.
Words emptySegmentsCopiedAgain() {
  Words words;
  for (int i = 0; i < 10; ++i)
    words.insert(words.end(), {0, 0});
  // That makes 10 * 10 = 100 repeated segments without one value, so a limit on the number of
  // values would never stop them.
  for (int i = 0; i < 10; ++i)
    words.insert(words.end(), {2, 10, 0, 0});
  return words;
}

struct BadTable {
  const char* name;
  Words words;
  size_t entries;
  const char* message;
};

void PrintTo(const BadTable& c, std::ostream* os) { *os << c.name; }

class SegmentedPaletteFaults : public testing::TestWithParam<BadTable> {};

TEST_P(SegmentedPaletteFaults, EndInAClearError) {
  const BadTable& c = GetParam();
  try {
    expand(c.words, c.entries);
    FAIL() << "expanded";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr(c.message));
  }
}

// In IndirectLoopThroughAnother the segment at word 3 points to byte 14, which is word 7, and that
// one points back to byte 6, word 3. IndirectOverflow gives one value and three copies of it, 4
// against 3 entries.
INSTANTIATE_TEST_SUITE_P(
  Table, SegmentedPaletteFaults,
  testing::Values(
    BadTable{"DiscreteLengthPastTheEnd", {0, 60000, 1, 2}, 4, "discrete segment at word 0 runs past the end of its 4 words"},
    BadTable{"HeaderCutShort", {0, 1, 5, 1}, 3, "next segment at word 3 runs past the end"},
    BadTable{"LinearWithoutValue", {0, 1, 5, 1, 2}, 3, "linear segment at word 3 runs past the end"},
    BadTable{"LinearFirst", {1, 4, 100}, 4, "no value before it"},
    BadTable{"UnknownType", {3, 1, 0}, 1, "unknown type 3"},
    BadTable{"IndirectOutside", {0, 1, 5, 2, 1, 200, 0}, 2, "points to byte 200, outside its 14 bytes"},
    BadTable{"IndirectOddOffset", {0, 1, 5, 2, 1, 1, 0}, 2, "points to byte 1"},
    BadTable{"IndirectToItself", {0, 1, 5, 2, 1, 6, 0}, 2, "is itself copied by an indirect segment"},
    BadTable{"IndirectLoopThroughAnother", {0, 1, 5, 2, 1, 14, 0, 2, 1, 6, 0}, 3,
             "is itself copied by an indirect segment"},
    BadTable{"MoreValuesThanEntries", {0, 3, 1, 2, 3}, 2, "gives more values than the descriptor's 2"},
    BadTable{"LinearOverflowsTheTable", {0, 1, 0, 1, 65535, 9}, 16, "gives more values than the descriptor's 16"},
    BadTable{"IndirectOverflow", {0, 1, 5, 2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0}, 3,
             "more values than the descriptor's 3"},
    BadTable{"EmptyRepeats", emptySegmentsCopiedAgain(), 4, "repeat segments more often"},
    BadTable{"FewerValuesThanEntries", {0, 2, 1, 2}, 256, "give 2 values where the descriptor announces 256"}),
  [](const testing::TestParamInfo<BadTable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velkaron::Dicom
