/*
 * Runs the 2D geometry detection on sweeps whose answer is known: synthetic convex video, small
 * frames that carry their own index, and two recordings. A run copies the chosen frames into a
 * buffer, flipping them if the set is marked bottom-up, and leaves its result in
 * `detectedGeometry`. On request it also writes the geometry and a fan mask to the sweep. The
 * tests follow that path from the accepted inputs and the choice of frames to the applied result,
 * and check that failed runs leave the sweep as it was. Changes of the sweep's selection can start
 * a run too.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/scanconversion/SyntheticVideo.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/io/UltrasoundDataPlus.h"
#include "us/scanconversion/GeometryDetection.h"
#include "us/scanconversion/GeometryDetectionAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace GeometryDetectionAlgorithmTestFile {

namespace fs = std::filesystem;

// The algorithm with its frame buffer in view.
class InspectedDetection : public GeometryDetectionAlgorithm {
public:
  using GeometryDetectionAlgorithm::GeometryDetectionAlgorithm;
  // The buffer stays filled after compute() returns, which is what lets the tests compare it with
  // the sweep's frames.
  size_t bufferedFrames() const { return frames.size(); }
  // The reference points into the algorithm's own buffer; `i` has to be below bufferedFrames(), as
  // nothing checks it here.
  const TypedImage<unsigned char>& buffered(size_t i) const { return *frames[i]; }
};

// A sweep of `frames` frames of synthetic video (a convex fan, 0.15 mm pixels), all selected,
// with "topDown" set to `topDownProperty` (none: without the property).
std::unique_ptr<UltrasoundSweep> videoSweep(int frames, std::optional<bool> topDownProperty) {
  const ImageDescriptor desc = Testing::videoDescriptor(0.15, 0.15);
  auto video = Testing::syntheticVideo(*Testing::convexVideoFan(desc), frames);
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (auto& frame : video)
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
  sweep->setSelection(Selection::fromAll(frames));
  // An absent property is a case of its own, different from false: the flip test needs all three
  // states.
  if (topDownProperty)
    sweep->properties().setParam("topDown", *topDownProperty);
  return sweep;
}

// Small frames whose pixel (0, 0) holds the frame's index, to see which frames were taken.
std::unique_ptr<UltrasoundSweep> markedSweep(int frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < frames; ++i) {
    auto image = std::make_unique<TypedImage<unsigned char>>(24, 16);
    // A byte tells 256 frames apart; the largest sweep made here has 100.
    image->at(0, 0) = static_cast<unsigned char>(i);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
  }
  // Marked top-down so that the frames are not flipped: a flip would move the mark from row 0 to
  // row 15 and the buffer would show another pixel at (0, 0).
  sweep->properties().setParam("topDown", true);
  return sweep;
}

// The marks come in buffer order, so comparing them with a list checks the order of the frames as
// well as the choice.
std::vector<int> bufferedMarks(const InspectedDetection& a) {
  std::vector<int> marks;
  for (size_t i = 0; i < a.bufferedFrames(); ++i)
    marks.push_back(a.buffered(i).at(0, 0));
  return marks;
}

// Each refused list differs from an accepted one in a single respect: float pixels, CT modality,
// no image, or a second set beside the first.
TEST(GeometryDetectionAlgorithmTest, AcceptsOneUltrasoundImageSetOfBytes) {
  auto sweep = markedSweep(2);
  SharedImageSet plain;
  plain.setModality(Data::Modality::Ultrasound);
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 8)));
  SharedImageSet floats;
  floats.setModality(Data::Modality::Ultrasound);
  floats.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(8, 8)));
  SharedImageSet ct;
  ct.setModality(Data::Modality::CT);
  ct.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 8)));
  SharedImageSet empty;
  empty.setModality(Data::Modality::Ultrasound);
  auto accepts = [](std::vector<Data*> items) {
    DataList list;
    for (Data* d : items)
      list.add(d);
    // With a null second argument the call only answers whether the data fits; no algorithm is
    // handed back.
    return GeometryDetectionAlgorithm::createCompatible(list, nullptr);
  };
  EXPECT_TRUE(accepts({sweep.get()}));
  EXPECT_TRUE(accepts({&plain}));
  EXPECT_FALSE(accepts({&floats}));
  EXPECT_FALSE(accepts({&ct}));
  EXPECT_FALSE(accepts({&empty}));
  EXPECT_FALSE(accepts({sweep.get(), &plain}));
  Algorithm* created = nullptr;
  DataList one;
  one.add(sweep.get());
  ASSERT_TRUE(GeometryDetectionAlgorithm::createCompatible(one, &created));
  // The created algorithm belongs to the caller, so it gets an owner before the next check.
  const std::unique_ptr<Algorithm> owned(created);
  EXPECT_EQ(static_cast<GeometryDetectionAlgorithm*>(created)->imageSet(), sweep.get());
}

// The detector's settings sit beside the algorithm's in one block without a sub-block, so a single
// configure() call reaches both. The list of names is compared in order, which means a new or
// moved parameter has to be entered here too.
TEST(GeometryDetectionAlgorithmTest, OneFlatPropertyBlockForAlgorithmAndDetector) {
  auto sweep = markedSweep(2);
  GeometryDetectionAlgorithm algorithm(sweep.get());
  Properties p;
  algorithm.configuration(&p);
  EXPECT_EQ(p.paramNames(),
            (std::vector<std::string>{"numFramesLimit", "mask", "useSelection", "applyGeometry", "enableGrayscaleFilter",
                                      "enableDebugImage", "geometryType", "closeRadius", "intensityThreshold"}));
  Properties change;
  change.setParam("numFramesLimit", 3);
  change.setParam("closeRadius", 5);
  change.setParam("geometryType", 2);
  algorithm.configure(&change);
  EXPECT_EQ(algorithm.numFramesLimit.value(), 3);
  EXPECT_EQ(algorithm.detector().closeRadius.value(), 5);
  EXPECT_EQ(algorithm.detector().geometryType.value(), GeometryDetection::Convex);
  // closeRadius was set to 5 above; its return to 2 shows that the defaults reach the detector as
  // well.
  algorithm.configureDefaults();
  EXPECT_EQ(algorithm.detector().closeRadius.value(), 2);
  algorithm.configure(nullptr);  // nothing happens
}

// Which frames a detection takes from a sweep of `frames` frames.
struct FrameChoiceCase {
  // Also serves as the test's name suffix, so it has to be unique and free of spaces.
  std::string name;
  int frames;
  int limit;
  bool useSelection;
  int focus;
  std::vector<int> expected;
};

void PrintTo(const FrameChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameChoice : public testing::TestWithParam<FrameChoiceCase> {};

// Only the buffer is checked, not the status: the marked frames hold no fan, and the choice of
// frames can be read whatever the detection makes of them.
TEST_P(FrameChoice, TakesTheExpectedFrames) {
  const FrameChoiceCase& c = GetParam();
  auto sweep = markedSweep(c.frames);
  // All frames are selected and only the focus varies. With useSelection off the frames run from
  // the focus on: focus 5 and limit 4 give frames 5 to 8, while focus 19 of 20 frames leaves frame
  // 19 alone, whatever the limit.
  sweep->setSelection(Selection(Selection::fromAll(c.frames).selectedIndices(), c.focus));
  InspectedDetection algorithm(sweep.get());
  algorithm.numFramesLimit = c.limit;
  algorithm.useSelection = c.useSelection;
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(bufferedMarks(algorithm), c.expected);
  // A single frame has to take the path made for one frame, so the complaint about needing two
  // must not appear.
  if (c.expected.size() == 1) {
    EXPECT_EQ(log.count(-1, "GeometryDetection", "Need at least 2 frames"), 0u) << "the one-frame detection ran";
  }
}

// `last` is included if the steps land on it: range(0, 91, 13) gives 0, 13, 26 and so on up to 91,
// eight values.
std::vector<int> range(int first, int last, int step) {
  std::vector<int> r;
  for (int i = first; i <= last; i += step)
    r.push_back(i);
  return r;
}

// 100 selected frames and a limit of 8: the skip grows to 12, ceil(100 / 13) = 8 frames.
INSTANTIATE_TEST_SUITE_P(
  Table, FrameChoice,
  testing::Values(FrameChoiceCase{"HundredSelectedLimitEight", 100, 8, true, 0, range(0, 91, 13)},
                  FrameChoiceCase{"LimitOneDoesNotThin", 30, 1, true, 0, range(0, 29, 1)},
                  FrameChoiceCase{"SelectionWithinLimit", 6, 8, true, 0, range(0, 5, 1)},
                  FrameChoiceCase{"FromTheFocusOn", 20, 4, false, 5, range(5, 8, 1)},
                  FrameChoiceCase{"FocusOnTheLastFrameTakesOne", 20, 8, false, 19, {19}},
                  FrameChoiceCase{"OneImageSet", 1, 8, true, 0, {0}}),
  [](const testing::TestParamInfo<FrameChoiceCase>& info) { return info.param.name; });

// Only a set marked bottom-up is flipped; a set that does not say (a recording that keeps no
// such mark) is detected as its frames show it.
TEST(GeometryDetectionAlgorithmTest, FramesOfASetMarkedBottomUpAreFlippedAndTheResultMirroredBack) {
  struct Case {
    const char* name;
    std::optional<bool> topDown;
    bool flipped;
  };
  // Holds clones, because each algorithm and its detected geometry end with their turn of the
  // loop.
  std::vector<std::unique_ptr<FrameGeometry>> results;
  for (const Case& c : {Case{"marked top-down", true, false}, Case{"not marked", std::nullopt, false},
                        Case{"marked bottom-up", false, true}}) {
    SCOPED_TRACE(c.name);
    auto sweep = videoSweep(4, c.topDown);
    InspectedDetection algorithm(sweep.get());
    Log::Capture log;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    // The message is expected once per run, not once for each of the four frames.
    EXPECT_EQ(log.count(-1, "", "Temporarily flipping image"), c.flipped ? 1u : 0u);
    const MemImage& first = *sweep->mem(0);
    const auto& buffered = algorithm.buffered(0);
    const int h = first.height();
    // Row 5 of a flipped buffer frame is row h - 6 of the sweep's frame; without a flip the rows
    // agree.
    EXPECT_EQ(buffered.at(40, 5), first.valueAsDouble(40, c.flipped ? h - 1 - 5 : 5));
    results.push_back(algorithm.detectedGeometry->clone());
  }
  // Either way the geometry describes the frames as the set holds them: the top-down fan.
  ASSERT_TRUE(results[0]->isConvex());
  EXPECT_TRUE(results[0]->isTopDown());
  // The unmarked set is detected from the same pixels as the top-down one, so the results agree to
  // 1e-9. The bottom-up set was detected on mirrored rows and its result mirrored back, so it is
  // held to a tolerance of 1 only.
  EXPECT_TRUE(results[1]->isSimilar(results[0].get(), false, 1e-9));
  EXPECT_TRUE(results[2]->isSimilar(results[0].get(), false, 1.0));
}

TEST(GeometryDetectionAlgorithmTest, BoundingBoxRowsMirroredForSetsNotTopDown) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < 2; ++i)
    sweep->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(60, 100)));
  sweep->setSelection(Selection::fromAll(2));
  sweep->properties().setParam("topDown", false);
  GeometryDetectionAlgorithm algorithm(sweep.get());
  algorithm.compute();  // fails (nothing changes) but learns the frames' height
  // A content box of rows 10 to 49 of a 100-row frame that is not top-down: rows 50 to 89.
  algorithm.detector().setBoundingBox({5, 10}, {45, 50});
  // The box's upper corner is exclusive, so the mirrored origin is 100 - 50 = 50, and the size is
  // 45 - 5 by 50 - 10, that is 40 x 40. The column does not change.
  Eigen::Vector2i origin, size;
  algorithm.geometryBoundingBox(origin, size);
  EXPECT_EQ(origin, Eigen::Vector2i(5, 50));
  EXPECT_EQ(size, Eigen::Vector2i(40, 40));
  // The mark is read at each call: the origin returns to row 10 without another compute().
  sweep->properties().setParam("topDown", true);
  algorithm.geometryBoundingBox(origin, size);
  EXPECT_EQ(origin, Eigen::Vector2i(5, 10));
}

TEST(GeometryDetectionAlgorithmTest, AppliesTheGeometryAndANewFanMaskToEveryFrame) {
  auto sweep = videoSweep(4, true);
  GeometryDetectionAlgorithm algorithm(sweep.get());
  algorithm.applyGeometry = true;
  algorithm.mask = true;
  int signals = 0;
  algorithm.signalOutputChanged.connect([&] { ++signals; });
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  // Applying a geometry and a mask still gives one signal for the run.
  EXPECT_EQ(signals, 1);
  ASSERT_TRUE(sweep->frameGeometry().isConvex());
  EXPECT_TRUE(sweep->frameGeometry().isSimilar(algorithm.detectedGeometry.get(), false, 1e-9));
  EXPECT_TRUE(sweep->frameGeometry().imgDesc() == sweep->descriptor(0)) << "the sweep has no focus frame";
  // Holding the first mask keeps its address in use, so the comparison after the second run cannot
  // be fooled by a new mask allocated in the same place.
  const std::shared_ptr<FanMask> mask = algorithm.appliedFanMask();
  ASSERT_NE(mask, nullptr);
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->mask(i), mask.get());

  // maskImage clears what lies outside that mask, every channel.
  TypedImage<unsigned char> image(sweep->get(0)->width(), sweep->get(0)->height(), 1, 2);
  image.fill(77);
  algorithm.maskImage(&image);
  EXPECT_EQ(image.at(1, 1, 0, 1), 0);
  const Eigen::Vector2d centre = sweep->frameGeometry().frameCenter();
  EXPECT_EQ(image.at(static_cast<int>(centre.x()), static_cast<int>(centre.y()), 0, 1), 77);

  // A second run gives a new mask that follows the new geometry.
  algorithm.compute();
  EXPECT_NE(algorithm.appliedFanMask(), mask);
  EXPECT_EQ(sweep->mask(0), algorithm.appliedFanMask().get());
}

TEST(GeometryDetectionAlgorithmTest, ADetectionThatFindsNothingFailsAndChangesNothing) {
  auto sweep = videoSweep(3, true);
  // Every frame the same: nothing changes, nothing is found.
  for (int i = 1; i < sweep->size(); ++i)
    sweep->replace(i, std::make_shared<SharedImage>(sweep->mem(0)->clone()));
  // A clone, since the sweep hands out its geometry by reference and a reference would follow any
  // change.
  const std::unique_ptr<FrameGeometry> before = sweep->frameGeometry().clone();
  GeometryDetectionAlgorithm algorithm(sweep.get());
  algorithm.applyGeometry = true;
  algorithm.mask = true;
  Log::Capture log;
  // The failure is reported through the status and the log; no exception may reach the caller.
  EXPECT_NO_THROW(algorithm.compute());
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_EQ(algorithm.detectedGeometry, nullptr);
  EXPECT_TRUE(sweep->frameGeometry() == *before);
  EXPECT_EQ(sweep->mask(0), nullptr);
  EXPECT_EQ(algorithm.appliedFanMask(), nullptr);
  EXPECT_EQ(log.count(Log::Error, "GeometryDetection", "Could not detect a single US pixel"), 1u);

  // Without a fan mask, maskImage leaves the image as it is.
  TypedImage<unsigned char> image(4, 4);
  image.fill(9);
  algorithm.maskImage(&image);
  EXPECT_EQ(image.at(0, 0), 9);
}

// The sweep does have frames; it is the empty selection that stops the run, with a status
// different from that of a detection that found nothing.
TEST(GeometryDetectionAlgorithmTest, NoSelectedFrameIsIncompleteInput) {
  auto sweep = videoSweep(3, true);
  sweep->setSelection(Selection({}, 0));
  GeometryDetectionAlgorithm algorithm(sweep.get());
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
  EXPECT_EQ(log.count(Log::Error, "BaseGeometryDetectionAlgorithm", "At least one frame needs to be selected."), 1u);
}

// The algorithm listens to the sweep and runs inside setFocus(), so the counter can be read right
// after it. With a limit of 4 the focus has to reach frame 3, the first with four frames up to and
// including it.
TEST(GeometryDetectionAlgorithmTest, SelectionChangesRunTheDetectionOnceEnoughFramesExist) {
  auto sweep = videoSweep(6, true);
  GeometryDetectionAlgorithm algorithm(sweep.get());
  algorithm.numFramesLimit = 4;
  int runs = 0;
  algorithm.signalOutputChanged.connect([&] { ++runs; });
  sweep->setFocus(1);  // below numFramesLimit - 1
  EXPECT_EQ(runs, 0);
  sweep->setFocus(3);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(algorithm.detectedGeometry, nullptr);
  // Frame 4 would be far enough for a run, so the unchanged count is due to useSelection being
  // off.
  algorithm.useSelection = false;
  sweep->setFocus(4);
  EXPECT_EQ(runs, 1);
  // The algorithm outlives its sweep here. It must drop its pointer when the set is deleted, or
  // the next compute() would read freed memory.
  sweep.reset();  // the algorithm forgets the deleted set
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
}

TEST(GeometryDetectionAlgorithmTest, DebugImageSetOnlyWhileAskedFor) {
  auto sweep = videoSweep(3, true);
  GeometryDetectionAlgorithm algorithm(sweep.get());
  algorithm.compute();
  // A run with the flag off makes no debug image; the flag takes effect with the next compute().
  EXPECT_EQ(algorithm.debugImage(), nullptr);
  algorithm.detector().enableDebugImage = true;
  algorithm.compute();
  SharedImageSet* debug = algorithm.debugImage();
  ASSERT_NE(debug, nullptr);
  ASSERT_EQ(debug->size(), 1);
  EXPECT_EQ(debug->get(0)->width(), sweep->get(0)->width());
  EXPECT_EQ(debug->get(0)->descriptor().channels(), 3);
}

// The one-frame linear-array recording of the shared samples, marked top-down.
TEST(GeometryDetectionAlgorithmTest, RecordedLinearArrayFrame) {
  const fs::path file = Velkaron::Test::recordedFile("UltrasonixLinearScanConvertedData.igs.mha");
  // An empty path means that the recordings are not installed; the test is then skipped, not
  // failed.
  if (file.empty())
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
  UltrasoundDataPlus sweep(file.string());
  sweep.load(0, true, 0, false, true, nullptr);
  ASSERT_EQ(sweep.size(), 1);
  sweep.properties().setParam("topDown", true);
  GeometryDetectionAlgorithm algorithm(&sweep);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  ASSERT_TRUE(algorithm.detectedGeometry->isLinear());
  const Geometry::AlignedBox box = algorithm.detectedGeometry->bounds();
  EXPECT_NEAR(box.min().x(), 25.0, 2.0);
  EXPECT_NEAR(box.max().x(), 214.0, 2.0);
  EXPECT_NEAR(box.min().y(), 15.0, 2.0);
  EXPECT_NEAR(box.max().y(), 284.0, 2.0);
}

// The one-frame curved-array recording of the shared samples: a 600 x 400 frame, no
// "topDown" mark, a fan whose sides leave the image on both sides. Measured on the image, its
// sides run 2.75 columns per row (70.0 degrees from the vertical), meeting 13 rows above the
// image at column 300; the top arc is 66 and the bottom 399 rows from there.
TEST(GeometryDetectionAlgorithmTest, RecordedCurvedArrayFrameIsConvex) {
  const fs::path file = Velkaron::Test::recordedFile("BkCurvilinearScanConvertedData.igs.mha");
  if (file.empty())
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
  // The detector first has to decide on a convex fan by itself and is then told to look for one;
  // both have to give the same fan. The file is loaded anew each time, so the second run cannot
  // profit from the first.
  for (const GeometryDetection::GeometryType type : {GeometryDetection::Detect, GeometryDetection::Convex}) {
    SCOPED_TRACE(static_cast<int>(type));
    UltrasoundDataPlus sweep(file.string());
    sweep.load(0, true, 0, false, true, nullptr);
    ASSERT_EQ(sweep.size(), 1);
    GeometryDetectionAlgorithm algorithm(&sweep);
    algorithm.detector().geometryType = type;
    Log::Capture log;
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    const FrameGeometryConvex* convex = algorithm.detectedGeometry->asConvex();
    ASSERT_NE(convex, nullptr) << "a curved array is no linear fan";
    EXPECT_TRUE(convex->isTopDown());
    // The angle runs from the vertical to one side: the arctangent of 2.75 is 70.0 degrees, so the
    // whole fan spans 140.
    EXPECT_NEAR(convex->openingAngle(), 70.0, 3.0);
    EXPECT_NEAR(convex->apex().x(), 300.0, 3.0);
    EXPECT_NEAR(convex->apex().y(), -13.0, 6.0);
    // Measured from the apex 13 rows above the image, this puts the lowest point of the fan at row
    // 386 of 400.
    EXPECT_NEAR(convex->longRadius(), 399.0, 6.0);
    // Nothing was applied ("applyGeometry" is 0 by default): the run says what it found.
    EXPECT_EQ(log.count(Log::Info, "GeometryDetectionAlgorithm", "Detected a convex fan: opening angle +-"), 1u);
    // Passes if the sweep has no geometry metadata, has it without a geometry, or has one that is
    // not convex. The order matters: each part is read only once the one before it holds.
    EXPECT_FALSE(hasFrameGeometryMetadata(sweep) && getFrameGeometryMetadata(sweep).frameGeometry() &&
                 getFrameGeometryMetadata(sweep).frameGeometry()->isConvex());
  }
}

}  // namespace GeometryDetectionAlgorithmTestFile
}  // namespace Velkaron::US
