/*
 * Checks how a sweep is matched to a stored calibration and how that matrix reaches the sweep.
 * Matrices are stored for the probe tip under a joined key such as "L12-T1"; calibrate() builds
 * the sweep's key, looks it up, converts the match to the image centre with the sweep's frame
 * geometry and sets it on the tracking sequence. The later tests follow the store through
 * configuration, file loading and the change signal. Each test builds its own calibrator and
 * sweeps.
 */
#include "us/calibration/SweepCalibrator.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

namespace Velkaron::US {
namespace {

using Testing::CalibrationSweepSpec;
using Testing::makeCalibrationSweep;
using Testing::skewRigidMatrix;

TEST(SweepCalibrator, ImageCentreToTipAndBack) {
  struct Case {
    const char* name;
    bool topDown;
    double sign;
  };
  for (const Case& c : {Case{"top-down", true, 1.0}, Case{"bottom-up", false, -1.0}}) {
    auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
    g->setOffset(Eigen::Vector2d(0, -20));
    g->setTopDown(c.topDown);
    g->setDepth(40);
    g->setWidth(30);
    Eigen::Matrix4d expectedG = Eigen::Matrix4d::Identity();
    // Top-down leaves the diagonal at 1, 1, 1, 1. Bottom-up gives 1, -1, -1, 1: y and z flip
    // together, a half turn about x, so the matrix stays a proper rotation.
    expectedG.diagonal() << 1, c.sign, c.sign, 1;
    expectedG(1, 3) = -20;
    const Eigen::Matrix4d C = skewRigidMatrix();
    const Eigen::Matrix4d P = SweepCalibrator::convertImageCenterToTipOfProbe(C, *g);
    EXPECT_TRUE((P - C * expectedG).norm() < 1e-12) << c.name;
    // The way back needs the same geometry, since the offset and the orientation are not stored in
    // P.
    const Eigen::Matrix4d back = SweepCalibrator::convertTipOfProbeToImageCenter(P, *g);
    EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(back, C)) << c.name;
    // The tip (local origin) lands on the offset point of the image.
    EXPECT_TRUE((P.col(3) - C * Eigen::Vector4d(0, -20, 0, 1)).norm() < 1e-12) << c.name;
  }
}

TEST(SweepCalibrator, KeyOfASweep) {
  auto named = makeCalibrationSweep({});
  EXPECT_EQ(SweepCalibrator::findProbeName(*named), "L12-T1");
  CalibrationSweepSpec unnamed;
  // Without a probe name the tracker ID is dropped as well, so the joined key is "" and not "-T1".
  unnamed.probe = "";
  auto anonymous = makeCalibrationSweep(unnamed);
  EXPECT_EQ(SweepCalibrator::findProbeTrackerPair(*anonymous)->string(), "");
  EXPECT_EQ(SweepCalibrator::findProbeTrackerPair(*anonymous)->trackerID, "") << "empty key, whatever the tracker";
  // Per-frame metadata comes first.
  named->elementwiseComponents(0).getOrCreate<UltrasoundMetadata>()->probe = "C5";
  // extractProbeName gives the bare probe name, while findProbeName above gives probe and tracker
  // joined by a hyphen.
  EXPECT_EQ(extractProbeName(*named), "C5");
  // Here there is no pair at all, unlike the unnamed probe, whose pair exists but is empty.
  UltrasoundSweep untracked;
  EXPECT_FALSE(SweepCalibrator::findProbeTrackerPair(untracked));
}

TEST(SweepCalibrator, MatchesExactKeyThenTrackerDefault) {
  // The three matrices have to differ, because the one that ends up on the sweep is what shows
  // which entry was chosen.
  const Eigen::Matrix4d exact = skewRigidMatrix(1), wildcard = skewRigidMatrix(2), empty = skewRigidMatrix(3);
  struct Case {
    const char* name;
    CalibrationSweepSpec spec;
    std::vector<std::pair<std::string, Eigen::Matrix4d>> entries;
    bool forceEmptyProbe;
    // Given at the probe tip, like the entries. No value means that calibrate() returns false and
    // the sweep keeps its identity calibration.
    std::optional<Eigen::Matrix4d> applied;
  };
  CalibrationSweepSpec unnamedTracker;
  unnamedTracker.tracker = TrackerID("Probe");  // its id reads like the wildcard's name
  CalibrationSweepSpec noProbe;
  noProbe.probe = "";
  // The sweep's own key is tried first, then "*-" plus the tracker's name, not its ID: "T1" is the
  // default ID and "Probe" the name. An empty probe name is still a key of its own, so the ""
  // entry wins over the wildcard. Forcing empty names turns "L12-T1" into "", which is why the
  // exact entry is passed over in the last two cases.
  const std::vector<Case> cases{
    {"exact", {}, {{"L12-T1", exact}, {"*-Probe", wildcard}}, false, exact},
    {"wildcard", {}, {{"*-Probe", wildcard}}, false, wildcard},
    {"nothing", {}, {{"L13-T1", exact}}, false, std::nullopt},
    {"tracker without name", unnamedTracker, {{"*-Probe", wildcard}}, false, std::nullopt},
    {"no probe name", noProbe, {{"", empty}, {"*-Probe", wildcard}}, false, empty},
    {"forced empty", {}, {{"L12-T1", exact}, {"", empty}}, true, empty},
    {"forced empty, wildcard", {}, {{"L12-T1", exact}, {"*-Probe", wildcard}}, true, wildcard},
  };
  for (const Case& c : cases) {
    auto sweep = makeCalibrationSweep(c.spec);
    SweepCalibrator calibrator;
    calibrator.setForceNoProbeNames(c.forceEmptyProbe);
    for (const auto& [key, matrix] : c.entries)
      calibrator.addTipOfProbeCalibration(matrix, key);
    EXPECT_EQ(calibrator.calibrate(sweep.get()), c.applied.has_value()) << c.name;
    // Entries are tip matrices but the sweep holds an image-centre one, so the expected value is
    // converted with the geometry of this very sweep.
    const Eigen::Matrix4d expected = c.applied ? SweepCalibrator::convertTipOfProbeToImageCenter(*c.applied, sweep->frameGeometry())
                                               : Eigen::Matrix4d::Identity();
    EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(sweep->tracking(-1)->calibration(), expected)) << c.name;
  }
}

TEST(SweepCalibrator, ReportsEachWildcardOnceAndCountsOnlyExactMatches) {
  SweepCalibrator calibrator;
  calibrator.addTipOfProbeCalibration(skewRigidMatrix(), "*-Probe");
  auto first = makeCalibrationSweep({});
  auto second = makeCalibrationSweep({});
  // The capture spans both calls: two sweeps with the same key fall back to the same wildcard, and
  // together they may log the message only once.
  Log::Capture log;
  EXPECT_TRUE(calibrator.calibrate(first.get()));
  EXPECT_TRUE(calibrator.calibrate(second.get()));
  EXPECT_EQ(log.count(Log::Info, "", "Exact match L12-T1 not found in the calibration database. Using the default "
                                     "calibration provided by the tracking stream, named *-Probe"),
            1u);
  // Only the exact key counts here, so the answer is false although calibrate() has just succeeded
  // through the wildcard.
  EXPECT_FALSE(calibrator.hasCalibrationFor(*first));
}

TEST(SweepCalibrator, EqualCalibrationIsNotSetAgain) {
  auto sweep = makeCalibrationSweep({});
  SweepCalibrator calibrator;
  calibrator.addTipOfProbeCalibration(skewRigidMatrix(), "L12-T1");
  ASSERT_TRUE(calibrator.calibrate(sweep.get()));
  int changes = 0;
  // Connected after the first calibrate(), so that its change is not counted. The second call
  // still returns true, because a match was found, but must not write the equal matrix again.
  sweep->tracking(-1)->signalTrackingChanged.connect([&changes] { ++changes; });
  EXPECT_TRUE(calibrator.calibrate(sweep.get()));
  EXPECT_EQ(changes, 0);
}

TEST(SweepCalibrator, ConfigurationEmbedsTheStoreOrNamesTheFile) {
  SweepCalibrator calibrator;
  int signals = 0;
  calibrator.calibrationChanged.connect([&signals](SweepCalibrator*) { ++signals; });
  calibrator.addTipOfProbeCalibration(skewRigidMatrix(), "L12-T1");
  EXPECT_EQ(signals, 1);
  Properties embedded;
  calibrator.configuration(&embedded);
  // As long as no file path is known, the matrices themselves go into the configuration.
  EXPECT_EQ(embedded.subPropertiesAll("Calibration").size(), 1u);
  EXPECT_FALSE(embedded.hasParam("calibrationFile"));

  SweepCalibrator copy;
  copy.configure(&embedded);
  EXPECT_TRUE(copy.calibrationData() == calibrator.calibrationData());

  // A failed load keeps the store but the path, which is then written instead of the store.
  Log::Capture log;
  EXPECT_FALSE(calibrator.loadCalibrationData(Testing::calibrationTempPath("missing.vkc")));
  EXPECT_EQ(log.count(Log::Error, "", "Could not load calibration data file"), 1u);
  EXPECT_EQ(calibrator.knownProbes(), std::vector<std::string>{"L12-T1"});
  Properties withPath;
  calibrator.configuration(&withPath);
  EXPECT_TRUE(withPath.hasParam("calibrationFile"));
  EXPECT_TRUE(withPath.subPropertiesAll("Calibration").empty());

  {
    // The count was 1 before this block and is 2 after it, so the failed load reported no change
    // and the two additions were merged into one.
    SignalDebouncer debounce(calibrator.calibrationChanged);  // several changes, one report
    calibrator.addTipOfProbeCalibration(skewRigidMatrix(4), "A-1");
    calibrator.addTipOfProbeCalibration(skewRigidMatrix(5), "B-1");
  }
  EXPECT_EQ(signals, 2);

  // A successful load replaces the store and reports the change through the calibrator.
  const std::string file = Testing::calibrationTempPath("configured.vkc");
  SweepCalibrationData other;
  other.checkAndAddMatrix(skewRigidMatrix(2), ProbeTrackerPair("C5", "T2"));
  ASSERT_TRUE(SweepCalibrationDataIO::save(file, other));
  // Counting starts afresh, so the load has to bring it to 1 and the removal to 2.
  signals = 0;
  EXPECT_TRUE(calibrator.loadCalibrationData(file));
  EXPECT_EQ(calibrator.knownProbes(), std::vector<std::string>{"C5-T2"});
  EXPECT_EQ(signals, 1);
  calibrator.removeCalibrationData("C5-T2");  // the new store still reaches the signal
  EXPECT_EQ(signals, 2);
}

TEST(SweepCalibrator, AddsASweepsCalibrationAtTheTip) {
  CalibrationSweepSpec spec;
  // This matrix refers to the image centre. Adding by sweep must convert it with the sweep's
  // geometry and file it under the sweep's own key.
  spec.calibration = skewRigidMatrix();
  auto sweep = makeCalibrationSweep(spec);
  SweepCalibrator calibrator;
  calibrator.addTipOfProbeCalibration(sweep.get());
  const auto stored = calibrator.tipOfProbeCalibration("L12-T1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(
    *stored, SweepCalibrator::convertImageCenterToTipOfProbe(spec.calibration, sweep->frameGeometry())));
  EXPECT_DOUBLE_EQ(SweepCalibrator::findDepth(sweep.get()), 40.0);
}

}  // namespace
}  // namespace Velkaron::US
