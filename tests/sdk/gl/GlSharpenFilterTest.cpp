#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSharpenFilter.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Velkaron;

namespace {

TEST(GlSharpenFilterTest, KernelSizesAreOddAndAtLeastOne) {
  GlSharpenFilter filter;
  const std::pair<int, int> sizes[] = {{-4, 1}, {0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 5}, {100, 101}, {101, 101}};
  for (const auto& [asked, expected] : sizes) {
    filter.setKernel(asked, 1.0);
    EXPECT_EQ(filter.kernelSize(), expected) << asked;
  }
}

using GlSharpenFilterGlTest = Testing::GlTestContext;

TEST_F(GlSharpenFilterGlTest, BlurIsTheBoxMeanWithEdgesRepeated) {
  constexpr int width = 7;
  constexpr int height = 5;
  TypedImage<float> input(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      input.at(x, y) = static_cast<float>((x * 7 + y * 13) % 11);
  GlImage source(input);
  GlImage blurred(PixelType::Float, width, height, 1, 1);
  GlSharpenFilter filter;
  filter.setKernel(3, 2.0);
  ASSERT_TRUE(filter.computeBlurred(source, blurred));
  const auto result = blurred.download();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          sum += input.at(std::clamp(x + dx, 0, width - 1), std::clamp(y + dy, 0, height - 1));
      EXPECT_NEAR(result->valueAsDouble(x, y), 2.0 * sum / 9.0, 1e-4) << x << "," << y;
    }

  GlImage smaller(PixelType::Float, width - 1, height, 1, 1);
  EXPECT_FALSE(filter.computeBlurred(source, smaller));
}

}  // namespace
