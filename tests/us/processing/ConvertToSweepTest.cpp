// Image sets and volumes becoming sweeps: the tracking source chosen, frames and samples
// matched by index or time, fitting and offsets, and nothing handed out after a failure.
#include "us/processing/ConvertToSweep.h"

#include "tests/support/GlTestContext.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/processing/ProcessingTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;
using Velkaron::Test::translationMatrix;

namespace {

/// `count` 2D frames, frame i placed at x = i mm, with times `firstTime` + 0.1 i when asked.
std::unique_ptr<TrackedSharedImageSet> trackedFrames(int count, bool timed, double firstTime = 0.0) {
  // The frames lie along x while samples() below places its poses along y, so a matrix read from
  // the finished sweep shows at once whether it came from the frame itself or from a tracking
  // sequence.
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->setModality(Data::Modality::Ultrasound);
  for (int i = 0; i < count; ++i) {
    // Frame i is filled with the value i + 1, so no two of the small sets share a pixel value and
    // frame 9 can be recognised by a 10.
    auto frame = std::make_shared<SharedImage>(uniformFrame(6, 4, static_cast<unsigned char>(i + 1)));
    frame->setMatrix(translationMatrix(i, 0, 0));
    set->add(frame);
    // Without this call a frame has no time of its own, which is what sends the conversion down
    // its matching by index or its fitting.
    if (timed)
      set->setTimestamp(firstTime + 0.1 * i, i);
  }
  return set;
}

/// `count` samples at y = i mm, with times first, first + step, ... when `timed`.
std::unique_ptr<TrackingSequence> samples(int count, bool timed, double first = 0.0, double step = 1.0) {
  // For untimed samples `first` and `step` have no effect. For timed ones the last sample lies at
  // first + step * (count - 1): samples(20, true, 5.0) ends at 5 + 19 = 24.
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int i = 0; i < count; ++i)
    tracking->add(translationMatrix(0, i, 0), timed ? first + step * i : TrackingSequence::kNotGiven);
  return tracking;
}

// Empties the conversion, so it can be called once per compute(). A null result stands for no
// output, more than one output or an output of another type, and the callers assert on it before
// they read the sweep.
std::unique_ptr<UltrasoundSweep> sweepOf(ConvertToSweep& conversion) {
  OwningDataList out = conversion.takeOutput();
  if (out.size() != 1 || !dynamic_cast<UltrasoundSweep*>(out[0]))
    return nullptr;
  // The dynamic_cast above has already proved the type, so the static_cast is enough here.
  // release() gives up the list's ownership and the new unique_ptr takes it in the same
  // expression.
  return std::unique_ptr<UltrasoundSweep>(static_cast<UltrasoundSweep*>(out.take(0).release()));
}

}  // namespace

// With no tracking given or attached, the ten frame matrices become the ten samples of a new
// sequence. Both counts are then equal and frames and samples pair by index, so each frame must
// come back with the pose it went in with.
TEST(ConvertToSweep, FramesWithoutTrackingAreTrackedByTheirOwnPoses) {
  auto input = trackedFrames(10, false);
  input->setName("clip");
  input->properties().setParam("probe", std::string("L12"));
  input->components().add(std::make_unique<FrameGeometryMetadata>());
  ConvertToSweep conversion(input.get());
  // The capture has to exist before compute() runs, because the messages counted below are written
  // during that call.
  Log::Capture log;
  conversion.compute();

  EXPECT_EQ(conversion.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Warning, "Convert to Sweep", "No tracking attached creating default empty tracking"), 1u);
  auto sweep = sweepOf(conversion);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->size(), 10);
  ASSERT_EQ(sweep->numTracking(), 1);
  EXPECT_EQ(sweep->tracking(0)->size(), 10);
  EXPECT_FALSE(sweep->useTimestamps());
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(sweep->matrix(i).isApprox(translationMatrix(i, 0, 0))) << "frame " << i;
  // Frame 9 was filled with 9 + 1 = 10, so this checks that the pixels arrive and that the frames
  // keep their order.
  EXPECT_EQ(static_cast<const Frame8&>(*sweep->mem(9)).at(0, 0), 10);
  EXPECT_NE(sweep->mem(0), input->mem(0));  // copies, not the input's pixels
  EXPECT_EQ(sweep->name(), "clip");
  EXPECT_EQ(sweep->properties().param<std::string>("probe"), "L12");
  EXPECT_EQ(sweep->selection().size(), 10);
  // sweepOf() has taken the only result, and a second request must give an empty list rather than
  // the same sweep again.
  EXPECT_TRUE(conversion.takeOutput().empty());
}

// Two checks refuse such input at different points, each with its own log source and text: one
// image gives a tracking sequence with a single sample, while a set without images is turned down
// as unsuitable input. Both end in IncompleteInput.
TEST(ConvertToSweep, TooLittleTrackingFailsAndHandsOutNothing) {
  // A single frame, and a volume, without tracking: their own tracking has one sample.
  auto frame = trackedFrames(1, false);
  auto volume = ultrasoundSet({});
  volume->add(std::make_shared<SharedImage>(std::make_unique<Frame8>(8, 8, 8)));
  // A braced list in a range-for needs one common element type, so the tracked set's pointer is
  // cast to its base class to match the volume's.
  for (SharedImageSet* input : {static_cast<SharedImageSet*>(frame.get()), volume.get()}) {
    ConvertToSweep conversion(input);
    Log::Capture log;
    conversion.compute();
    EXPECT_EQ(conversion.status(), Algorithm::IncompleteInput);
    EXPECT_EQ(log.count(Log::Error, "ConvertToSweep", "Provided tracking size is 1. At least 2 elements needed."), 1u);
    EXPECT_TRUE(conversion.takeOutput().empty());
  }
  auto empty = ultrasoundSet({});
  ConvertToSweep conversion(empty.get());
  Log::Capture log;
  conversion.compute();
  EXPECT_EQ(conversion.status(), Algorithm::IncompleteInput);
  EXPECT_EQ(log.count(Log::Error, "Convert to Sweep", "Unsuitable input: the algorithm expects at least one 2D image"),
            1u);
}

// The 20 samples span 19 s and the 10 frames have 9 gaps, so fitting spaces the frames 19 / 9 =
// 2.11 s apart: frame 0 at 5.0, frame 3 at 11.33, frame 9 at 24.0. Without the flag the same data
// cannot be matched and is refused.
TEST(ConvertToSweep, FramesAreFittedIntoTheTrackingTimeSpan) {
  // 10 frames without times, 20 samples from 5.0 to 24.0.
  for (bool fit : {false, true}) {
    auto input = trackedFrames(10, false);
    auto tracking = samples(20, true, 5.0);
    ConvertToSweep conversion(input.get(), tracking.get());
    conversion.fitImageSetToTracking = fit;
    Log::Capture log;
    conversion.compute();
    // The warning about the sizes comes in both passes, since it describes the input. The flag
    // only decides whether the conversion goes on from there.
    EXPECT_EQ(log.count(Log::Warning, "ConvertToSweep",
                        "Provided image set does not use timestamps and its size (10) is less than tracking size (20)."),
              1u);
    // The refused pass ends here. The checks further down need a sweep, and this pass must not
    // hand one out.
    if (!fit) {
      EXPECT_EQ(conversion.status(), Algorithm::InvalidInput);
      EXPECT_TRUE(conversion.takeOutput().empty());
      continue;
    }
    EXPECT_EQ(conversion.status(), Algorithm::Success);
    auto sweep = sweepOf(conversion);
    ASSERT_TRUE(sweep);
    EXPECT_TRUE(sweep->useTimestamps());
    for (int i = 0; i < 10; ++i)
      EXPECT_NEAR(sweep->timestamp(i), 5.0 + i * 19.0 / 9.0, 1e-12) << "frame " << i;
    // The last frame has to reach the end of the span exactly, not only within the tolerance used
    // above, or its pose would be looked up slightly off the last sample.
    EXPECT_DOUBLE_EQ(sweep->timestamp(9), 24.0);
    // Frames now lie on the samples of their times: frame 9 at the last sample's y = 19.
    EXPECT_TRUE(sweep->matrix(9).isApprox(translationMatrix(0, 19, 0)));
  }
}

// 20 frames and 20 samples pair one to one by index, so no times have to be invented. The flag
// then only causes a warning, and the sweep stays untimed even though the samples carry times from
// 5.0 to 24.0.
TEST(ConvertToSweep, MatchingCountsIgnoreTheFitFlag) {
  auto input = trackedFrames(20, false);
  auto tracking = samples(20, true, 5.0);
  ConvertToSweep conversion(input.get(), tracking.get());
  conversion.fitImageSetToTracking = true;
  Log::Capture log;
  conversion.compute();
  EXPECT_EQ(conversion.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Warning, "ConvertToSweep",
                      "\"Fitting Image Set to Tracking\" flag is ignored. There is enough data to map images to "
                      "tracking. "),
            1u);
  auto sweep = sweepOf(conversion);
  ASSERT_TRUE(sweep);
  EXPECT_FALSE(sweep->useTimestamps());
  // A frame without a time reads as NaN, which compares unequal even to itself, hence isnan()
  // instead of an equality check.
  EXPECT_TRUE(std::isnan(sweep->timestamp(0)));
}

TEST(ConvertToSweep, FrameTimesAreOffsetToTrackingTime) {
  // Frames at 0.0, 0.1, ...; attached tracking whose first stored sample is at 1000.0.
  struct Case {
    // Tells whether the frames carry times of their own. The attached samples are timed in both
    // cases, so only the frames' side varies.
    bool framesTimed;
    double expectedFrame3;
  };
  // The offset moves the first frame time onto the first sample time: 1000.0 - 0.0 is added to
  // each frame, so frame 3 goes from 0.3 to 1000.3. Untimed frames have nothing to shift; the flag
  // is ignored with a warning and the conversion still succeeds by index.
  for (const Case c : {Case{true, 1000.3}, Case{false, std::nan("")}}) {
    auto input = trackedFrames(5, c.framesTimed);
    input->addTracking(samples(5, true, 1000.0, 0.1));
    // The choice to use times is set explicitly for each case, so that timed samples on the set do
    // not settle it for the untimed frames.
    input->setUseTimestamps(c.framesTimed);
    ConvertToSweep conversion(input.get());
    conversion.offsetImageTimestampsToTrackingTime = true;
    Log::Capture log;
    conversion.compute();
    ASSERT_EQ(conversion.status(), Algorithm::Success);
    EXPECT_EQ(log.count(Log::Debug, "Convert to Sweep", "Using tracking sequences attached to the image set"), 1u);
    auto sweep = sweepOf(conversion);
    ASSERT_TRUE(sweep);
    if (c.framesTimed) {
      EXPECT_DOUBLE_EQ(sweep->timestamp(3), c.expectedFrame3);
    } else {
      EXPECT_TRUE(std::isnan(sweep->timestamp(3)));
      EXPECT_EQ(log.count(Log::Warning, "ConvertToSweep", "Timestamp offset flag ignored."), 1u);
    }
  }
}

// Four frames and four samples would pair by index if the frames were untimed. Once the frames use
// times, equal counts no longer help: the samples must have times too, and the conversion stops
// instead of falling back to the index.
TEST(ConvertToSweep, TimedFramesNeedTimedTracking) {
  auto input = trackedFrames(4, true);
  auto tracking = samples(4, false);
  ConvertToSweep conversion(input.get(), tracking.get());
  Log::Capture log;
  conversion.compute();
  EXPECT_EQ(conversion.status(), Algorithm::InvalidInput);
  EXPECT_EQ(log.count(Log::Error, "ConvertToSweep",
                      "Input tracked image set uses timestamps. But the used tracking does not have any"),
            1u);
  EXPECT_TRUE(conversion.takeOutput().empty());
}

TEST(ConvertToSweep, TrackingFromFileComesBeforeAttachedTracking) {
  Velkaron::Test::TemporarySettings folder;
  const std::string file = folder.folder() + "/probe.txt";
  // The sequence in the file has no registration, while the attached one below is shifted by 50 mm
  // in z. Frame 2 at (0, 2, 0) therefore proves that the file was used, and (0, 2, 50) would show
  // the attached tracking.
  TrackingSequenceIO::save(*samples(3, false), file);
  auto input = trackedFrames(3, false);
  input->addTracking(samples(3, false, 0, 1));
  input->tracking(0)->setRegistration(translationMatrix(0, 0, 50));

  // The older key and block name read like the current ones.
  Properties settings;
  settings.setParam("Tracking stream file", file);
  ConvertToSweep conversion(input.get());
  // configure() has to come before compute(), which picks its tracking source from the settings
  // present at that moment.
  conversion.configure(&settings);
  Log::Capture log;
  conversion.compute();
  ASSERT_EQ(conversion.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Debug, "Convert to Sweep", "Using tracking sequence which was loaded from file"), 1u);
  auto sweep = sweepOf(conversion);
  ASSERT_TRUE(sweep);
  ASSERT_EQ(sweep->numTracking(), 1);
  EXPECT_TRUE(sweep->matrix(2).isApprox(translationMatrix(0, 2, 0)));  // not the attached registration

  Properties written;
  // Settings read under the older key are written back under the current key and block name, so a
  // saved configuration moves to the current names by itself.
  conversion.configuration(&written);
  EXPECT_EQ(written.param<std::string>("Tracking sequence file"), file);
  EXPECT_EQ(written.paramAttribute("Tracking sequence file", "kind"), "10");
  ASSERT_NE(written.subProperties("Tracking Sequence"), nullptr);
  EXPECT_EQ(written.subProperties("Tracking Sequence")->param<std::string>("location"), file);

  Properties legacyBlock;
  legacyBlock.addSubProperties("Tracking Stream")->setParam("location", file);
  // No compute() follows for this object. The path from the older block must therefore reach the
  // written settings through configure() alone.
  ConvertToSweep fromBlock(input.get());
  fromBlock.configure(&legacyBlock);
  Properties again;
  fromBlock.configuration(&again);
  EXPECT_EQ(again.param<std::string>("Tracking sequence file"), file);
}

// A file that cannot be read costs an error message but not the result: the search for tracking
// goes on with the sequence attached to the set. Callers that depend on the file have to watch the
// log, because the status is still Success.
TEST(ConvertToSweep, UnreadableTrackingFileFallsBackToTheNextSource) {
  auto input = trackedFrames(3, false);
  input->addTracking(samples(3, false));
  Properties settings;
  settings.setParam("Tracking sequence file", std::string("/nonexistent/tracking.txt"));
  ConvertToSweep conversion(input.get());
  conversion.configure(&settings);
  Log::Capture log;
  conversion.compute();
  EXPECT_EQ(conversion.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Error, "ConvertToSweep", "Could not load tracking from file /nonexistent/tracking.txt"), 1u);
  EXPECT_EQ(log.count(Log::Debug, "Convert to Sweep", "Using tracking sequences attached to the image set"), 1u);
}

// The tracking passed to the constructor comes before the attached one. Only the explicit sequence
// is registered, by 7 mm in z, so frame 1 at (0, 1, 7) shows both which source was used and that
// its registration is applied on top of the sample.
TEST(ConvertToSweep, ExplicitTrackingWinsAndWritesNoFileKey) {
  auto input = trackedFrames(3, false);
  input->addTracking(samples(3, false));
  auto explicitTracking = samples(3, false);
  explicitTracking->setRegistration(translationMatrix(0, 0, 7));
  ConvertToSweep conversion(input.get(), explicitTracking.get());
  Log::Capture log;
  conversion.compute();
  ASSERT_EQ(conversion.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Debug, "Convert to Sweep", "Tracking sequence is provided explicitly."), 1u);
  auto sweep = sweepOf(conversion);
  ASSERT_TRUE(sweep);
  EXPECT_TRUE(sweep->matrix(1).isApprox(translationMatrix(0, 1, 7)));
  Properties written;
  conversion.configuration(&written);
  // The file key is written only for tracking that has a file behind it, whereas the plain options
  // such as the fit flag are written here as well.
  EXPECT_FALSE(written.hasParam("Tracking sequence file"));
  EXPECT_TRUE(written.hasParam("fitImageSetToTracking"));
}

TEST(ConvertToSweep, CompatibleData) {
  auto frames = trackedFrames(2, false);
  auto tracking = samples(2, false);
  auto ct = trackedFrames(2, false);
  ct->setModality(Data::Modality::CT);
  auto sweep = std::make_unique<UltrasoundSweep>();
  sweep->add(std::make_shared<SharedImage>(uniformFrame(4, 4, 1)));
  auto byteVolume = ultrasoundSet({});
  byteVolume->add(std::make_shared<SharedImage>(std::make_unique<Frame8>(4, 4, 4)));
  auto shortVolume = ultrasoundSet({});
  shortVolume->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<short>>(4, 4, 4)));
  auto twoVolumes = ultrasoundSet({});
  twoVolumes->add(std::make_shared<SharedImage>(std::make_unique<Frame8>(4, 4, 4)));
  twoVolumes->add(std::make_shared<SharedImage>(std::make_unique<Frame8>(4, 4, 4)));

  struct Case {
    const char* name;
    // The list holds plain pointers. The unique_ptrs above keep ownership and must outlive the
    // table, and the same set may appear twice in one list, as in the "two image sets" case.
    DataList data;
    bool expected;
  };
  const Case cases[] = {
    {"frames", {frames.get()}, true},
    {"frames and tracking", {frames.get(), tracking.get()}, true},
    {"tracking first", {tracking.get(), frames.get()}, true},
    {"two image sets", {frames.get(), frames.get()}, false},
    {"not ultrasound", {ct.get()}, false},
    {"already a sweep", {sweep.get()}, false},
    {"8-bit volume", {byteVolume.get()}, true},
    {"16-bit volume", {shortVolume.get()}, false},
    {"two volumes", {twoVolumes.get()}, false},
    {"nothing", {}, false},
  };
  // The null second argument asks only whether the data would do, without an algorithm being
  // created.
  for (const Case& c : cases)
    EXPECT_EQ(ConvertToSweep::createCompatible(c.data, nullptr), c.expected) << c.name;
}

// Outside an anonymous namespace: the test classes derived from it are not in one either.
class ConvertVolumeToSweepTest : public Velkaron::Testing::GlTestContext {};

TEST_F(ConvertVolumeToSweepTest, VolumeIsCutAlongItsTracking) {
  // A volume of 20 x 20 x 10 voxels of 0.5 x 0.5 x 2.0 mm: frames of the mean spacing
  // s = sqrt(4.5 / 3) mm, as many pixels as the diagonal holds s.
  auto volume = ultrasoundSet({});
  auto voxels = std::make_unique<Frame8>(20, 20, 10);
  voxels->fill(77);
  voxels->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
  volume->add(std::make_shared<SharedImage>(std::move(voxels)));
  auto tracking = std::make_unique<TrackingSequence>("probe");
  // Three poses at z = -2, 0 and 2 mm without any rotation, so the cuts are parallel to the
  // volume's x-y plane, and the number of samples decides the number of frames.
  for (int i = 0; i < 3; ++i)
    tracking->add(translationMatrix(0, 0, -2.0 + 2.0 * i));

  ConvertToSweep conversion(volume.get(), tracking.get());
  conversion.compute();
  ASSERT_EQ(conversion.status(), Algorithm::Success);
  auto sweep = sweepOf(conversion);
  ASSERT_TRUE(sweep);
  const double s = std::sqrt(4.5 / 3.0);
  // The size is worked out as a quotient and not written as 20, because the exact result is a
  // whole number and rounding in the square roots may tip ceil() up by one.
  const int n = static_cast<int>(std::ceil(std::sqrt(10.0 * 10.0 + 10.0 * 10.0 + 20.0 * 20.0) / s));
  ASSERT_EQ(sweep->size(), 3);
  EXPECT_EQ(sweep->descriptor(0).width(), n);
  EXPECT_NEAR(sweep->descriptor(0).spacing().x(), s, 1e-12);
  // The centre of the middle frame lies inside the volume and shows it.
  const auto& middle = static_cast<const Frame8&>(*sweep->mem(1));
  EXPECT_EQ(middle.at(n / 2, n / 2), 77);
  // A frame is about 24.5 mm wide but the volume only 10 mm in x and y, so the corner pixel falls
  // beside the volume and stays 0 instead of repeating the border value 77.
  EXPECT_EQ(middle.at(0, 0), 0);
}
