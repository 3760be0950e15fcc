/*
 * Checks the conversion of colour image sets to greyscale, both overwriting the input and
 * producing a new set, and the refusal of an unknown operation. Synthetic RGBA frames go in, and
 * each output pixel is compared with the plain average of its three colour channels. Where the
 * result ends up depends on the create-new setting: in the input set, with no output to take, or
 * in a set handed over by takeOutput().
 */
#include "sdk/lib/BasicImageProcessing.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

/// Two RGBA frames of 3 x 2 pixels; pixel (x, y) of frame f holds (x, y, f + 10, 200) and
/// averages to (x + y + f + 10) / 3 without its alpha.
std::unique_ptr<SharedImageSet> colourSet() {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < 2; ++f) {
    auto frame = std::make_unique<TypedImage<uint8_t>>(3, 2, 1, 4);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        // Channels hold multiples of three so that the average is a whole number. Pixel (2, 1) of
        // frame 1 stores 6, 3 and 33, whose sum 42 gives 14, which is 2 + 1 + 1 + 10.
        frame->at(x, y, 0, 0) = static_cast<uint8_t>(3 * x);
        frame->at(x, y, 0, 1) = static_cast<uint8_t>(3 * y);
        frame->at(x, y, 0, 2) = static_cast<uint8_t>(3 * f + 30);
        // Large enough to show if alpha were averaged in: the same pixel would come to 60.5
        // instead of 14.
        frame->at(x, y, 0, 3) = 200;
      }
    set->add(std::make_shared<SharedImage>(std::move(frame)));
  }
  return set;
}

void expectGrey(const SharedImageSet& set) {
  // A failed ASSERT leaves this helper only; the calling test carries on.
  ASSERT_EQ(set.size(), 2);
  for (int f = 0; f < 2; ++f) {
    const MemImage& frame = *set.get(f)->mem();
    ASSERT_EQ(frame.channels(), 1) << f;
    EXPECT_EQ(frame.pixelType(), PixelType::UByte);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(frame.valueAsDouble(x, y), x + y + f + 10) << f << " " << x << " " << y;
  }
}

}  // namespace

TEST(BasicImageProcessingTest, GrayscaleInPlaceOrOnACopy) {
  auto inPlace = colourSet();
  BasicImageProcessing convert(*inPlace);
  convert.setOperation(BasicImageProcessing::ConvertToGrayscale);
  convert.setCreateNew(false);
  convert.compute();
  EXPECT_EQ(convert.status(), Algorithm::Success);
  expectGrey(*inPlace);
  EXPECT_TRUE(convert.takeOutput().empty());

  auto original = colourSet();
  Algorithm* made = nullptr;
  DataList data;
  data.add(original.get());
  // No setter is called on this instance, so the run below also pins the defaults: convert to
  // greyscale, into a new set.
  ASSERT_TRUE(BasicImageProcessing::createCompatible(data, &made));
  std::unique_ptr<Algorithm> copying(made);
  copying->compute();
  EXPECT_EQ(copying->status(), Algorithm::Success);
  // Four channels still present means the input was not converted along with the copy.
  EXPECT_EQ(original->get(0)->mem()->channels(), 4);
  OwningDataList output = copying->takeOutput();
  ASSERT_EQ(output.size(), 1u);
  expectGrey(*dynamic_cast<SharedImageSet*>(output[0]));
}

TEST(BasicImageProcessingTest, UnknownOperationChangesNothing) {
  auto set = colourSet();
  BasicImageProcessing processing(*set);
  processing.setOperation(3);
  processing.setCreateNew(false);
  processing.compute();
  EXPECT_EQ(processing.status(), Algorithm::InvalidInput);
  // The second frame is still RGBA, so nothing was converted before the operation was rejected.
  EXPECT_EQ(set->get(1)->mem()->channels(), 4);
  EXPECT_TRUE(processing.takeOutput().empty());
}
