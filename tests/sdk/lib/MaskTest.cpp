/*
 * Turns masks given by a rule into explicit mask images and checks how a mask backed by an image
 * answers. Two small rules cover both kinds, one that looks at pixel values and one that looks at
 * the position only. An explicit mask also has a geometry, so it can only be applied to images
 * that agree with it.
 */
#include "sdk/lib/ExplicitMask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {
/// Inside where the first channel is above a threshold: a mask that needs pixel values.
class AboveMask : public Mask {
public:
  explicit AboveMask(float threshold) : m_threshold(threshold) {}
  uint8_t maskValue(const Eigen::Vector3i&, const Eigen::Vector4f& value) const override {
    return value[0] > m_threshold ? 1 : 0;
  }
  // maskValue depends on its second argument here, so callers have to be told to supply it.
  bool requiresPixelValue() const override { return true; }

private:
  float m_threshold;
};

/// Inside on the left half of the columns: a mask by position only.
class LeftHalfMask : public Mask {
public:
  explicit LeftHalfMask(int width) : m_width(width) {}
  // The division rounds down: a width of 5 would put columns 0 and 1 inside. The comparison
  // converts to 1 or 0.
  uint8_t maskValue(const Eigen::Vector3i& p, const Eigen::Vector4f&) const override { return p.x() < m_width / 2; }
  bool requiresPixelValue() const override { return false; }

private:
  int m_width;
};
}  // namespace

TEST(Mask, ExplicitMaskOfARuleCoversEveryPixel) {
  auto pixels = std::make_unique<TypedImage<float>>(3, 2, 2, 2);
  pixels->setSpacing({0.5, 0.5, 2.0}, true);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        // Each pixel gets its own number from 0 to 11, so a mix-up of the axes would show. The
        // threshold 4.5 falls between two of them.
        pixels->at(x, y, z, 0) = static_cast<float>(x + 3 * y + 6 * z);
        pixels->at(x, y, z, 1) = 100.0f;  // the second channel must not count
      }
  SharedImage image(std::move(pixels));

  auto explicitMask = AboveMask(4.5f).createExplicitMask(image);
  ASSERT_NE(explicitMask, nullptr);
  EXPECT_EQ(explicitMask->channels(), 1);
  EXPECT_EQ(explicitMask->descriptor().spacing(), Eigen::Vector3d(0.5, 0.5, 2.0));
  EXPECT_EQ(explicitMask->at(1, 1, 0), 0);  // value 4
  EXPECT_EQ(explicitMask->at(2, 1, 0), 1);  // value 5
  EXPECT_EQ(explicitMask->at(0, 0, 1), 1);  // value 6

  // The temporary image is gone after this statement, so the resulting mask must not refer to it.
  // Width 4 puts columns 0 and 1 inside.
  auto half = LeftHalfMask(4).createExplicitMask(SharedImage(std::make_unique<TypedImage<uint8_t>>(4, 1)));
  EXPECT_EQ(half->at(1, 0), 1);
  EXPECT_EQ(half->at(2, 0), 0);
}

TEST(Mask, ExplicitMaskAnswersFromItsImage) {
  auto maskImage = std::make_unique<TypedImage<uint8_t>>(4, 3);
  maskImage->setSpacing({0.2, 0.2, 1.0}, true);
  maskImage->at(1, 2) = 1;
  const ExplicitMask mask(std::move(maskImage));
  EXPECT_EQ(mask.maskValue({1, 2, 0}, {}), 1);
  EXPECT_EQ(mask.maskValue({0, 0, 0}, {}), 0);
  // Column 4 is the first one past the width, and -1 is the last one before it.
  EXPECT_EQ(mask.maskValue({4, 0, 0}, {}), 0) << "outside the mask image counts as outside";
  EXPECT_EQ(mask.maskValue({-1, 0, 0}, {}), 0);

  auto fitting = std::make_unique<TypedImage<float>>(4, 3, 1, 3);
  fitting->setSpacing({0.2, 0.2, 1.0}, true);
  SharedImage fits(std::move(fitting));
  EXPECT_TRUE(mask.isCompatible(&fits)) << "pixel type and channels do not matter";
  EXPECT_EQ(mask.createExplicitMask(fits)->at(1, 2), 1);

  // The size is the same 4 x 3 and only the spacing was left at its default, so spacing alone
  // decides. isCompatible reports this as false, while createExplicitMask throws.
  SharedImage otherSpacing(std::make_unique<TypedImage<uint8_t>>(4, 3));
  EXPECT_FALSE(mask.isCompatible(&otherSpacing));
  EXPECT_THROW(mask.createExplicitMask(otherSpacing), std::invalid_argument);
  EXPECT_FALSE(mask.isCompatible(nullptr));

  EXPECT_THROW(ExplicitMask(nullptr), std::invalid_argument);
  // A mask image must have exactly one channel; this one has two.
  EXPECT_THROW(ExplicitMask(std::make_unique<TypedImage<uint8_t>>(2, 2, 1, 2)), std::invalid_argument);
}
