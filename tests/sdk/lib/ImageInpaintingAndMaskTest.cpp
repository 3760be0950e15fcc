/*
 * These tests cover two algorithms that change images in place under a mask, and the non-owning
 * view of an image. Inpainting fills pixels where the mask is 0 from their surroundings, while
 * masking sets exactly those pixels to 0. Both take the mask as a separate one-channel image and
 * must refuse one of another size, leaving the pixels as they were. All images come from two
 * helpers with known ramps and a known hole, so expected values can be computed by hand.
 */
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/ImageInpaintingAlgorithm.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include "sdk/core/Log.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

/// A 3-channel 32 x 24 image whose channels are (x + y, 2x, 3y) and a mask that is 0 on a
/// 4 x 4 square at (10, 8) and 1 elsewhere.
std::unique_ptr<TypedImage<uint8_t>> makeInpaintingImage() {
  // The largest values are 54, 62 and 69, so no cast wraps and all channels stay far below the 255
  // used as damage later.
  auto image = std::make_unique<TypedImage<uint8_t>>(32, 24, 1, 3);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) {
      image->at(x, y, 0, 0) = static_cast<uint8_t>(x + y);
      image->at(x, y, 0, 1) = static_cast<uint8_t>(2 * x);
      image->at(x, y, 0, 2) = static_cast<uint8_t>(3 * y);
    }
  return image;
}

// The hole covers x = 10 to 13, so it also fits the 16 pixel wide mask that the refusal tests ask
// for. Those masks are wrong in size alone.
std::unique_ptr<TypedImage<uint8_t>> makeSquareHoleMask(int width = 32, int height = 24) {
  auto mask = std::make_unique<TypedImage<uint8_t>>(width, height, 1, 1);
  mask->fill(1);
  for (int y = 8; y < 12; ++y)
    for (int x = 10; x < 14; ++x)
      mask->at(x, y) = 0;
  return mask;
}

}  // namespace

TEST(SharedImageView, WritesReachTheViewedImageWhichOutlivesTheView) {
  TypedImage<uint8_t> image(4, 3, 1, 1);
  {
    // The view refers to the caller's image without owning it. The inner scope destroys the view
    // first, and the image must then still be alive and hold the value written through it.
    auto view = SharedImage::view(image);
    EXPECT_EQ(view->mem(), &image);
    static_cast<TypedImage<uint8_t>*>(view->mem())->at(2, 1) = 77;
  }
  EXPECT_EQ(image.at(2, 1), 77);
}

TEST(ImageInpainting, FillsTheHoleFromItsSurroundingsAndKeepsTheRest) {
  const auto original = makeInpaintingImage();
  auto damaged = original->cloneTyped();
  // Inside the hole the true values are at most 24, 26 and 33. Any 255 left over or blended into
  // the fill would exceed the tolerance of 6 below.
  for (int y = 8; y < 12; ++y)
    for (int x = 10; x < 14; ++x)
      for (int c = 0; c < 3; ++c)
        damaged->at(x, y, 0, c) = 255;
  // The shared image takes over the damaged buffer and the algorithm writes into it, so the result
  // is read back from the same object.
  SharedImage image(std::move(damaged));
  const SharedImage mask(makeSquareHoleMask());
  ImageInpaintingAlgorithm inpainting(image, mask);
  inpainting.setKernelSize(9);
  inpainting.compute();
  ASSERT_EQ(inpainting.status(), Algorithm::Success);
  const auto& result = static_cast<const TypedImage<uint8_t>&>(*image.mem());
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c) {
        const bool hole = x >= 10 && x < 14 && y >= 8 && y < 12;
        // The smooth ramps are continued into the hole within a few grey values.
        if (hole)
          EXPECT_NEAR(result.at(x, y, 0, c), original->at(x, y, 0, c), 6) << x << "," << y << "," << c;
        else
          ASSERT_EQ(result.at(x, y, 0, c), original->at(x, y, 0, c));
      }
}

TEST(ImageInpainting, RefusesAMaskOfAnotherSize) {
  SharedImage image(makeInpaintingImage());
  const SharedImage mask(makeSquareHoleMask(16, 24));
  ImageInpaintingAlgorithm inpainting(image, mask);
  // The capture has to exist before compute() to receive its message. Exactly one error is
  // expected, not one per pixel or channel.
  Log::Capture log;
  inpainting.compute();
  EXPECT_EQ(inpainting.status(), Algorithm::InvalidInput);
  EXPECT_EQ(log.count(Log::Error, "ImageInpaintingAlgorithm"), 1u);
  // Channel 0 at (11, 9) lies in the hole and still holds 11 + 9 = 20, so nothing was written
  // before the refusal.
  EXPECT_EQ(static_cast<const TypedImage<uint8_t>*>(image.mem())->at(11, 9, 0, 0), 20);
}

TEST(ApplyMask, ZeroesEveryChannelOutsideTheMaskInPlace) {
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(makeInpaintingImage()));
  const SharedImage mask(makeSquareHoleMask());
  ApplyMaskAlgorithm masking(set, mask);
  masking.compute();
  ASSERT_EQ(masking.status(), Algorithm::Success);
  const auto& result = static_cast<const TypedImage<uint8_t>&>(*set.mem(0));
  // Pixel (11, 9) is in the mask's zero square and loses its 20 and 27. Pixel (9, 9) is just left
  // of it and keeps 2 * 9 = 18.
  EXPECT_EQ(result.at(11, 9, 0, 0), 0);
  EXPECT_EQ(result.at(11, 9, 0, 2), 0);
  EXPECT_EQ(result.at(9, 9, 0, 1), 18);

  const SharedImage wrongSize(makeSquareHoleMask(16, 24));
  ApplyMaskAlgorithm refused(set, wrongSize);
  Log::Capture log;
  refused.compute();
  EXPECT_EQ(refused.status(), Algorithm::InvalidInput);
  // The set was already masked above; the refused run must leave that result unchanged.
  EXPECT_EQ(static_cast<const TypedImage<uint8_t>&>(*set.mem(0)).at(9, 9, 0, 1), 18);
}
