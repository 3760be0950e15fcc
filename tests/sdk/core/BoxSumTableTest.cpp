#include "sdk/core/BoxSumTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Velkaron {
namespace BoxSumTableTestFile {

// Two channels per cell of a 7 x 5 grid: an irregular value and its square.
double value(int x, int y) { return std::sin(1.7 * x + 0.3 * y * y) * 10.0 + x - 2.0 * y; }

void cellValues(int x, int y, double* out) {
  out[0] = value(x, y);
  out[1] = value(x, y) * value(x, y);
}

TEST(BoxSumTableTest, PatchSumsEqualBruteForceSumsOfTheClippedPatchEverywhere) {
  const int w = 7, h = 5;
  for (bool parallel : {false, true}) {
    BoxSumTable table;
    table.build(w, h, 2, cellValues, parallel);
    for (int size : {1, 2, 3, 4, 9, 20})
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          double sums[2];
          table.patchSums(x, y, size, size, sums);
          double expected[2] = {0.0, 0.0};
          for (int yy = y - size / 2; yy < y - size / 2 + size; ++yy)
            for (int xx = x - size / 2; xx < x - size / 2 + size; ++xx)
              if (xx >= 0 && xx < w && yy >= 0 && yy < h) {
                expected[0] += value(xx, yy);
                expected[1] += value(xx, yy) * value(xx, yy);
              }
          EXPECT_NEAR(sums[0], expected[0], 1e-9) << "size " << size << " at " << x << ", " << y;
          EXPECT_NEAR(sums[1], expected[1], 1e-9) << "size " << size << " at " << x << ", " << y;
        }
  }
}

TEST(BoxSumTableTest, APatchIsClippedAtBothBordersAlike) {
  // A patch of 5 about the first cell of an axis of 10 covers cells 0..2, about the last one
  // cells 7..9: the same three cells either side, never shifted inwards.
  const BoxSumTable::Span low = BoxSumTable::patch(0, 5, 10), high = BoxSumTable::patch(9, 5, 10);
  EXPECT_EQ(low.first, 0);
  EXPECT_EQ(low.end, 3);
  EXPECT_EQ(high.first, 7);
  EXPECT_EQ(high.end, 10);
  // An even size reaches one further towards the lower indices; a patch larger than the axis
  // is the axis.
  EXPECT_EQ(BoxSumTable::patch(4, 4, 10).first, 2);
  EXPECT_EQ(BoxSumTable::patch(4, 4, 10).end, 6);
  EXPECT_EQ(BoxSumTable::patch(1, 99, 3).first, 0);
  EXPECT_EQ(BoxSumTable::patch(1, 99, 3).end, 3);
}

TEST(BoxSumTableTest, ARebuildOfAnotherSizeForgetsTheFirstGrid) {
  BoxSumTable table;
  table.build(6, 6, 2, cellValues);
  table.build(3, 2, 1, [](int x, int y, double* out) { out[0] = 1.0 + x + 3 * y; });
  double sum = 0.0;
  table.box(0, 0, 3, 2, &sum);
  EXPECT_EQ(sum, 21.0);  // 1 + 2 + ... + 6
  table.box(1, 1, 3, 2, &sum);
  EXPECT_EQ(sum, 11.0);
}

}  // namespace BoxSumTableTestFile
}  // namespace Velkaron
