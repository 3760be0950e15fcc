/*
 * Checks block morphology, connected-component labelling and nearest-neighbour search against
 * small inputs whose answers can be worked out by hand or by brute force. Images are drawn as rows
 * of text, turned into pixels by one helper and, for the morphology table, back into text by
 * another, so a mismatch shows up as a readable picture. Each test builds its own data and shares
 * no state with the others.
 */
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/NearestNeighborSearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Velkaron {
namespace MorphoAndComponentsTestFile {

using Bytes = TypedImage<unsigned char>;

// Rows of '#' (255) and '.' (0) as an image.
std::unique_ptr<Bytes> picture(const std::vector<std::string>& rows) {
  // The first row sets the width, so there must be at least one row and no later row may be longer
  // than it.
  auto image = std::make_unique<Bytes>(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x)
      image->at(static_cast<int>(x), static_cast<int>(y)) = rows[y][x] == '#' ? 255 : 0;
  return image;
}

// Any non-zero pixel becomes '#', so comparing texts checks shape and not exact values.
std::vector<std::string> text(const Bytes& image) {
  std::vector<std::string> rows;
  for (int y = 0; y < image.height(); ++y) {
    std::string row;
    for (int x = 0; x < image.width(); ++x)
      row += image.at(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

struct MorphoCase {
  std::string name;
  Morpho<unsigned char>::Operation operation;
  int radius;
  std::vector<std::string> before, after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MorphoCase.
void PrintTo(const MorphoCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockMorphology : public testing::TestWithParam<MorphoCase> {};

TEST_P(BlockMorphology, BlockExtreme) {
  const MorphoCase& c = GetParam();
  auto image = picture(c.before);
  // The result replaces the input pixels, so the image is drawn afresh for each case.
  Morpho<unsigned char>::compute(*image, c.operation, c.radius);
  EXPECT_EQ(text(*image), c.after);
}

using M = Morpho<unsigned char>;
// Pixels beyond the border do not count against erosion: in the 4 x 4 case (3,3) survives although
// its block leaves the image, while (1,1) goes because (0,0) is unset. Case names become part of
// the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
  Table, BlockMorphology,
  testing::Values(
    MorphoCase{"DilateAPointToABlock", M::DilateByBlock2D, 1,
               {".....", ".....", "..#..", ".....", "....."}, {".....", ".###.", ".###.", ".###.", "....."}},
    MorphoCase{"DilateAtTheBorderStaysInside", M::DilateByBlock2D, 2,
               {"#....", ".....", "....."}, {"###..", "###..", "###.."}},
    MorphoCase{"ErodeKeepsOnlyWholeBlocks", M::ErodeByBlock2D, 1,
               {"....", ".###", ".###", ".###"}, {"....", "....", "..##", "..##"}},
    MorphoCase{"RadiusZeroChangesNothing", M::ErodeByBlock2D, 0, {"#.", ".#"}, {"#.", ".#"}}),
  [](const testing::TestParamInfo<MorphoCase>& info) { return info.param.name; });

TEST(MorphoTest, EveryChannelOnItsOwn) {
  // Three pixels in a row with two channels. With radius 1 both values reach x = 1, so a maximum
  // taken across channels would give 9 there in channel 1 instead of 5.
  Bytes image(3, 1, 1, 2);
  image.at(0, 0, 0, 0) = 9;
  image.at(2, 0, 0, 1) = 5;
  Morpho<unsigned char>::compute(image, M::DilateByBlock2D, 1);
  EXPECT_EQ(image.at(1, 0, 0, 0), 9);
  EXPECT_EQ(image.at(2, 0, 0, 0), 0);
  EXPECT_EQ(image.at(1, 0, 0, 1), 5);
  EXPECT_EQ(image.at(0, 0, 0, 1), 0);
  EXPECT_THROW(Morpho<unsigned char>::compute(image, static_cast<M::Operation>(7), 1), std::invalid_argument);
}

TEST(ConnectivityAnalysisTest, FourAndEightNeighboursNumberedInRowOrder) {
  const auto image = picture({"#..##", ".#...", "....#", "##..#"});
  TypedImage<unsigned short> labels(5, 4);
  std::vector<size_t> sizes;
  // 8-connected: the diagonal pair joins; 4-connected it does not.
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*image, labels, 8, &sizes), 4);
  // Entry 0 counts the background: 20 pixels less the 8 set ones leaves 12.
  EXPECT_EQ(sizes, (std::vector<size_t>{12, 2, 2, 2, 2}));
  EXPECT_EQ(labels.at(0, 0), 1);
  EXPECT_EQ(labels.at(1, 1), 1);
  EXPECT_EQ(labels.at(3, 0), 2);
  EXPECT_EQ(labels.at(4, 2), 3);
  EXPECT_EQ(labels.at(0, 3), 4);
  EXPECT_EQ(labels.at(2, 2), 0);
  // The same label image is used again, so labels of the previous run must be overwritten. Pixel
  // (1,1) is now on its own and gets 3, since row 0 already took 1 and 2.
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*image, labels, 4), 5);
  EXPECT_EQ(labels.at(3, 0), 2);
  EXPECT_EQ(labels.at(1, 1), 3);

  TypedImage<unsigned short> wrongSize(4, 4);
  EXPECT_THROW(ConnectivityAnalysis::computeConnectedComponents(*image, wrongSize, 8), std::invalid_argument);
  EXPECT_THROW(ConnectivityAnalysis::computeConnectedComponents(*image, labels, 6), std::invalid_argument);
}

TEST(ConnectivityAnalysisTest, UShapeJoinedLateKeepsOneLabel) {
  // The two arms meet only in the last row: their provisional labels must merge.
  const auto image = picture({"#.#.#", "#.#.#", "#####"});
  TypedImage<unsigned short> labels(5, 3);
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*image, labels, 4), 1);
  EXPECT_EQ(labels.at(4, 0), 1);
}

TEST(NearestNeighborSearchTest, NearestAgreesWithAFullScan) {
  // The fixed seed makes every run draw the same sequence.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> coordinate(-50.0, 50.0);
  std::vector<Eigen::Vector2d> points(300);
  for (auto& p : points)
    p = Eigen::Vector2d(coordinate(random), coordinate(random));
  const NearestNeighborSearch search(points);
  EXPECT_EQ(search.size(), 300u);
  for (int q = 0; q < 50; ++q) {
    const Eigen::Vector2d query(coordinate(random), coordinate(random));
    double best = 1e300;
    for (const auto& p : points)
      best = std::min(best, (p - query).norm());
    const NearestNeighborSearch::Neighbor found = search.nearest(query);
    EXPECT_DOUBLE_EQ(found.distance, best);
    // The index is checked through its distance, so either of two equally near points would pass.
    EXPECT_DOUBLE_EQ((points[found.index] - query).norm(), best);
  }
  EXPECT_THROW(NearestNeighborSearch({}).nearest(Eigen::Vector2d::Zero()), std::logic_error);
}

TEST(ConnectivityAnalysisTest, ComponentBoxesAndSixteenBitLabels) {
  const auto image = picture({"#...#", ".#..#", "....#", "##..."});
  TypedImage<unsigned short> labels(5, 4);
  const int count = ConnectivityAnalysis::computeConnectedComponents(*image, labels, 8);
  ASSERT_EQ(count, 3);
  const auto boxes = ConnectivityAnalysis::componentBoxes(labels, count);
  // Label 0 has a box too, hence count + 1 entries; the assertion stops the test before the loop
  // could index past the end.
  ASSERT_EQ(boxes.size(), 4u);
  struct Expected {
    size_t pixels;
    int minX, minY, maxX, maxY;
  };
  // Both corners are inclusive: the column at x = 4 spans rows 0 to 2 and has 3 pixels.
  const Expected expected[] = {{13, 0, 0, 4, 3}, {2, 0, 0, 1, 1}, {3, 4, 0, 4, 2}, {2, 0, 3, 1, 3}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(boxes[k].pixels, expected[k].pixels) << k;
    EXPECT_EQ(boxes[k].minX, expected[k].minX) << k;
    EXPECT_EQ(boxes[k].minY, expected[k].minY) << k;
    EXPECT_EQ(boxes[k].maxX, expected[k].maxX) << k;
    EXPECT_EQ(boxes[k].maxY, expected[k].maxY) << k;
  }
  EXPECT_EQ(ConnectivityAnalysis::componentBoxes(labels, -1).size(), 0u);

  // More components than 8-bit labels can number: 16-bit labels carry all of them.
  auto dots = std::make_unique<Bytes>(600, 2);
  // Dots at 0, 2, ..., 598 make 300 components, kept apart by one empty column even with 8
  // neighbours. The dot at x gets label x / 2 + 1, so the last one gets 300, above the 255 that 8
  // bits hold.
  for (int x = 0; x < 600; x += 2)
    dots->at(x, 0) = 1;
  TypedImage<unsigned short> many(600, 2);
  EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*dots, many, 8), 300);
  EXPECT_EQ(many.at(598, 0), 300);
  const auto manyBoxes = ConnectivityAnalysis::componentBoxes(many, 300);
  EXPECT_EQ(manyBoxes[300].minX, 598);
  EXPECT_EQ(manyBoxes[300].pixels, 1u);
}

}  // namespace MorphoAndComponentsTestFile
}  // namespace Velkaron
