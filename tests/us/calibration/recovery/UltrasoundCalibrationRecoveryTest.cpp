#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/Optimizer.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/calibration/CalibrationPhantom.h"
#include "us/geometry/FrameGeometry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using CalibrationTest::BlobPhantom;
using CalibrationTest::Fan;
using CalibrationTest::SweepLayout;

const Eigen::Matrix4d kTrueCalibration = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));
/// The true calibration off by 4 mm and 4 degrees in each parameter.
const Eigen::Matrix4d kStartCalibration = Pose::eulerToMat(Eigen::Vector3d(7, -6, 19), Eigen::Vector3d(0, -2, -1));

class UltrasoundCalibrationRecoveryTest : public US::Testing::PluginShadersTest {
protected:
  const BlobPhantom phantom;

  /// Sweeps of 30 frames: the partner's reslice draws a strip per frame pair, and 30 frames
  /// recover the calibrations as closely as 40 (within 0.3 degrees and 0.15 mm).
  static SweepLayout sweepLayout() {
    SweepLayout layout;
    layout.frames = 30;
    return layout;
  }

  std::unique_ptr<UltrasoundSweep> record(SweepLayout layout, const Eigen::Matrix4d& calibration = kTrueCalibration) {
    return CalibrationTest::phantomSweep(phantom, layout, calibration);
  }

  static std::vector<UltrasoundSweep*> pointers(const std::vector<std::unique_ptr<UltrasoundSweep>>& sweeps) {
    std::vector<UltrasoundSweep*> list;
    for (const auto& s : sweeps)
      list.push_back(s.get());
    return list;
  }

  /// Puts every sweep at the start calibration (the same probe-tip calibration on all).
  static void startFromWrongCalibration(const std::vector<UltrasoundSweep*>& sweeps,
                                        const std::vector<Eigen::Matrix4d>& truths) {
    for (size_t i = 0; i < sweeps.size(); ++i)
      sweeps[i]->tracking(-1)->setCalibration(truths[i] * kTrueCalibration.inverse() * kStartCalibration);
  }

  static void expectRecovered(const std::vector<UltrasoundSweep*>& sweeps, const std::vector<Eigen::Matrix4d>& truths,
                              const std::string& what) {
    for (size_t i = 0; i < sweeps.size(); ++i) {
      double translation = 0, rotation = 0;
      CalibrationTest::calibrationError(sweeps[i]->tracking(-1)->calibration(), truths[i], translation, rotation);
      EXPECT_LT(translation, 0.5) << what << ", sweep " << i;
      EXPECT_LT(rotation, 0.5) << what << ", sweep " << i;
    }
  }

  void recoverCrossingSweeps(Fan fan);

  /// Compares at most `maxFrames` frames of each sweep (every second frame of these sweeps by
  /// default).
  static void run(UltrasoundCalibration& calibration, int maxFrames = 20) {
    calibration.setMaxFrames(maxFrames);
    calibration.compute();
    EXPECT_EQ(calibration.status(), 0);
  }
};

// The partners of convex sweeps are resliced with their zero-intensity masks: the fan's
// background must neither be drawn nor darken the reslice along the fan's edge.
TEST_F(UltrasoundCalibrationRecoveryTest, NccWithBobyqaRecoversTheCalibrationOfCrossingConvexSweeps) {
  recoverCrossingSweeps(Fan::Convex);
}

TEST_F(UltrasoundCalibrationRecoveryTest, NccWithBobyqaRecoversTheCalibrationOfCrossingLinearSweeps) {
  recoverCrossingSweeps(Fan::Linear);
}

void UltrasoundCalibrationRecoveryTest::recoverCrossingSweeps(Fan fan) {
  {
    const std::string what = fan == Fan::Convex ? "convex" : "linear";
    SweepLayout first = sweepLayout(), second = sweepLayout();
    first.fan = second.fan = fan;
    second.heading = 90.0;
    second.fanning = -20.0;
    std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
    sweeps.push_back(record(first));
    sweeps.push_back(record(second));
    const std::vector<UltrasoundSweep*> list = pointers(sweeps);
    startFromWrongCalibration(list, {kTrueCalibration, kTrueCalibration});

    UltrasoundCalibration calibration(list);
    EXPECT_EQ(list[0]->mask(0) != nullptr, fan == Fan::Convex) << what << ": only fans get intensity masks";
    const double before = calibration.evaluate(0, nullptr, nullptr);
    run(calibration);
    EXPECT_GT(calibration.evaluate(0, nullptr, nullptr), before) << what;
    expectRecovered(list, {kTrueCalibration, kTrueCalibration}, what);
  }
}

TEST_F(UltrasoundCalibrationRecoveryTest, SweepsAtTwoDepthsShareOneProbeTipCalibration) {
  SweepLayout shallow = sweepLayout(), deep = sweepLayout();
  shallow.fan = deep.fan = Fan::Linear;
  deep.height = 110;
  deep.heading = 90.0;
  // The deep sweep's image centre lies lower; its calibration puts its probe tip where the
  // shallow sweep's is.
  auto reference = record(shallow);
  auto deepProbe = record(deep);
  const Eigen::Matrix4d tip = kTrueCalibration * reference->frameGeometry().convertTo(CoordinateSystem::Image)->transformation();
  const Eigen::Matrix4d deepTruth =
      tip * deepProbe->frameGeometry().convertTo(CoordinateSystem::Image)->transformation().inverse();
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  sweeps.push_back(std::move(reference));
  sweeps.push_back(record(deep, deepTruth));
  const std::vector<UltrasoundSweep*> list = pointers(sweeps);
  startFromWrongCalibration(list, {kTrueCalibration, deepTruth});

  UltrasoundCalibration calibration(list);
  run(calibration);
  expectRecovered(list, {kTrueCalibration, deepTruth}, "two depths");
}

TEST_F(UltrasoundCalibrationRecoveryTest, FourSweepsAreCalibratedInBothPairings) {
  for (int multiMode : {0, 1}) {
    std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
    for (double heading : {0.0, 90.0, 45.0, 135.0}) {
      SweepLayout layout = sweepLayout();
      layout.heading = heading;
      layout.fan = Fan::Linear;
      sweeps.push_back(record(layout));
    }
    const std::vector<UltrasoundSweep*> list = pointers(sweeps);
    const std::vector<Eigen::Matrix4d> truths(4, kTrueCalibration);
    startFromWrongCalibration(list, truths);
    UltrasoundCalibration calibration(list);
    calibration.setMultiMode(multiMode);
    // Every third frame: with four sweeps, ten frames of each recover the calibration as
    // closely as fifteen (within 0.3 degrees).
    run(calibration, 10);
    expectRecovered(list, truths, multiMode == 0 ? "Concatenate" : "Successive Pairs");
  }
}

TEST_F(UltrasoundCalibrationRecoveryTest, AKnownTemporalOffsetIsFound) {
  // The tracker's clock runs 20 ms ahead of the images'; the calibration itself is right.
  constexpr double kOffset = 20.0;
  SweepLayout first, second;
  second.heading = 90.0;
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  for (const SweepLayout& layout : {first, second}) {
    auto sweep = record(layout);
    TrackingSequence* tracking = sweep->tracking(-1);
    for (int k = 0; k < tracking->size(); ++k)
      tracking->setTimestamp(k, 40.0 * k + kOffset);
    sweep->setUseTimestamps(true);
    sweeps.push_back(std::move(sweep));
  }
  const std::vector<UltrasoundSweep*> list = pointers(sweeps);
  UltrasoundCalibration calibration(list);
  std::shared_ptr<Optimizer> optimizer = calibration.createDefaultOptimizer();
  std::vector<bool> selection(9, false);
  selection[6] = true;
  optimizer->setSelection(selection);
  optimizer->setStepSize(50.0);  // 5 ms in the offset's scale of 0.1
  calibration.setOptimizer(optimizer);
  run(calibration);
  EXPECT_NEAR(list[0]->tracking(-1)->temporalOffset(), kOffset, 2.0);
  EXPECT_NEAR(list[1]->tracking(-1)->temporalOffset(), kOffset, 2.0) << "the offset reaches the other sweep";
}

}  // namespace
}  // namespace Velkaron::US
