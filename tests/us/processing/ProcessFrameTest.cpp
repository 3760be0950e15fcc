/*
 * Runs single synthetic frames through ProcessUltrasound and checks the pixels, size, spacing and
 * fan geometry that come out, or that a null result means the frame was skipped. Nearly all tests
 * take the same path: a fresh processor gets its fan and parameters through the configured helper,
 * processes a generated frame, and its output is compared with grabbedGrey at the matching input
 * position. Nothing is shared between tests, but the expected numbers mostly rest on one linear
 * fan, whose crop is 440 x 440 pixels starting at (100, 20). The convex fan is compared with a
 * mask built separately by FanMask.
 */
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/processing/CroppingParams.h"
#include "us/processing/ProcessUltrasound.h"
#include "tests/us/processing/ProcessUltrasoundTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

using Testing::grabbedGrey;
using Testing::makeConvexFanInFrame;
using Testing::makeGrabbedFrame;

// The offset is the middle of the fan's top edge. It spans x = 319.15 -/+ 219.55, so 99.6 ..
// 538.7, and y = 19.5 .. 459.4, which gives the pixel rectangle 100 .. 539 x 20 .. 459. Changing
// any of these values shifts the expected numbers throughout the tests below.
std::unique_ptr<FrameGeometryLinear> makeLinearFanInFrame() {
  return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, ImageDescriptor(PixelType::UByte, 640, 480, 1, 3),
                                          Eigen::Vector2d(319.15, 19.5), 439.1, 439.9, 0.0, true);
}

// Coordinates are those of the image passed in, so after a crop they count from the cut's corner.
// The cast reads bytes, so the image must hold 8-bit values.
uint8_t valueAt(const MemImage& image, int x, int y, int c = 0) {
  return static_cast<const uint8_t*>(image.data())[image.valueIndex(x, y, 0, c)];
}

// Sets the geometry first and then lets the callback edit the parameters in place; whatever it
// leaves alone keeps its default. The processor takes over the geometry.
ProcessUltrasound& configured(ProcessUltrasound& processing, std::unique_ptr<FrameGeometry> geometry,
                              const std::function<void(ProcessUltrasoundParameters&)>& change) {
  processing.updateGeometry(std::move(geometry), -1);
  processing.updateParameters(change);
  return processing;
}

TEST(ProcessFrame, WithoutGeometrySkipsTheFrame) {
  ProcessUltrasound processing;
  // With no geometry set the result is null, and no descriptor is recorded for the skipped frame
  // either.
  EXPECT_EQ(processing.processFrame(*makeGrabbedFrame(false)), nullptr);
  EXPECT_FALSE(processing.lastProcessedImageDescriptor().has_value());
}

TEST(ProcessFrame, GreyConversionDropsAlpha) {
  ProcessUltrasound processing;
  configured(processing, makeLinearFanInFrame(), [](auto&) {});
  const auto frame = makeGrabbedFrame(false, 4);
  const auto result = processing.processFrame(*frame);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->image->channels(), 1);
  EXPECT_EQ(result->image->width(), 640);
  // Pixel (17, 33) lies left of the fan, which starts at x = 100; it keeps its value because
  // neither mask nor crop was switched on.
  EXPECT_EQ(valueAt(*result->image, 17, 33), grabbedGrey(17, 33));
  EXPECT_EQ(valueAt(*frame, 17, 33, 3), 255) << "the input stays as it was";
}

TEST(ProcessFrame, CropMovesTheGeometryWithTheCut) {
  ProcessUltrasound processing;
  configured(processing, makeLinearFanInFrame(), [](ProcessUltrasoundParameters& p) {
    p.applyCrop = true;
    // The order is left, right, top, bottom, taken off the 440 x 440 crop: 440 - 10 - 20 = 410
    // columns and 440 - 5 - 0 = 435 rows.
    p.extraCrop = Eigen::Vector4i(10, 20, 5, 0);
  });
  const auto result = processing.processFrame(*makeGrabbedFrame(false));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->image->width(), 410);
  EXPECT_EQ(result->image->height(), 435);
  // Output pixel (0, 0) is input pixel (110, 25); the fan moved by the same offset.
  EXPECT_EQ(valueAt(*result->image, 0, 0), grabbedGrey(110, 25));
  EXPECT_EQ(valueAt(*result->image, 409, 434), grabbedGrey(519, 459));
  EXPECT_NEAR(result->frameGeometry->offset().x(), 319.15 - 110, 1e-9);
  // The result is -5.5: the fan's top edge may lie above the cut image, so a negative offset is
  // valid.
  EXPECT_NEAR(result->frameGeometry->offset().y(), 19.5 - 25, 1e-9);
  EXPECT_EQ(result->frameGeometry->imgDesc().width(), 410);
}

TEST(ProcessFrame, FanOutsideTheImageGivesTheWholeFrameUnmoved) {
  ProcessUltrasound processing;
  auto outside = makeLinearFanInFrame();
  // The fan now begins near x = 4780, far right of the 640 columns, so it has no overlap to cut
  // out. The frame then stays whole, and the offset must match exactly since nothing is subtracted
  // from it.
  outside->setOffset(Eigen::Vector2d(5000, 19.5));
  configured(processing, std::move(outside), [](ProcessUltrasoundParameters& p) { p.applyCrop = true; });
  const auto result = processing.processFrame(*makeGrabbedFrame(false));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->image->width(), 640);
  EXPECT_EQ(result->image->height(), 480);
  EXPECT_EQ(result->frameGeometry->offset(), Eigen::Vector2d(5000, 19.5));
}

TEST(ProcessFrame, DepthSetsTheSpacingOnlyAboveTheMinimum) {
  // A depth of 1e-4 is too small to be used and leaves the spacing at 1.0. A depth of 87.99 spread
  // over the fan's 439.9 pixels gives about 0.2 per pixel, in both directions.
  for (const auto& [depth, spacing] : {std::pair{1e-4, 1.0}, std::pair{87.99, 87.99 / 439.9}}) {
    ProcessUltrasound processing;
    // The init-capture is needed because C++17 does not let a lambda capture a structured binding
    // by its name alone.
    configured(processing, makeLinearFanInFrame(), [depth = depth](ProcessUltrasoundParameters& p) {
      p.applyDepth = true;
      p.depth = depth;
    });
    const auto result = processing.processFrame(*makeGrabbedFrame(false));
    ASSERT_NE(result, nullptr);
    EXPECT_NEAR(result->image->descriptor().spacing().x(), spacing, 1e-12) << depth;
    EXPECT_NEAR(result->image->descriptor().spacing().y(), spacing, 1e-12) << depth;
    EXPECT_NEAR(result->frameGeometry->imgDesc().spacing().y(), spacing, 1e-12) << depth;
  }
}

// The pairs 99/100 and 539/540, with rows 19 and 460, pin each edge of the mask to the exact
// pixel.
TEST(ProcessFrame, LinearMaskWithoutCropZeroesOutsideTheCropRectangle) {
  ProcessUltrasound processing;
  configured(processing, makeLinearFanInFrame(), [](ProcessUltrasoundParameters& p) { p.applyMask = true; });
  const auto result = processing.processFrame(*makeGrabbedFrame(false));
  ASSERT_NE(result, nullptr);
  // Rectangle 100 .. 539 x 20 .. 459.
  EXPECT_EQ(valueAt(*result->image, 99, 200), 0);
  EXPECT_EQ(valueAt(*result->image, 100, 200), grabbedGrey(100, 200));
  EXPECT_EQ(valueAt(*result->image, 539, 459), grabbedGrey(539, 459));
  EXPECT_EQ(valueAt(*result->image, 540, 200), 0);
  EXPECT_EQ(valueAt(*result->image, 300, 19), 0);
  EXPECT_EQ(valueAt(*result->image, 300, 460), 0);
}

TEST(ProcessFrame, MaskOfAnotherSizeIsBuiltAgain) {
  ProcessUltrasound processing;
  configured(processing, FrameGeometryUtils::entireImage(ImageDescriptor(PixelType::UByte, 640, 480, 1, 3)),
             [](ProcessUltrasoundParameters& p) { p.applyMask = true; });
  // This first run makes the processor build a mask for 640 x 480; the geometry is not updated
  // before the smaller frame arrives.
  ASSERT_NE(processing.processFrame(*makeGrabbedFrame(false)), nullptr);
  // The stream now delivers smaller frames: the mask of the first size must not be applied.
  const auto small = makeGrabbedFrame(false, 3, 320, 240);
  const auto result = processing.processFrame(*small);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->image->width(), 320);
  EXPECT_EQ(valueAt(*result->image, 10, 10), grabbedGrey(10, 10));
}

TEST(ProcessFrame, ProcessedGeometrySignalFollowsCroppingOrChange) {
  for (const bool crop : {false, true}) {
    ProcessUltrasound processing;
    configured(processing, makeLinearFanInFrame(), [crop](ProcessUltrasoundParameters& p) { p.applyCrop = crop; });
    int signals = 0;
    // Connected after the configuration, so a signal sent while the geometry is being set is not
    // counted.
    processing.signalProcessedGeometryChanged.connect([&] { ++signals; });
    const auto frame = makeGrabbedFrame(false);
    for (int i = 0; i < 3; ++i)
      ASSERT_NE(processing.processFrame(*frame), nullptr);
    // Without cropping the processed geometry stays that of updateGeometry (the frames match
    // its descriptor); with cropping every frame announces it.
    EXPECT_EQ(signals, crop ? 3 : 0) << crop;
  }
}

TEST(ProcessFrame, StoresTheLastDescriptor) {
  ProcessUltrasound processing;
  configured(processing, makeLinearFanInFrame(), [](ProcessUltrasoundParameters& p) { p.applyCrop = true; });
  ASSERT_NE(processing.processFrame(*makeGrabbedFrame(false)), nullptr);
  ASSERT_TRUE(processing.lastProcessedImageDescriptor().has_value());
  // The descriptor is that of the cropped grey output, not of the 640-wide input.
  EXPECT_EQ(processing.lastProcessedImageDescriptor()->width(), 440);
  EXPECT_EQ(processing.lastProcessedImageDescriptor()->channels(), 1);
}

// A separate fixture, so that just the convex mask test depends on a GL context; the linear fan
// tests run as plain tests.
class ProcessFrameGl : public Testing::ProcessingGlTest {};

TEST_F(ProcessFrameGl, ConvexFanMaskEqualsTheCpuMask) {
  ProcessUltrasound processing;
  configured(processing, makeConvexFanInFrame(), [](ProcessUltrasoundParameters& p) {
    p.applyMask = true;
    p.applyCrop = true;
  });
  const auto frame = makeGrabbedFrame(false);
  const auto result = processing.processFrame(*frame);
  ASSERT_NE(result, nullptr);
  // The CPU reference: the fan of the input frame, cropped like the frame.
  auto geometry = makeConvexFanInFrame();
  const CroppingParams crop = getCroppingParams(*geometry, Eigen::Vector4i::Zero(), false);
  const FanMask fan(*geometry);
  const SharedImage input(frame->clone());
  const auto reference = fan.createExplicitMask(input);
  ASSERT_EQ(result->image->width(), crop.size.x());
  int inside = 0;
  for (int y = 0; y < crop.size.y(); ++y)
    for (int x = 0; x < crop.size.x(); ++x) {
      // The reference mask covers the uncropped input, so its rows are 640 long and the crop
      // offset is added back to reach the input pixel behind output pixel (x, y).
      const bool in = reference->pointer()[(y + crop.offset.y()) * 640 + x + crop.offset.x()] != 0;
      inside += in;
      ASSERT_EQ(valueAt(*result->image, x, y), in ? grabbedGrey(x + crop.offset.x(), y + crop.offset.y()) : 0)
          << x << ", " << y;
    }
  // Guards against a pass on empty masks: if both were all zero, every pixel above would agree.
  EXPECT_GT(inside, 50000);
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

TEST(ProcessFrameColorRemoval, ColourPixelsAreMaskedOrInpainted) {
  for (const bool inpaint : {false, true}) {
    ProcessUltrasound processing;
    configured(processing, makeLinearFanInFrame(), [inpaint](ProcessUltrasoundParameters& p) {
      p.applyMask = true;
      // Colour removal needs a frame with colour channels, so this test uses the frame with the
      // blob, centred near (320, 200).
      p.removeColorThreshold = 18;
      p.inpaint = inpaint;
    });
    const auto result = processing.processFrame(*makeGrabbedFrame(true));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->image->channels(), 1);
    EXPECT_EQ(valueAt(*result->image, 50, 200), 0) << "outside the fan";
    EXPECT_EQ(valueAt(*result->image, 200, 200), grabbedGrey(200, 200));
    // The blob's centre: zero when masked; inpainted from the grey ramp around it otherwise.
    if (inpaint) {
      EXPECT_GT(valueAt(*result->image, 320, 200), 20) << "inpainted";
    } else {
      EXPECT_EQ(valueAt(*result->image, 320, 200), 0);
    }
  }
}

TEST(ProcessFrameColorRemoval, GreyFrameWithoutCropIsSkippedWithCropPassedOn) {
  for (const bool crop : {false, true}) {
    ProcessUltrasound processing;
    configured(processing, makeLinearFanInFrame(), [crop](ProcessUltrasoundParameters& p) {
      p.applyCrop = crop;
      p.removeColorThreshold = 1;
    });
    const auto result = processing.processFrame(*makeGrabbedFrame(false, 1));
    // A single-channel frame has no colour to remove. Without cropping it yields null; with
    // cropping it is still cut and handed on, so output (0, 0) is input (100, 20).
    EXPECT_EQ(result != nullptr, crop);
    if (result) {
      EXPECT_EQ(valueAt(*result->image, 0, 0), grabbedGrey(100, 20));
    }
  }
}

TEST(ProcessFrameDuplicates, ASecondEqualFrameIsDroppedButDescribed) {
  ProcessUltrasound processing;
  configured(processing, makeLinearFanInFrame(), [](ProcessUltrasoundParameters& p) { p.applyCrop = true; });
  processing.setRemoveDuplicates(true);
  const auto frame = makeGrabbedFrame(false);
  ASSERT_NE(processing.processFrame(*frame), nullptr);
  // The same pixels again give null, yet the last descriptor stays available to callers.
  EXPECT_EQ(processing.processFrame(*frame), nullptr);
  ASSERT_TRUE(processing.lastProcessedImageDescriptor().has_value());
  EXPECT_EQ(processing.lastProcessedImageDescriptor()->width(), 440);
  // The blob makes this frame differ from the one before, so it passes: duplicates are judged by
  // content, not by size.
  EXPECT_NE(processing.processFrame(*makeGrabbedFrame(true)), nullptr);
}

}  // namespace
}  // namespace Velkaron::US
