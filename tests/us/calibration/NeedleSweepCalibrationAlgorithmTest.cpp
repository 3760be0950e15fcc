/*
 * Tests that marks of a needle tip in ultrasound frames, paired with the tracked needle poses,
 * give back the calibration a synthetic sweep was recorded with. A typical test builds a
 * NeedleSweep, whose main stream starts with a wrong calibration, adds marks to the algorithm's
 * points, runs compute() and then checks status, log and calibration. The sweep is the shared
 * state: the algorithm holds no result of its own to compare, so success shows as a changed
 * calibration on the sweep and refusal as one exactly equal to the copy taken before. A
 * Log::Capture has to exist before the call whose messages are counted. NeedleCommand takes the
 * same data through files and the command line instead.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/calibration/NeedleCalibrationTestSupport.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace Velkaron::US {
namespace {

using Testing::makeNeedleSweep;
using Testing::NeedleSweep;
using Testing::rotationDifferenceDegrees;

// Log category the counts below filter on. The command line test runs the algorithm under this
// same name.
constexpr const char* kNeedleCategory = "US.NeedleSweepCalibration";

// Puts an exact mark on the needle tip of each listed frame. The frames index data.tips unchecked,
// so they must be below the frame count given to makeNeedleSweep. Calls add up: marks from an
// earlier call stay.
void markTips(NeedleSweepCalibrationAlgorithm& algorithm, const NeedleSweep& data, const std::vector<int>& frames) {
  for (int f : frames)
    algorithm.points().addImagePoint(data.tips[size_t(f)], f);
}

// Reads the main stream's calibration, the one compute() replaces. It returns a copy, so a value
// taken before a run still holds the old matrix afterwards.
Eigen::Matrix4d needleSweepCalibration(const UltrasoundSweep& sweep) {
  return sweep.tracking(-1)->calibration();
}

TEST(NeedleSweepCalibrationTest, NoisyMarksGiveTheTrueCalibrationAndAResidualNearTheNoise) {
  NeedleSweep data = makeNeedleSweep(16);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  // The fixed seed makes the marks the same on every run, so the bounds below are tested against
  // one known set of noise values.
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.2);
  // Noise goes into x and y only; z stays 0, which keeps the marks in the image plane.
  for (int f = 0; f < 16; ++f)
    algorithm.points().addImagePoint(data.tips[size_t(f)] + Eigen::Vector3d(noise(random), noise(random), 0.0), f);

  // Capturing starts after the marks are placed, so the 16 "Added " messages counted at the end
  // come from compute(), one for each mark.
  Log::Capture log;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  const Eigen::Matrix4d found = needleSweepCalibration(*data.sweep);
  EXPECT_LT((found.topRightCorner<3, 1>() - data.trueCalibration.topRightCorner<3, 1>()).norm(), 0.3) << found;
  EXPECT_LT(rotationDifferenceDegrees(found, data.trueCalibration), 0.3);
  // The mean distance of 2D noise of 0.2 mm per axis is about 0.25 mm.
  EXPECT_GT(algorithm.residualError(), 0.1);
  EXPECT_LT(algorithm.residualError(), 0.4);
  // The calibration for a person: four rows of four numbers, none longer than six significant
  // digits or a "-0".
  ASSERT_EQ(log.count(Log::Info, kNeedleCategory, "Compute calibration:\n"), 1u);
  for (const Log::Entry& entry : log.entries()) {
    // rfind with position 0 can match only at the start of the message, so this is a prefix test.
    if (entry.message.rfind("Compute calibration:\n", 0) != 0)
      continue;
    std::istringstream rows(entry.message.substr(entry.message.find('\n') + 1));
    int numbers = 0;
    for (std::string number; rows >> number; ++numbers) {
      // Cuts off the exponent, so that "1.5e-05" counts as two digits and not four.
      const std::string mantissa = number.substr(0, number.find('e'));
      // Counting starts at the first nonzero digit because leading zeros are not significant:
      // "-0.0125" gives 3. A number without a nonzero digit, such as "0", counts as one digit.
      const size_t first = mantissa.find_first_of("123456789");
      const size_t digits =
        first == std::string::npos ? 1 : std::count_if(mantissa.begin() + long(first), mantissa.end(), ::isdigit);
      EXPECT_LE(digits, 6u) << number;
      EXPECT_NE(number, "-0") << entry.message;
    }
    EXPECT_EQ(numbers, 16) << entry.message;
    // One line break ends the heading and three separate the four rows, so the last row must not
    // end with one.
    EXPECT_EQ(std::count(entry.message.begin(), entry.message.end(), '\n'), 4) << entry.message;
  }
  EXPECT_EQ(log.count(Log::Info, kNeedleCategory, "mean residual"), 1u);
  EXPECT_EQ(log.count(Log::Debug, kNeedleCategory, "Added "), 16u);
}

// The marks are moved three frames on: frame 0, whose tip is at (-18, -15), is marked at frame 3's
// tip (18, -15), 36 mm away. The points are well spread and numerous enough, so only the residual
// bound can turn the fit down.
TEST(NeedleSweepCalibrationTest, AFitFarFromTheMarksIsRefusedWithItsResidual) {
  NeedleSweep data = makeNeedleSweep(8);
  const Eigen::Matrix4d before = needleSweepCalibration(*data.sweep);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  // Each mark on another frame's tip: a rigid fit still exists, turned and shifted to fit them badly.
  for (int f = 0; f < 8; ++f)
    algorithm.points().addImagePoint(data.tips[size_t((f + 3) % 8)], f);
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_EQ(needleSweepCalibration(*data.sweep), before);
  EXPECT_EQ(log.count(Log::Warning, kNeedleCategory, "exceeds the bound of 2.00 mm"), 1u);

  // Same marks, same sweep: only the bound differs, so the second run shows that the bound alone
  // decided the first.
  algorithm.maxResidual = 1000.0;  // the user's own bound
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_NE(needleSweepCalibration(*data.sweep), before);
}

TEST(NeedleSweepCalibrationTest, FourMarksCalibrateExactlyThreeLeaveTheCalibration) {
  NeedleSweep data = makeNeedleSweep(6);
  const Eigen::Matrix4d before = needleSweepCalibration(*data.sweep);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  // Three marks, one short of the minimum. Too few marks give IncompleteInput, while a fit that
  // was tried and refused gives Error.
  markTips(algorithm, data, {0, 2, 5});
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
  EXPECT_EQ(needleSweepCalibration(*data.sweep), before);
  EXPECT_EQ(log.count(Log::Error, kNeedleCategory, "Cannot calibrate with less than 4 points!"), 1u);

  // Adds a fourth mark to the three already there. Tips 0, 2 and 3 lie in the row y = -15; frame 5
  // at (-6, -5) keeps the four off a single line.
  markTips(algorithm, data, {3});
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(needleSweepCalibration(*data.sweep).isApprox(data.trueCalibration, 1e-9)) << needleSweepCalibration(*data.sweep);
  EXPECT_LT(algorithm.residualError(), 1e-9);
}

TEST(NeedleSweepCalibrationTest, MarksOnOneLineOrOneSpotFailAndKeepTheCalibration) {
  NeedleSweep data = makeNeedleSweep(6);
  const Eigen::Matrix4d before = needleSweepCalibration(*data.sweep);
  struct Case {
    const char* what;
    std::vector<Eigen::Vector3d> marks;
  };
  // Both cases have four marks, enough to pass the count check, so the failure has to come from
  // how they lie and is reported as Error, not IncompleteInput.
  const Case cases[] = {
      {"one line", {{-10, 0, 0}, {-2, 0, 0}, {5, 0, 0}, {12, 0, 0}}},
      {"one spot", {{3, 4, 0}, {3, 4, 0}, {3, 4, 0}, {3, 4, 0}}},
  };
  for (const Case& c : cases) {
    // A new algorithm for each case, since marks would otherwise pile up and the second case would
    // also hold the first one's line.
    NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
    // Needle tips that follow the marks, so the failure is the marks' geometry alone.
    for (int f = 0; f < 4; ++f)
      algorithm.points().addImagePoint(c.marks[size_t(f)], f);
    Log::Capture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Error) << c.what;
    EXPECT_EQ(needleSweepCalibration(*data.sweep), before) << c.what;
    EXPECT_EQ(log.count(Log::Error, kNeedleCategory, "one line or on one spot"), 1u) << c.what;
  }
}

TEST(NeedleSweepCalibrationTest, FramesPastTheNeedleStreamAreSkipped) {
  NeedleSweep data = makeNeedleSweep(6);
  data.sweep->tracking(1)->remove(5);  // the needle is tracked on frames 0 to 4 only
  const Eigen::Matrix4d before = needleSweepCalibration(*data.sweep);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  // Four marks are given, but the one on frame 5 has no needle pose and is dropped. The three left
  // are below the minimum, hence IncompleteInput instead of a fit.
  markTips(algorithm, data, {0, 1, 2, 5});
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
  EXPECT_EQ(needleSweepCalibration(*data.sweep), before);
  EXPECT_EQ(log.count(Log::Warning, kNeedleCategory,
                      "Ignoring fiducial for frame 5, since there is no needle matrix available for that frame."),
            1u);
  EXPECT_FALSE(algorithm.hasNeedleMatrixForFrame(5));
  EXPECT_TRUE(algorithm.hasNeedleMatrixForFrame(4));
}

TEST(NeedleSweepCalibrationTest, WithTimestampsEveryFrameHasTheNeedlePoseOfItsTime) {
  NeedleSweep data = makeNeedleSweep(6);
  TrackingSequence& needle = *data.sweep->tracking(1);
  // Frame f at 0.1 f s; the needle stream has a bogus sample before the first frame, so
  // matching by index would be off by one, and lacks the last frame's index.
  TrackingSequence timed("needle");
  // Lookup by index would give frame 0 this far-off pose and frame 1 the pose of frame 0, so a
  // correct result shows that the poses were found by time.
  timed.add(Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(999, 999, 999)), -0.5);
  for (int f = 0; f < 5; ++f)
    timed.add(needle.matrix(f), 0.1 * f);
  // The last frame lies halfway between two samples around its true pose's position.
  timed.add(needle.matrix(5), 0.5);
  // Assigns through the reference, so the stream held by the sweep itself is replaced. It has to
  // come after the copies above, which still read the old samples.
  needle = timed;
  for (int f = 0; f < 6; ++f)
    data.sweep->setTimestamp(0.1 * f, f);
  data.sweep->setUseTimestamps(true);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  markTips(algorithm, data, {0, 1, 2, 3, 4, 5});
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Warning, kNeedleCategory), 0u);
  EXPECT_TRUE(needleSweepCalibration(*data.sweep).isApprox(data.trueCalibration, 1e-9)) << needleSweepCalibration(*data.sweep);
}

TEST(NeedleSweepCalibrationTest, ResidualIsZeroWithoutCountingPoints) {
  NeedleSweep data = makeNeedleSweep(6);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  // No marks yet, so there is nothing to average; the residual is exactly 0, not NaN.
  EXPECT_EQ(algorithm.residualError(), 0.0);
  // Empties the needle stream. The two marks added next then have no needle pose to be compared
  // with and do not count.
  data.sweep->tracking(1)->remove(0, 6);
  markTips(algorithm, data, {1, 2});
  EXPECT_EQ(algorithm.residualError(), 0.0);
  EXPECT_FALSE(algorithm.hasNeedle());
}

TEST(NeedleSweepCalibrationTest, UndoRestoresTheCalibrationOfConstructionAfterSeveralRuns) {
  NeedleSweep data = makeNeedleSweep(8);
  const Eigen::Matrix4d original = needleSweepCalibration(*data.sweep);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  // The first run already replaces the wrong calibration. Undo after the second run must therefore
  // go back past the first result to the matrix found at construction, and a second undo must
  // change nothing more.
  markTips(algorithm, data, {0, 1, 4, 5});
  algorithm.compute();
  markTips(algorithm, data, {2, 3, 6, 7});
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  ASSERT_NE(needleSweepCalibration(*data.sweep), original);
  algorithm.undo();
  EXPECT_EQ(needleSweepCalibration(*data.sweep), original);
  algorithm.undo();
  EXPECT_EQ(needleSweepCalibration(*data.sweep), original);
  EXPECT_EQ(algorithm.points().size(), 8u) << "undo keeps the marks";
}

TEST(NeedleSweepCalibrationTest, NeedleInTheFocusFrameIsGivenInImageCoordinates) {
  NeedleSweep data = makeNeedleSweep(6);
  // Going from world back to image undoes probe pose and calibration, so the needle lands on the
  // marked tip, (18, -15, 0) for frame 3, only if the sweep holds the true calibration.
  data.sweep->tracking(-1)->setCalibration(data.trueCalibration);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  Selection selection = data.sweep->selection();
  // The frame in focus selects which needle pose hasNeedle() returns. The selection is a copy, so
  // it has to be set back on the sweep to take effect.
  selection.setFocus(3);
  data.sweep->setSelection(selection);
  const auto needle = algorithm.hasNeedle();
  ASSERT_TRUE(needle);
  EXPECT_TRUE((needle->topRightCorner<3, 1>().isApprox(data.tips[3], 1e-9))) << needle->topRightCorner<3, 1>();
}

TEST(NeedleSweepCalibrationTest, OlderPointsBlockIsReadInNameOrderAndBadEntriesAreSkipped) {
  NeedleSweep data = makeNeedleSweep(12);
  NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
  algorithm.points().addImagePoint(Eigen::Vector3d(1, 1, 0), 0);  // replaced by the block
  Properties p;
  Properties* points = p.addSubProperties("Points");
  points->setParam("Frame2", Eigen::Vector3d(1, 2, 0));
  points->setParam("Frame10", Eigen::Vector3d(3, 4, 0));
  points->setParam("Frame", Eigen::Vector3d(5, 6, 0));
  points->setParam("Marker7", Eigen::Vector3d(5, 6, 0));
  points->setParamText("Frame4", "not a vector");
  points->setParam("Frame40", Eigen::Vector3d(5, 6, 0));  // the sweep has 12 frames
  Log::Capture log;
  algorithm.configure(&p);
  ASSERT_EQ(algorithm.points().size(), 2u);
  // Names are compared as text, so "Frame10" comes before "Frame2" and frame 10 becomes the first
  // point.
  EXPECT_EQ(algorithm.points().imagePoint(0).frame, 10);
  EXPECT_EQ(algorithm.points().imagePoint(0).position, Eigen::Vector3d(3, 4, 0));
  EXPECT_EQ(algorithm.points().imagePoint(1).frame, 2);
  std::vector<std::string> warnings;
  for (const Log::Entry& entry : log.entries())
    if (entry.level == Log::Warning && entry.category == kNeedleCategory)
      warnings.push_back(entry.message);
  // The whole list is compared, so an extra, missing or reordered warning fails. The refused
  // entries lack a number, hold no vector, lie past the last frame or have another prefix, and
  // they too come in name order.
  const std::vector<std::string> expected = {"Could not add point Frame", "Could not add point Frame4",
                                             "Could not add point Frame40", "Could not add point Marker7"};
  EXPECT_EQ(warnings, expected);
}

TEST(NeedleSweepCalibrationTest, ConfigurationRoundTripKeepsTheMarks) {
  NeedleSweep data = makeNeedleSweep(6);
  NeedleSweepCalibrationAlgorithm first(*data.sweep);
  // The frames are deliberately unsorted: the loop below compares by position, so the order of the
  // marks has to survive as well.
  markTips(first, data, {4, 1, 3});
  Properties p;
  first.configuration(&p);
  ASSERT_TRUE(p.subProperties("PointsOnImage"));

  NeedleSweepCalibrationAlgorithm second(*data.sweep);
  second.configure(&p);
  ASSERT_EQ(second.points().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(second.points().imagePoint(i).frame, first.points().imagePoint(i).frame);
    EXPECT_EQ(second.points().imagePoint(i).position, first.points().imagePoint(i).position);
  }
  second.configure(nullptr);
  EXPECT_EQ(second.points().size(), 3u);
  Properties empty;
  second.configure(&empty);
  EXPECT_EQ(second.points().size(), 3u) << "without a points block nothing changes";
}

TEST(NeedleSweepCalibrationTest, NeedsASweepWithANeedleStream) {
  auto lone = Testing::makeCalibrationSweep({});
  EXPECT_EQ(Velkaron::Test::runtimeErrorMessage([&] { NeedleSweepCalibrationAlgorithm algorithm(*lone); }),
            "TrackingSequence is nullptr");
  DataList loneList;
  loneList.add(lone.get());
  // With a null result pointer the call only answers whether the data fits and creates nothing.
  EXPECT_FALSE(NeedleSweepCalibrationAlgorithm::createCompatible(loneList, nullptr));

  NeedleSweep data = makeNeedleSweep(4);
  DataList list;
  list.add(data.sweep.get());
  Algorithm* created = nullptr;
  ASSERT_TRUE(NeedleSweepCalibrationAlgorithm::createCompatible(list, &created));
  // The created algorithm belongs to the caller; holding it here frees it even if a later check
  // fails.
  std::unique_ptr<Algorithm> owned(created);
  EXPECT_NE(dynamic_cast<NeedleSweepCalibrationAlgorithm*>(created), nullptr);
  // The list now has two entries. It is refused although each entry would do alone.
  list.add(data.sweep.get());
  EXPECT_FALSE(NeedleSweepCalibrationAlgorithm::createCompatible(list, nullptr));
}

/// A folder with the needle sweep saved as sweep.vkf and its marks on frames 0, 2, 3 and 5 as
/// a "PointsOnImage" block in needle.xml, laid out as velkaron-demo-sweep writes it (typed
/// values); the mark of frame `spoilt` (if any) at "nan 2 0".
class NeedleCommand {
public:
  // The default of -1 equals none of the marked frames, so all four marks are written as good
  // values.
  explicit NeedleCommand(int spoilt = -1) {
    // Clears what an earlier process with the same id may have left, so an old calibrated.vkf
    // cannot pass for a new result.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    DataList items;
    items.add(data.sweep.get());
    VelkaronFile(path("sweep.vkf")).save(items);
    std::string block = "<block name=\"\">\n <block name=\"PointsOnImage\">\n";
    for (int f : {0, 2, 3, 5}) {
      const std::string image =
        f == spoilt ? std::string("nan 2 0") : PropertyValue<Eigen::Vector3d>::toText(data.tips[size_t(f)]);
      block += "  <block name=\"Point\"><param name=\"image\" type=\"vec3\" value=\"" + image +
               "\"/><param name=\"frame\" type=\"int\" value=\"" + std::to_string(f) + "\"/></block>\n";
    }
    block += " </block>\n</block>\n";
    Velkaron::Test::writeTextFile(path("needle.xml"), block);
  }
  ~NeedleCommand() { std::filesystem::remove_all(root); }

  std::string path(const std::string& name) const { return (root / name).string(); }
  Velkaron::Test::ProcessOutcome calibrate() const {
    return Velkaron::Test::runVelkaron(root, "run US.NeedleSweepCalibration '" + path("sweep.vkf") + "' --config '" +
                                               path("needle.xml") + "' --in-place -o '" + path("calibrated.vkf") + "'");
  }

  USAlgorithmFactory factory;  // reads and writes sweeps in the native data file
  // The process id keeps test processes running at the same time in separate folders. Two
  // NeedleCommand objects alive in one process would share the folder, and the second would wipe
  // the first one's files.
  const std::filesystem::path root =
    std::filesystem::temp_directory_path() / ("needle-command-" + std::to_string(::getpid()));
  NeedleSweep data = makeNeedleSweep(6);
};

TEST(NeedleSweepCalibrationTest, CommandLineCalibratesFromAPointsBlock) {
  const NeedleCommand command;
  const auto run = command.calibrate();
  ASSERT_EQ(run.exitCode, 0) << run.err;
  OwningDataList loaded = VelkaronFile(command.path("calibrated.vkf")).load();
  ASSERT_EQ(loaded.size(), 1u);
  auto* sweep = dynamic_cast<UltrasoundSweep*>(loaded[0]);
  ASSERT_TRUE(sweep);
  // The saved sweep still had the wrong calibration, so a match here can only come from the
  // command's own fit.
  EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(command.data.trueCalibration, 1e-6))
    << sweep->tracking(-1)->calibration();
}

// A mark that is not a number is refused with the file, the mark and the key named, before it
// is taken for a mark on one line with the others.
TEST(NeedleSweepCalibrationTest, CommandLineRefusesAMarkThatIsNotANumber) {
  // Frame 2 is the second of the four marks written, which is "block 2" when counting from 1.
  const NeedleCommand command(2);
  const auto run = command.calibrate();
  EXPECT_EQ(run.exitCode, 1) << run.err;
  for (const char* named : {"needle.xml", "\"Point\" block 2", "image", "nan 2 0"})
    EXPECT_THAT(run.err, ::testing::HasSubstr(named));
  // A refused run must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(command.path("calibrated.vkf")));
}

}  // namespace
}  // namespace Velkaron::US
