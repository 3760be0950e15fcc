/*
 * Checks the inversion of a dense 2D displacement field by composing the field with its computed
 * inverse, which has to give almost no motion. The algorithm replaces the field inside the
 * deformation, so a copy taken beforehand serves as the forward motion. Sets without a deformation
 * and sets without images must each end in their own error status.
 */
#include "sdk/reg/InvertDeformationAlgorithm.h"

#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velkaron {
namespace {

TEST(InvertDeformationAlgorithmTest, ComposingAFieldWithItsInverseGivesAlmostNoMotion) {
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(32, 24)));
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(32, 24)));
  auto deformation = std::make_shared<GlDenseDeformation>(32, 24, 1);
  MemImage& field = *deformation->displacementField().mem();
  auto* values = static_cast<float*>(field.data());
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) {
      // Four floats per pixel, the x and y displacements first. The y displacement falls by at
      // most 2 / 8 = 0.25 per row, so rows never change order and an inverse exists.
      values[(y * 32 + x) * 4] = static_cast<float>(1.5 * std::sin(0.2 * y));
      values[(y * 32 + x) * 4 + 1] = static_cast<float>(2.0 * std::exp(-y / 8.0));
    }
  // Copied before compute(), which overwrites the field.
  const std::unique_ptr<MemImage> forward = field.clone();
  // Writes through the raw pointer go unnoticed, so the memory side has to be marked as changed.
  deformation->displacementField().setDirtyMem();
  set.setDeformation(deformation, 0);

  Algorithm* created = nullptr;
  ASSERT_TRUE(InvertDeformationAlgorithm::createCompatible(DataList({&set}), &created));
  std::unique_ptr<Algorithm> inversion(created);
  static_cast<InvertDeformationAlgorithm&>(*inversion).iterations.setValue(50);
  inversion->compute();
  EXPECT_EQ(inversion->status(), Algorithm::Success);
  const MemImage& inverse = *deformation->displacementField().mem();
  // v(x) + u(x + v(x)) = 0 inside, away from the clamped edges.
  for (int y = 4; y < 20; ++y)
    for (int x = 4; x < 28; ++x) {
      const double vx = inverse.valueAsDouble(x, y, 0, 0), vy = inverse.valueAsDouble(x, y, 0, 1);
      // The forward field is read at the nearest pixel. That is off by up to half a row, which at
      // a slope of 0.25 costs up to 0.125 of the tolerance.
      const int px = static_cast<int>(std::lround(x + vx)), py = static_cast<int>(std::lround(y + vy));
      EXPECT_NEAR(vy + forward->valueAsDouble(px, std::clamp(py, 0, 23), 0, 1), 0.0, 0.35) << x << ", " << y;
    }
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 4)));
  InvertDeformationAlgorithm none(plain);
  none.compute();
  // Images without a deformation are invalid input, whereas no images at all, as below, count as
  // incomplete input.
  EXPECT_EQ(none.status(), Algorithm::InvalidInput);
  SharedImageSet empty;
  InvertDeformationAlgorithm nothing(empty);
  nothing.compute();
  EXPECT_EQ(nothing.status(), Algorithm::IncompleteInput);
}

}  // namespace
}  // namespace Velkaron
