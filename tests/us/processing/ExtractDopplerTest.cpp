// Colour-Doppler video split into its grey B-mode image and its colour overlay, pixel by pixel
// and sweep by sweep.
#include "us/processing/ExtractDoppler.h"

#include "tests/support/TestHelpers.h"
#include "tests/us/processing/ProcessingTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

using Rgb = std::array<int, 3>;

// The smallest frame processFrame() can take: with one pixel per call, each row of the table below
// is judged by itself.
std::unique_ptr<Frame8> onePixel(const Rgb& rgb) {
  auto frame = std::make_unique<Frame8>(1, 1, 1, 3);
  for (int c = 0; c < 3; ++c)
    frame->at(0, 0, 0, c) = static_cast<unsigned char>(rgb[static_cast<size_t>(c)]);
  return frame;
}

/// An RGB sweep of `count` 4 x 2 frames, grey (100, 100, 100) with one red pixel at (1, 0),
/// tracked and timed.
std::unique_ptr<UltrasoundSweep> dopplerSweep(int count) {
  // Grey and red sit side by side in each frame, so a single frame checks both halves of the
  // split: what is kept in one output has to be 0 in the other.
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->setName("Carotid");
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int i = 0; i < count; ++i) {
    auto frame = uniformFrame(4, 2, 100, 3);
    frame->at(1, 0, 0, 0) = 200;
    frame->at(1, 0, 0, 1) = 40;
    frame->at(1, 0, 0, 2) = 30;
    // Spacing differs in x and y, but 4 * 0.25 and 2 * 0.5 both come to 1.0 mm, the sizes the
    // resulting sweeps are checked for.
    frame->setSpacing(Eigen::Vector3d(0.25, 0.5, 1.0), true);
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
    sweep->setTimestamp(10.0 * i, i);
    // Each sample has the time of its frame, 10 * i, so once timestamps are in use the pose looked
    // up for frame i is exactly sample i.
    tracking->add(Velkaron::Test::translationMatrix(i, 0, 0), 10.0 * i);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setUseTimestamps(true);
  return sweep;
}

}  // namespace

// A pixel is grey when its largest and smallest channel differ by no more than the threshold. It
// then gives its mean to the B-mode image and 1 to the mask; otherwise both are 0 and the colour
// output takes the pixel.
TEST(ExtractDoppler, PixelsAreGreyOrColour) {
  // Threshold 18. B-mode, mask, and the Doppler output with and without the colour limit.
  struct Case {
    Rgb in;
    int bmode;
    int mask;
    // The colour limit keeps a pixel while 8 * g < 5 * (r + b). Red (200, 40, 30) gives 320 < 1150
    // and stays; green (20, 200, 30) gives 1600 against 250 and is blanked. Blanked pixels do not
    // return to the B-mode image.
    Rgb limited;
    Rgb unlimited;
  };
  const Case cases[] = {
    {{120, 130, 125}, 125, 1, {0, 0, 0}, {0, 0, 0}},              // grey: (375 / 3)
    {{100, 118, 109}, 109, 1, {0, 0, 0}, {0, 0, 0}},              // differs by exactly 18: grey
    {{100, 119, 109}, 0, 0, {100, 119, 109}, {100, 119, 109}},    // by 19: colour, 952 < 1045
    {{200, 40, 30}, 0, 0, {200, 40, 30}, {200, 40, 30}},          // red: 320 < 1150
    {{20, 200, 30}, 0, 0, {0, 0, 0}, {20, 200, 30}},              // green: 1600 >= 250
    {{10, 60, 200}, 0, 0, {10, 60, 200}, {10, 60, 200}},          // blue: 480 < 1050
  };
  for (const Case& c : cases) {
    // B-mode and mask have one expected value for both passes, because the limit acts on the
    // colour output alone.
    for (bool limit : {true, false}) {
      std::unique_ptr<Frame8> colour, bmode, mask;
      ASSERT_TRUE(ExtractDoppler::processFrame(*onePixel(c.in), &colour, &bmode, &mask, 18, limit));
      const Rgb expected = limit ? c.limited : c.unlimited;
      for (int k = 0; k < 3; ++k)
        EXPECT_EQ(colour->at(0, 0, 0, k), expected[static_cast<size_t>(k)])
          << c.in[0] << "," << c.in[1] << "," << c.in[2] << " limit " << limit << " channel " << k;
      EXPECT_EQ(bmode->at(0, 0), c.bmode);
      EXPECT_EQ(mask->at(0, 0), c.mask);
    }
  }
}

TEST(ExtractDoppler, OnlyRequestedOutputsAreMade) {
  auto frame = uniformFrame(5, 3, 90, 3);
  frame->setSpacing(Eigen::Vector3d(0.2, 0.3, 1.0), true);
  std::unique_ptr<Frame8> bmode, mask;
  // A null pointer means that this output is not wanted, and the call must cope with any of them
  // missing. The B-mode image keeps the size and spacing of its source but has a single channel.
  ASSERT_TRUE(ExtractDoppler::processFrame(*frame, nullptr, &bmode, nullptr, 18, true));
  ASSERT_TRUE(bmode);
  EXPECT_EQ(bmode->channels(), 1);
  EXPECT_EQ(bmode->width(), 5);
  EXPECT_EQ(bmode->descriptor().spacing(), Eigen::Vector3d(0.2, 0.3, 1.0));
  EXPECT_FALSE(mask);

  // A single-channel frame gives nothing.
  std::unique_ptr<Frame8> colour;
  // `bmode` still holds the image from the call above, so only the two pointers that were empty
  // before can show that nothing was made.
  EXPECT_FALSE(ExtractDoppler::processFrame(*uniformFrame(5, 3, 90), &colour, &bmode, &mask, 18, true));
  EXPECT_FALSE(colour);
  EXPECT_FALSE(mask);
}

TEST(ExtractDoppler, SweepBecomesDopplerAndBmodeSweeps) {
  auto sweep = dopplerSweep(3);
  for (bool withBmode : {true, false}) {
    // A new extraction for each pass, so that the outputs and settings of the first cannot leak
    // into the second.
    ExtractDoppler extraction(*sweep);
    Properties settings;
    settings.setParam("outputBmode", withBmode);
    extraction.configure(&settings);
    extraction.compute();
    EXPECT_EQ(extraction.status(), Algorithm::Success);
    OwningDataList out = extraction.takeOutput();
    ASSERT_EQ(out.size(), withBmode ? 2u : 1u);
    // The order of the outputs is fixed: Doppler first, B-mode second if requested. Both must
    // carry over times, poses and spacing, or the two sweeps would no longer lie on top of each
    // other.
    for (size_t i = 0; i < out.size(); ++i) {
      const auto* result = dynamic_cast<UltrasoundSweep*>(out[i]);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->name(), i == 0 ? "Carotid Doppler" : "Carotid B-Mode");
      ASSERT_EQ(result->size(), 3);
      EXPECT_EQ(result->descriptor(0).channels(), i == 0 ? 3 : 1);
      EXPECT_EQ(result->timestamp(2), 20.0);
      EXPECT_TRUE(result->useTimestamps());
      EXPECT_DOUBLE_EQ(result->sizeX(), 1.0);
      EXPECT_DOUBLE_EQ(result->sizeY(), 1.0);
      EXPECT_TRUE(result->matrix(2).isApprox(sweep->matrix(2)));
      EXPECT_EQ(result->selection().size(), 3);
    }
    // Frame 1 is looked at in both outputs: the red pixel (1, 0) survives only in the Doppler
    // image and the grey pixel (0, 0) only in the B-mode image.
    const auto& doppler = static_cast<const Frame8&>(*static_cast<SharedImageSet*>(out[0])->mem(1));
    EXPECT_EQ(doppler.at(1, 0, 0, 0), 200);
    EXPECT_EQ(doppler.at(0, 0, 0, 0), 0);
    if (withBmode) {
      const auto& bmode = static_cast<const Frame8&>(*static_cast<SharedImageSet*>(out[1])->mem(1));
      EXPECT_EQ(bmode.at(0, 0), 100);
      EXPECT_EQ(bmode.at(1, 0), 0);
    }
    EXPECT_TRUE(extraction.takeOutput().empty());
  }
}

// The first run succeeds and its output is deliberately left untaken. The second run must drop it,
// so that a caller who overlooks the failed status does not receive sweeps of the earlier input.
TEST(ExtractDoppler, FramesThatAreNotRgbAreRefusedBeforeAnythingIsMade) {
  auto sweep = dopplerSweep(3);
  ExtractDoppler extraction(*sweep);
  extraction.compute();
  ASSERT_EQ(extraction.status(), Algorithm::Success);
  // The extraction refers to the sweep and does not copy it, so the added frame is seen by the
  // next compute(). It has index 3, and the message counts from one: "Frame 4".
  sweep->add(std::make_shared<SharedImage>(uniformFrame(4, 2, 100)));  // a grey frame among colour ones
  Log::Capture log;
  extraction.compute();
  EXPECT_EQ(extraction.status(), Algorithm::InvalidInput);
  EXPECT_EQ(log.count(Log::Error, "US.ExtractDoppler", "Frame 4 has 1 channel(s)"), 1u);
  EXPECT_TRUE(extraction.takeOutput().empty());
}

TEST(ExtractDoppler, SettingsAndCompatibleData) {
  auto sweep = dopplerSweep(1);
  ExtractDoppler extraction(*sweep);
  Properties settings;
  settings.setParam("colorThreshold", 30);
  settings.setParam("limitColors", false);
  extraction.configure(&settings);
  Properties written;
  extraction.configuration(&written);
  EXPECT_EQ(written.param<int>("colorThreshold"), 30);
  // The fallback passed here is true, so a missing key would fail the check just as a wrong value
  // would.
  EXPECT_FALSE(written.param<bool>("limitColors", true));
  EXPECT_TRUE(written.param<bool>("outputBmode"));

  auto grey = std::make_unique<UltrasoundSweep>();
  grey->add(std::make_shared<SharedImage>(uniformFrame(4, 2, 100)));
  // Three channels are not enough to be accepted: this set has them but is no UltrasoundSweep,
  // while the grey sweep above is the right type with the wrong channels.
  auto plainSet = ultrasoundSet({});
  plainSet->add(std::make_shared<SharedImage>(uniformFrame(4, 2, 100, 3)));
  EXPECT_TRUE(ExtractDoppler::createCompatible(DataList{sweep.get()}, nullptr));
  EXPECT_FALSE(ExtractDoppler::createCompatible(DataList{grey.get()}, nullptr));
  EXPECT_FALSE(ExtractDoppler::createCompatible(DataList{plainSet.get()}, nullptr));
  EXPECT_FALSE(ExtractDoppler::createCompatible(DataList{sweep.get(), sweep.get()}, nullptr));
}
