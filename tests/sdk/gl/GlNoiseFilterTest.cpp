#include "sdk/gl/GlNoiseFilter.h"

#include "sdk/gl/GlImage.h"
#include "sdk/lib/MemImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Velkaron {
namespace {

std::unique_ptr<MemImage> noiseVolume(GlNoiseFilter& filter) {
  GlImage image(PixelType::Float, 32, 16, 8);
  filter.apply(image, image);  // in place: the input gives the size only
  return image.download();
}

class GlNoiseFilterTest : public Testing::GlTestContext {};

TEST_F(GlNoiseFilterTest, FillsAVolumeWithUniformValuesThatFollowTheSeed) {
  GlNoiseFilter filter;
  auto first = noiseVolume(filter);
  const auto* v = static_cast<const float*>(first->data());
  const size_t n = 32 * 16 * 8;
  double sum = 0.0, sumSquares = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_GE(v[i], 0.0f);
    ASSERT_LT(v[i], 1.0f);
    sum += v[i];
    sumSquares += v[i] * v[i];
  }
  const double mean = sum / n, variance = sumSquares / n - mean * mean;
  EXPECT_NEAR(mean, 0.5, 0.02);
  EXPECT_NEAR(variance, 1.0 / 12.0, 0.005);
  // Neighbours and slices are not copies of each other.
  EXPECT_NE(v[0], v[1]);
  EXPECT_NE(std::memcmp(v, v + 32 * 16, 32 * 16 * sizeof(float)), 0);

  auto again = noiseVolume(filter);
  EXPECT_EQ(std::memcmp(first->data(), again->data(), n * sizeof(float)), 0);
  filter.setSeed(7);
  filter.setRange(-2.0f, -1.0f);
  auto other = noiseVolume(filter);
  const auto* o = static_cast<const float*>(other->data());
  for (size_t i = 0; i < n; ++i)
    ASSERT_TRUE(o[i] >= -2.0f && o[i] < -1.0f) << o[i];
  EXPECT_THROW(filter.setRange(1.0f, 0.0f), std::invalid_argument);
}

}  // namespace
}  // namespace Velkaron
