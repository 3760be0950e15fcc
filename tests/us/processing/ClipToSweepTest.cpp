// A grabbed, tracked RGB clip (a convex fan, a colour blob, a repeated and a torn frame) made into
// a sweep, checked against a reference computed here on the CPU.
#include "us/geometry/FanMask.h"
#include "us/processing/CroppingParams.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/UltrasoundSweep.h"
#include "tests/us/processing/ProcessUltrasoundTestSupport.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

constexpr double kSweepClipSpacing = 0.25;
constexpr int kSweepClipFrames = 8;

/// The grey of pixel (x, y) in the content shown by frame k.
int sweepClipGrey(int x, int y, int k) { return (x + 2 * y + 7 * k) % 200 + 20; }

// A disc of radius 20 around (320, 200), rim included, since 400 is 20 squared.
bool inSweepClipBlob(int x, int y) { return (x - 320) * (x - 320) + (y - 200) * (y - 200) <= 400; }

/// Which content frame i shows: frame 3 repeats frame 2; frame 5 is torn, its upper half already
/// showing content 6 and its lower half still content 4.
int sweepClipContent(int i, int y) {
  if (i == 3)
    return 2;
  // Row 240 is the first row of the lower half of the 480 rows, and it still shows content 4.
  if (i == 5)
    return y < 240 ? 6 : 4;
  return i;
}

std::unique_ptr<TrackedSharedImageSet> makeSweepClip() {
  auto clip = std::make_unique<TrackedSharedImageSet>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int i = 0; i < kSweepClipFrames; ++i) {
    auto frame = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 640, 480, 1, 3));
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) {
        // The grey runs from 20 to 219, so it fits a byte and is never 0; the reference can use 0
        // for pixels that were masked or removed.
        const auto grey = static_cast<uint8_t>(sweepClipGrey(x, y, sweepClipContent(i, y)));
        const bool blob = inSweepClipBlob(x, y);
        // The blob's channels differ by up to 170, while everywhere else all three are equal. That
        // gives the colour removal, set to a threshold of 18 in the test, a clear case on both
        // sides.
        frame->at(x, y, 0, 0) = blob ? 200 : grey;
        frame->at(x, y, 0, 1) = blob ? 40 : grey;
        frame->at(x, y, 0, 2) = blob ? 30 : grey;
      }
    frame->setSpacing(Eigen::Vector3d(kSweepClipSpacing, kSweepClipSpacing, 1.0), true);
    clip->add(std::make_shared<SharedImage>(std::move(frame)));
    // The image must be added first, because the timestamp is set by its index. The tracking
    // sample below gets the same time, so each frame has a pose of its own, 0.8 further along z
    // than the one before.
    clip->setTimestamp(33.0 * i, i);
    tracking->add(Test::translationMatrix(1.0, 2.0, 0.8 * i), 33.0 * i);
  }
  // Set before the sequence is moved into the clip, since the local pointer is empty afterwards.
  tracking->setCalibration(Test::translationMatrix(4.0, -3.0, 2.0));
  clip->addTracking(std::move(tracking));
  clip->setUseTracking(0);
  clip->setUseTimestamps(true);
  clip->setModality(Data::Modality::Ultrasound);
  return clip;
}

std::unique_ptr<FrameGeometry> makeSweepClipFan() {
  std::unique_ptr<FrameGeometry> fan = Testing::makeConvexFanInFrame();
  // The descriptor is edited as a copy and written back, so that the fan has the same pixel
  // spacing as the clip.
  ImageDescriptor frames = fan->imgDesc();
  frames.setSpacing(Eigen::Vector3d(kSweepClipSpacing, kSweepClipSpacing, 1.0), true);
  fan->setImgDesc(frames);
  return fan;
}

// The image origin lies at the centre: in a 640-wide frame with spacing 0.25, x = 0 is at -319.5 *
// 0.25 = -79.875. Cropping moves that centre, so the sweep's matrices must make up for it if
// pixels are to keep their place in the world.
Eigen::Vector3d worldOfSweepPixel(const SharedImageSet& set, int frame, int x, int y) {
  const ImageDescriptor d = set.descriptor(frame);
  const Eigen::Vector4d image((x - (d.width() - 1) / 2.0) * d.spacing().x(),
                              (y - (d.height() - 1) / 2.0) * d.spacing().y(), 0.0, 1.0);
  return (set.matrix(frame) * image).head<3>();
}

class ClipToSweep : public Testing::ProcessingGlTest {};

TEST_F(ClipToSweep, MatchesTheCpuReference) {
  auto input = makeSweepClip();
  ProcessUltrasoundClip clip(*input, nullptr);
  clip.updateGeometry(makeSweepClipFan());
  clip.processing().updateParameters([](ProcessUltrasoundParameters& p) {
    p.applyCrop = p.applyMask = true;
    p.removeColorThreshold = 18;
  });
  clip.processing().setRemoveDuplicates(true);
  clip.compute();
  ASSERT_EQ(clip.status(), Algorithm::Success);
  OwningDataList output = clip.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  // A borrowed pointer: output owns the sweep and has to stay in scope for the checks below.
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(output[0]);
  ASSERT_NE(sweep, nullptr);

  // The repeat (3) goes; so does frame 6, which only completes the update torn frame 5 began.
  const std::vector<int> kept = {0, 1, 2, 4, 5, 7};
  ASSERT_EQ(sweep->size(), static_cast<int>(kept.size()));
  // A second, identical fan, because the first was handed over to the clip.
  const auto fan = makeSweepClipFan();
  const CroppingParams crop = getCroppingParams(*fan, Eigen::Vector4i::Zero(), false);
  const FanMask fanMask(*fan);
  const SharedImage frameShape(input->mem(0)->clone());
  const auto inside = fanMask.createExplicitMask(frameShape);
  // k is the position in the sweep and i the frame in the clip: k = 3 is clip frame 4, with
  // timestamp 132.
  for (size_t k = 0; k < kept.size(); ++k) {
    const int i = kept[k];
    EXPECT_EQ(sweep->timestamp(static_cast<int>(k)), 33.0 * i);
    const MemImage& frame = *sweep->mem(static_cast<int>(k));
    ASSERT_EQ(frame.width(), crop.size.x());
    ASSERT_EQ(frame.height(), crop.size.y());
    ASSERT_EQ(frame.channels(), 1);
    const auto* pixels = static_cast<const uint8_t*>(frame.data());
    for (int y = 0; y < crop.size.y(); ++y)
      for (int x = 0; x < crop.size.x(); ++x) {
        // Maps the cropped pixel back to the full frame, where the mask, the blob and the grey
        // formula are defined.
        const int sx = x + crop.offset.x(), sy = y + crop.offset.y();
        const bool shown = inside->at(sx, sy) != 0 && !inSweepClipBlob(sx, sy);
        // For torn frame 5, a shown pixel (100, 100) has content 6: (100 + 200 + 42) % 200 + 20 =
        // 162. At (100, 300) it has content 4: (100 + 600 + 28) % 200 + 20 = 148.
        const int expected = shown ? sweepClipGrey(sx, sy, sweepClipContent(i, sy)) : 0;
        ASSERT_EQ(pixels[static_cast<size_t>(y) * crop.size.x() + x], expected)
            << "frame " << i << " at " << x << ", " << y;
      }
    // A fan pixel stays where it was in the world, within a pixel.
    const Eigen::Vector2i pixel(crop.size.x() / 2, crop.size.y() / 2);
    const double moved = (worldOfSweepPixel(*sweep, static_cast<int>(k), pixel.x(), pixel.y()) -
                          worldOfSweepPixel(*input, i, pixel.x() + crop.offset.x(), pixel.y() + crop.offset.y()))
                             .norm();
    EXPECT_LT(moved, kSweepClipSpacing) << "frame " << i;
  }
  EXPECT_TRUE(sweep->frameGeometry().isConvex());
  // The sweep's geometry must describe the cropped frames, not the 640-wide input.
  EXPECT_EQ(sweep->frameGeometry().imgDesc().width(), crop.size.x());
}

}  // namespace
}  // namespace Velkaron::US
