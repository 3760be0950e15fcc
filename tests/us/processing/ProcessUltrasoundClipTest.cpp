/*
 * Runs ProcessUltrasoundClip on small synthetic clips and checks which inputs it accepts, which
 * frames it processes, how cropping affects pixels and poses, and what is left after a failure. In
 * a typical test, makeTrackedClip builds the input, makeClipFan supplies the fan, and the options
 * are set before compute is called. computeClip runs the clip and passes ownership of the single
 * output to the test, so the output can be taken only once. Expected values come from the pattern
 * of the grabbed frames and from getCroppingParams called with the same fan and margins.
 */
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/processing/CroppingParams.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/UltrasoundSweep.h"
#include "tests/us/processing/ProcessUltrasoundTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestHelpers.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <ostream>

namespace Velkaron::US {
namespace {

using Test::translationMatrix;
using Testing::grabbedGrey;
using Testing::makeGrabbedFrame;

// Pixel spacing in mm within the image plane. It also serves as the tolerance for world positions,
// where it stands for one pixel.
constexpr double kClipSpacing = 0.2;

/// A tracked clip of `frames` grabbed RGB frames (spacing 0.2 mm), frame i moved 1 mm along z
/// and turned by 2i degrees about x, with timestamps 10 i ms when asked, and a calibration.
std::unique_ptr<TrackedSharedImageSet> makeTrackedClip(int frames, bool timestamps) {
  auto clip = std::make_unique<TrackedSharedImageSet>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int i = 0; i < frames; ++i) {
    auto frame = makeGrabbedFrame(false);
    frame->setSpacing(Eigen::Vector3d(kClipSpacing, kClipSpacing, 1.0), true);
    clip->add(std::make_shared<SharedImage>(std::move(frame)));
    // The translation is in the last column, so overwriting the 3 x 3 corner below leaves it
    // intact. Frame 2, for example, sits at (3, -2, 2) and is turned by 4 degrees.
    Eigen::Matrix4d pose = translationMatrix(3.0, -2.0, i);
    pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(i * 2.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).matrix();
    // Without timestamps the sample is marked kNotGiven, so neither the tracking nor the image set
    // has times. PartialSelection relies on this to reach the cloning path.
    tracking->add(pose, timestamps ? 10.0 * i : TrackingSequence::kNotGiven);
    if (timestamps)
      clip->setTimestamp(10.0 * i, i);
  }
  // Set while the sequence is still owned here, because addTracking takes it over. A calibration
  // other than the identity, combined with turning poses, makes a crop correction applied at the
  // wrong place show up in world positions.
  tracking->setCalibration(translationMatrix(5.0, 7.0, 1.0));
  clip->addTracking(std::move(tracking));
  // Index 0 is the sequence just added, so this has to follow addTracking.
  clip->setUseTracking(0);
  clip->setUseTimestamps(timestamps);
  return clip;
}

/// A linear fan in pixels of the clip's frames (their descriptor, spacing included).
std::unique_ptr<FrameGeometryLinear> makeClipFan() {
  // Size, type and channels must match what makeGrabbedFrame returns by default, since the fan's
  // coordinates are pixels of exactly this image.
  ImageDescriptor frames(PixelType::UByte, 640, 480, 1, 3);
  frames.setSpacing(Eigen::Vector3d(kClipSpacing, kClipSpacing, 1.0), true);
  // The fan is centred on x = 300.15 and 439.1 wide, so its sides lie at 80.6 and 519.7, between
  // pixel centres. The tests expect a cropped width of 440 from it.
  return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, frames, Eigen::Vector2d(300.15, 19.5), 439.1,
                                          439.9, 0.0, true);
}

// Maps a pixel to world coordinates through the frame's matrix. The image origin is the centre of
// the frame, so at 640 x 480 and 0.2 mm, pixel (0, 0) is at (-63.9, -47.9, 0) before the matrix is
// applied. Cropping moves that centre, which is why the matrix has to change with it.
Eigen::Vector3d worldOfPixel(const SharedImageSet& set, int frame, double x, double y) {
  const ImageDescriptor d = set.descriptor(frame);
  const Eigen::Vector4d image((x - (d.width() - 1) / 2.0) * d.spacing().x(),
                              (y - (d.height() - 1) / 2.0) * d.spacing().y(), 0.0, 1.0);
  return (set.matrix(frame) * image).head<3>();
}

// Reads the first channel and takes the data as 8 bit, so it fits only UByte images. For the
// processed frames, which have one channel, this is the grey value.
uint8_t clipValue(const SharedImageSet& set, int frame, int x, int y) {
  return static_cast<const uint8_t*>(set.mem(frame)->data())[set.mem(frame)->valueIndex(x, y)];
}

// The status check does not end the test, so a failed run still reaches the size check. Null comes
// back unless there is exactly one output that is an image set; callers therefore assert on the
// pointer before using it.
std::unique_ptr<SharedImageSet> computeClip(ProcessUltrasoundClip& clip) {
  clip.compute();
  EXPECT_EQ(clip.status(), Algorithm::Success);
  OwningDataList output = clip.takeOutput();
  if (output.size() != 1)
    return nullptr;
  return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(output.take(0).release()));
}

// One clip is accepted alone or together with a single tracking sequence. A second clip, or a clip
// without frames, is refused.
TEST(ProcessUltrasoundClip, AcceptsAClipWithAtMostOneTrackingSequence) {
  auto clip = makeTrackedClip(2, false);
  TrackingSequence tracking;
  EXPECT_TRUE(ProcessUltrasoundClip::createCompatible(DataList{static_cast<Data*>(clip.get())}, nullptr));
  EXPECT_TRUE(ProcessUltrasoundClip::createCompatible(DataList{clip.get(), &tracking}, nullptr));
  auto other = makeTrackedClip(1, false);
  EXPECT_FALSE(ProcessUltrasoundClip::createCompatible(DataList{static_cast<Data*>(clip.get()), other.get()}, nullptr));
  TrackedSharedImageSet empty;
  EXPECT_FALSE(ProcessUltrasoundClip::createCompatible(DataList{static_cast<Data*>(&empty)}, nullptr));
}

TEST(ProcessUltrasoundClip, AllFramesAppendedInOrderWithTheirTimestamps) {
  auto input = makeTrackedClip(10, true);
  ProcessUltrasoundClip clip(*input, nullptr);
  // With the conversion off, the result should keep the kind of the input, which the cast below
  // checks.
  clip.p_convertToSweep = false;
  clip.updateGeometry(makeClipFan());
  const auto output = computeClip(clip);
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(output->size(), 10);
  EXPECT_NE(dynamic_cast<TrackedSharedImageSet*>(output.get()), nullptr) << "of the input's kind";
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(output->timestamp(i), 10.0 * i);
  // The input frames have three channels; processing reduces them to one grey channel.
  EXPECT_EQ(output->mem(0)->channels(), 1);
  EXPECT_EQ(output->modality(), Data::Modality::Ultrasound);
  // computeClip has already taken the output, so ownership has left the clip.
  EXPECT_TRUE(clip.takeOutput().empty()) << "a second call hands out nothing";
}

// One way of handling a partial selection: whether the clip has timestamps, and whether the result
// is a new set or the input itself.
struct PartialCase {
  const char* name;
  bool timestamps;
  bool createNewImage;
};

void PrintTo(const PartialCase& c, std::ostream* out) { *out << c.name; }

class PartialSelection : public ::testing::TestWithParam<PartialCase> {};

// Frames 2 to 4 selected: with timestamps the new set appends them; without, a full copy is
// reduced to them; in place the input itself is. Either way the result holds the three
// processed frames, cropped, in their order. Frame i is marked by a pixel value 7 i at (150, 200).
TEST_P(PartialSelection, ProcessesTheSelectedFrames) {
  const PartialCase& c = GetParam();
  // Unmarked, pixel (150, 200) would have the grey value (150 + 400) % 200 + 20 = 170, so the
  // markers cannot be confused with the pattern. The pixel lies inside the fan and survives the
  // crop.
  auto input = makeTrackedClip(6, c.timestamps);
  for (int i = 0; i < 6; ++i)
    static_cast<uint8_t*>(input->mem(i)->data())[input->mem(i)->valueIndex(150, 200, 0, 0)] = 0,
        static_cast<uint8_t*>(input->mem(i)->data())[input->mem(i)->valueIndex(150, 200, 0, 1)] = 0,
        static_cast<uint8_t*>(input->mem(i)->data())[input->mem(i)->valueIndex(150, 200, 0, 2)] =
            static_cast<uint8_t>(21 * i);
  input->setSelection(Selection({2, 3, 4}));
  ProcessUltrasoundClip clip(*input, nullptr);
  clip.p_convertToSweep = false;
  clip.p_createNewImage = c.createNewImage;
  clip.updateGeometry(makeClipFan());
  clip.processing().updateParameters([](ProcessUltrasoundParameters& p) { p.applyCrop = true; });
  // Capturing starts before compute so that the cloning message, checked at the end, is counted.
  Log::Capture log;
  std::unique_ptr<SharedImageSet> output;
  // Points at whichever set holds the result. The output is declared outside the branch so that it
  // outlives this pointer's use below.
  SharedImageSet* result = input.get();
  if (c.createNewImage) {
    output = computeClip(clip);
    ASSERT_NE(output, nullptr);
    result = output.get();
  } else {
    clip.compute();
    ASSERT_EQ(clip.status(), Algorithm::Success);
    // In place there is nothing to hand out, as the result is the input that the caller still
    // owns.
    EXPECT_TRUE(clip.takeOutput().empty());
  }
  ASSERT_EQ(result->size(), 3);
  // The crop shifts pixel coordinates, so the marked pixel has to be looked up relative to the
  // crop's offset.
  const Eigen::Vector2i offset = getCroppingParams(*makeClipFan(), Eigen::Vector4i::Zero(), false).offset;
  for (int k = 0; k < 3; ++k) {
    // Result frame k comes from input frame k + 2, so the markers read 14, 21 and 28. For frame 3
    // the colour is (0, 0, 63), whose plain mean is 21.
    EXPECT_EQ(result->mem(k)->width(), 440);
    // The grey of (0, 0, 21 i) is 7 i.
    EXPECT_EQ(clipValue(*result, k, 150 - offset.x(), 200 - offset.y()), 7 * (k + 2)) << k;
  }
  // Only a new image without timestamps goes through the full copy, so the message is expected
  // once there and not at all in the other two modes.
  const bool replaced = c.createNewImage && !c.timestamps;
  EXPECT_EQ(log.count(Log::Debug, "US.ProcessUltrasoundClip", "Data without timestamps require a cloning"),
            replaced ? 1u : 0u);
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, PartialSelection,
                         ::testing::Values(PartialCase{"AppendWithTimestamps", true, true},
                                           PartialCase{"ReplaceWithoutTimestamps", false, true},
                                           PartialCase{"InPlace", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Uneven margins are used so that the image centre moves. Each pixel kept must still show the grey
// of its source pixel and lie at the same world position, for every pose of the clip.
TEST(ProcessUltrasoundClip, CroppingKeepsEveryFanPixelInPlaceInTheWorld) {
  auto input = makeTrackedClip(3, true);
  ProcessUltrasoundClip clip(*input, nullptr);
  clip.p_convertToSweep = false;
  clip.updateGeometry(makeClipFan());
  clip.processing().updateParameters([](ProcessUltrasoundParameters& p) {
    p.applyCrop = true;
    p.extraCrop = Eigen::Vector4i(10, 30, 5, 15);
  });
  const auto output = computeClip(clip);
  ASSERT_NE(output, nullptr);
  // The same fan and margins as given to the clip; the result supplies both the expected size and
  // the shift back to source pixels.
  const CroppingParams crop = getCroppingParams(*makeClipFan(), Eigen::Vector4i(10, 30, 5, 15), false);
  ASSERT_EQ(output->mem(0)->width(), crop.size.x());
  for (int frame = 0; frame < 3; ++frame)
    for (const Eigen::Vector2i& pixel : {Eigen::Vector2i(0, 0), Eigen::Vector2i(crop.size.x() - 1, 17),
                                         Eigen::Vector2i(200, crop.size.y() - 1)}) {
      const Eigen::Vector2i source = pixel + crop.offset;
      ASSERT_EQ(clipValue(*output, frame, pixel.x(), pixel.y()), grabbedGrey(source.x(), source.y()));
      // The limit is one pixel spacing, 0.2 mm, so a matrix left uncorrected for the moved centre,
      // or off by more than one pixel, fails.
      const double distance = (worldOfPixel(*output, frame, pixel.x(), pixel.y()) -
                               worldOfPixel(*input, frame, source.x(), source.y()))
                                  .norm();
      EXPECT_LT(distance, kClipSpacing) << "frame " << frame << " pixel " << pixel.transpose();
    }
}

TEST(ProcessUltrasoundClip, DefaultGeometryIsTheInputsOwnOrFittedToTheFrame) {
  UltrasoundSweep sweep;
  for (int i = 0; i < 2; ++i)
    sweep.add(std::make_shared<SharedImage>(makeGrabbedFrame(false)));
  sweep.setFrameGeometry(*makeClipFan());
  ProcessUltrasoundClip withOwn(sweep, nullptr);
  // Puts a 640 wide geometry in place first, so that the 439.1 found after initGeometry can only
  // come from the sweep's own geometry.
  withOwn.processing().setGeometryToWholeImage(sweep.descriptor(0));
  withOwn.initGeometry();
  EXPECT_NEAR(withOwn.processing().frameGeometry()->asLinear()->width(), 439.1, 1e-9);

  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(makeGrabbedFrame(false)));
  ProcessUltrasoundClip fitted(plain, nullptr);
  // initGeometry is not called here: the geometry is already there after construction, fitted to
  // the 640 pixel wide frame.
  const auto geometry = fitted.processing().frameGeometry();
  ASSERT_NE(geometry, nullptr);
  EXPECT_TRUE(geometry->isLinear());
  EXPECT_EQ(geometry->imgDesc().width(), 640);
}

// The sweep has no tracking samples, which a conversion would need, so success also shows that the
// conversion is skipped.
TEST(ProcessUltrasoundClip, ASweepIsNotConvertedAgainAndGetsTheProcessedGeometry) {
  UltrasoundSweep sweep;
  for (int i = 0; i < 3; ++i) {
    sweep.add(std::make_shared<SharedImage>(makeGrabbedFrame(false)));
    sweep.setTimestamp(10.0 * i, i);
  }
  ProcessUltrasoundClip clip(sweep, nullptr);
  clip.updateGeometry(makeClipFan());
  clip.processing().updateParameters([](ProcessUltrasoundParameters& p) { p.applyCrop = true; });
  const auto output = computeClip(clip);
  const auto* processed = dynamic_cast<const UltrasoundSweep*>(output.get());
  ASSERT_NE(processed, nullptr);
  EXPECT_EQ(processed->size(), 3);
  EXPECT_EQ(processed->frameGeometry().imgDesc().width(), 440);
  const int cut = getCroppingParams(*makeClipFan(), Eigen::Vector4i::Zero(), false).offset.x();
  // The fan stays on the same image content, so its x offset shrinks by the columns cut at the
  // left. A cut of 80, for example, would give 220.15.
  EXPECT_NEAR(processed->frameGeometry().offset().x(), 300.15 - cut, 1e-9);
}

TEST(ProcessUltrasoundClip, AnIncompleteConversionFailsTheClip) {
  // One untracked frame: the conversion finds fewer than 2 tracking samples (status 3).
  SharedImageSet input;
  input.add(std::make_shared<SharedImage>(makeGrabbedFrame(false)));
  ProcessUltrasoundClip clip(input, nullptr);
  Log::Capture log;
  clip.compute();
  // This failure is reported through the status and the log, not as an exception, and the
  // processed frames are not handed out.
  EXPECT_EQ(clip.status(), Algorithm::Error);
  EXPECT_TRUE(clip.takeOutput().empty());
  EXPECT_EQ(log.count(Log::Error, "US.ProcessUltrasoundClip", "could not be converted to a sweep"), 1u);
}

TEST(ProcessUltrasoundClip, FailedRunInPlaceKeepsTheCalibration) {
  auto input = makeTrackedClip(3, false);
  // A copy, not a reference, because the run changes the input's own tracking.
  const Eigen::Matrix4d calibration = input->tracking(0)->calibration();
  ProcessUltrasoundClip clip(*input, nullptr);
  clip.p_createNewImage = false;
  // A steered convex fan has no mask: masking it fails with an exception, after the
  // calibration was corrected for the crop.
  auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels);
  steered->setImgDesc(input->descriptor(0));
  steered->setOffset(Eigen::Vector2d(320, 40));
  steered->setShortRadius(40);
  steered->setLongRadius(400);
  steered->setOpeningAngle(30);
  clip.updateGeometry(std::move(steered));
  clip.processing().updateParameters([](ProcessUltrasoundParameters& p) {
    // Both steps are needed: the crop changes the calibration, and the mask then makes the run
    // fail.
    p.applyCrop = true;
    p.applyMask = true;
  });
  EXPECT_THROW(clip.compute(), std::runtime_error);
  EXPECT_EQ(clip.status(), Algorithm::Error);
  // Compared exactly, so the old matrix itself has to be put back; undoing the correction by
  // calculation could leave rounding errors.
  EXPECT_EQ(input->tracking(0)->calibration(), calibration);
}

}  // namespace
}  // namespace Velkaron::US
