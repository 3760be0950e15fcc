#include "sdk/lib/DistanceTransform.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace Velkaron;

namespace {

// Every pixel's distance to the nearest pixel of the class measured to, by trying them all.
float bruteForce(const TypedImage<uint8_t>& mask, int x, int y, int z, bool toZero, const Eigen::Vector3d& s,
                 bool outsideIsTarget) {
  const int w = mask.width(), h = mask.height(), d = mask.slices();
  if ((mask.at(x, y, z) == 0) == toZero)
    return 0.f;
  double best = std::numeric_limits<double>::infinity();
  const int margin = outsideIsTarget ? 1 : 0;
  const int sliceMargin = d > 1 ? margin : 0;  // a 2D image has no outside across its plane
  for (int k = -sliceMargin; k < d + sliceMargin; ++k)
    for (int j = -margin; j < h + margin; ++j)
      for (int i = -margin; i < w + margin; ++i) {
        const bool outside = i < 0 || j < 0 || k < 0 || i >= w || j >= h || k >= d;
        if (!outside && (mask.at(i, j, k) == 0) != toZero)
          continue;
        const Eigen::Vector3d delta((i - x) * s.x(), (j - y) * s.y(), (k - z) * s.z());
        best = std::min(best, delta.norm());
      }
  return static_cast<float>(best);
}

struct Case {
  int width, height, slices;
  Eigen::Vector3d spacing;
  double fillRatio;
  bool toZero;
  int border;
};

TEST(DistanceTransformTest, MatchesBruteForceOnRandomMasksWithAnisotropicSpacing) {
  const Case cases[] = {
      {23, 17, 1, {0.3, 1.7, 1.0}, 0.9, true, DistanceTransform::IgnoreOutside},
      {23, 17, 1, {0.3, 1.7, 1.0}, 0.1, false, DistanceTransform::IgnoreOutside},
      {31, 9, 1, {2.0, 0.5, 1.0}, 0.97, true, DistanceTransform::OutsideIsTarget},
      {12, 10, 7, {0.8, 1.1, 2.5}, 0.95, true, DistanceTransform::IgnoreOutside},
      {12, 10, 7, {0.8, 1.1, 2.5}, 0.05, false, DistanceTransform::OutsideIsTarget},
      {1, 15, 1, {1.0, 0.7, 1.0}, 0.8, true, DistanceTransform::OutsideIsTarget},
  };
  std::mt19937 random(42);
  for (const Case& c : cases) {
    std::bernoulli_distribution nonZero(c.fillRatio);
    TypedImage<uint8_t> mask(c.width, c.height, c.slices);
    mask.setSpacing(c.spacing, true);
    for (int z = 0; z < c.slices; ++z)
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
          mask.at(x, y, z) = nonZero(random) ? static_cast<uint8_t>(1 + random() % 200) : 0;
    // At least one pixel of each class.
    mask.at(0, 0, 0) = 0;
    mask.at(c.width - 1, c.height - 1, c.slices - 1) = 1;

    const auto distances = DistanceTransform::computeChamfer(mask, c.toZero, true, c.border);
    ASSERT_NE(distances, nullptr);
    EXPECT_EQ(distances->descriptor().dimensions(), mask.descriptor().dimensions());
    EXPECT_EQ(distances->descriptor().spacing(), c.spacing);
    for (int z = 0; z < c.slices; ++z)
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          const float expected =
              bruteForce(mask, x, y, z, c.toZero, c.spacing, c.border == DistanceTransform::OutsideIsTarget);
          ASSERT_NEAR(distances->at(x, y, z), expected, 1e-4 * (1 + expected))
              << c.width << "x" << c.height << "x" << c.slices << " at " << x << "," << y << "," << z;
        }
  }
}

TEST(DistanceTransformTest, PixelUnitsIgnoreTheSpacing) {
  TypedImage<uint8_t> mask(5, 1);
  mask.fill(1);
  mask.at(0, 0) = 0;
  mask.setSpacing(Eigen::Vector3d(3, 3, 3), true);
  const auto pixels = DistanceTransform::computeChamfer(mask, true, false, DistanceTransform::IgnoreOutside);
  const auto millimetres = DistanceTransform::computeChamfer(mask, true, true, DistanceTransform::IgnoreOutside);
  ASSERT_TRUE(pixels && millimetres);
  EXPECT_FLOAT_EQ(pixels->at(4, 0), 4.f);
  EXPECT_FLOAT_EQ(millimetres->at(4, 0), 12.f);
  // The outside as target: the last column is one pixel from the edge beyond it, the middle
  // row two from the edges above and below.
  TypedImage<uint8_t> wide(5, 3);
  wide.fill(1);
  for (int y = 0; y < 3; ++y)
    wide.at(0, y) = 0;
  const auto bordered = DistanceTransform::computeChamfer(wide, true, false, DistanceTransform::OutsideIsTarget);
  EXPECT_FLOAT_EQ(bordered->at(4, 1), 1.f);
  EXPECT_FLOAT_EQ(bordered->at(3, 1), 2.f);
  EXPECT_FLOAT_EQ(bordered->at(3, 0), 1.f);
}

TEST(DistanceTransformTest, MultiChannelFloatAndSharedImages) {
  // A pixel is zero when all channels are; -0.0 is zero.
  TypedImage<float> image(3, 1, 1, 2);
  image.at(0, 0, 0, 0) = -0.f;
  image.at(1, 0, 0, 1) = 0.5f;
  image.at(2, 0, 0, 0) = 2.f;
  const SharedImage shared(image.clone());
  const auto distances = DistanceTransform::computeChamfer(shared, true, false, DistanceTransform::IgnoreOutside);
  ASSERT_NE(distances, nullptr);
  EXPECT_EQ(distances->channels(), 1);
  EXPECT_FLOAT_EQ(distances->at(0, 0), 0.f);
  EXPECT_FLOAT_EQ(distances->at(1, 0), 1.f);
  EXPECT_FLOAT_EQ(distances->at(2, 0), 2.f);
}

TEST(DistanceTransformTest, NothingToMeasureToGivesNull) {
  TypedImage<uint8_t> full(4, 4);
  full.fill(255);
  EXPECT_EQ(DistanceTransform::computeChamfer(full, true, true, DistanceTransform::IgnoreOutside), nullptr);
  // Unless the outside counts: then the distance to the edge.
  const auto toEdge = DistanceTransform::computeChamfer(full, true, false, DistanceTransform::OutsideIsTarget);
  ASSERT_NE(toEdge, nullptr);
  EXPECT_FLOAT_EQ(toEdge->at(1, 2), 2.f);
  // All zero: every pixel is a target already.
  TypedImage<uint8_t> empty(4, 4);
  const auto zeros = DistanceTransform::computeChamfer(empty, true, true, DistanceTransform::IgnoreOutside);
  ASSERT_NE(zeros, nullptr);
  EXPECT_FLOAT_EQ(zeros->at(3, 3), 0.f);
  EXPECT_EQ(DistanceTransform::computeChamfer(empty, false, true, DistanceTransform::IgnoreOutside), nullptr);
}

TEST(DistanceTransformTest, LargeVolumeAgreesWithTheFormulaOfASphere) {
  // Inside a ball, the distance to the outside is radius - r within the voxel discretisation;
  // large enough to run the line passes on several threads.
  const int n = 64;
  TypedImage<uint8_t> ball(n, n, n);
  ball.setSpacing(Eigen::Vector3d(0.5, 0.5, 0.5), true);
  const double radius = 14.0;  // mm
  const Eigen::Vector3d centre = Eigen::Vector3d::Constant((n - 1) / 2.0 * 0.5);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        ball.at(x, y, z) = (Eigen::Vector3d(x, y, z) * 0.5 - centre).norm() < radius ? 1 : 0;
  const auto distances = DistanceTransform::computeChamfer(ball, true, true, DistanceTransform::IgnoreOutside);
  ASSERT_NE(distances, nullptr);
  for (const int x : {n / 2, n / 2 + 10, n / 2 + 20}) {
    const double r = (Eigen::Vector3d(x, n / 2, n / 2) * 0.5 - centre).norm();
    EXPECT_NEAR(distances->at(x, n / 2, n / 2), radius - r, 0.5) << x;
  }
}

}  // namespace

// The signed distance is negative in the region of the given value, positive outside, half a
// step from the surface on either side of it, and agrees with trying every pixel.
TEST(DistanceTransformTest, SignedDistanceToTheRegionOfOneValue) {
  TypedImage<uint16_t> labels(14, 11, 5);
  const Eigen::Vector3d spacing(0.7, 1.3, 2.0);
  labels.setSpacing(spacing, true);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(0, 2);
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 14; ++x)
        labels.at(x, y, z) = static_cast<uint16_t>(value(random));
  const auto signedDistance = DistanceTransform::computeChamferSigned(labels, true, 2.0, 3.0);
  ASSERT_NE(signedDistance, nullptr);
  EXPECT_EQ(signedDistance->descriptor().spacing(), spacing);
  TypedImage<uint8_t> region(14, 11, 5);  // non-zero where the label is 2
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 14; ++x)
        region.at(x, y, z) = labels.at(x, y, z) == 2 ? 1 : 0;
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 14; ++x) {
        const bool inside = region.at(x, y, z) != 0;
        const float centres = bruteForce(region, x, y, z, inside, spacing, false);
        const float expected = 3.0f * (inside ? -(centres - 0.35f) : centres - 0.35f);
        ASSERT_NEAR(signedDistance->at(x, y, z), expected, 1e-4) << x << " " << y << " " << z;
      }

  // A flat surface between columns 3 and 4, in pixel units: -0.5 and +0.5 on either side.
  TypedImage<uint8_t> half(8, 4, 1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      half.at(x, y) = x < 4 ? 5 : 1;
  const auto steps = DistanceTransform::computeChamferSigned(half, false, 5.0, 1.0);
  ASSERT_NE(steps, nullptr);
  EXPECT_FLOAT_EQ(steps->at(3, 2), -0.5f);
  EXPECT_FLOAT_EQ(steps->at(4, 2), 0.5f);
  EXPECT_FLOAT_EQ(steps->at(0, 0), -3.5f);
  EXPECT_FLOAT_EQ(steps->at(7, 0), 3.5f);

  // No surface: an absent value or one that fills the image.
  EXPECT_EQ(DistanceTransform::computeChamferSigned(half, false, 9.0, 1.0), nullptr);
  half.fill(5);
  EXPECT_EQ(DistanceTransform::computeChamferSigned(half, false, 5.0, 1.0), nullptr);
}
