/*
 * Checks how SweepOptimization maps optimiser values onto the registration, calibration, temporal
 * offset, image size, motion and deformation of a sweep. A reference state is taken at
 * construction or by defineReferenceState(), and the apply calls write reference plus offset, so
 * repeated calls do not add up and zeros lead back to the start. A motion, a deformation or moving
 * data set after construction therefore needs the reference to be defined again. Refused calls
 * return false and log one error each.
 */
#include "us/motion/SweepOptimization.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "sdk/lib/Deformation.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/motion/SweepMotion.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <array>
#include <functional>
#include <string>

namespace Velkaron::US {
namespace {

using Test::matricesNear;

constexpr const char* kOptimizationCategory = "SweepOptimization";

/// A bent sweep of 100 x 80 pixels at 0.5 mm with a linear fan whose top edge (the probe
/// tip) lies near the top of the frame, and a calibration that is not the identity.
std::unique_ptr<UltrasoundSweep> optimizationSweep() {
  Testing::SyntheticSweepSpec spec;
  spec.poses = MotionTest::bentSweepPoses(9);
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  // Column 49.5 is the centre of the 100 columns, and row 9.5 lies 30 rows above the centre row
  // 39.5. At 0.5 mm per pixel the tip is 15 mm from the image centre, which is what lets a size
  // change move it.
  fan->setOffset(Eigen::Vector2d(49.5, 9.5));
  fan->setWidth(60);
  fan->setDepth(60);
  spec.fan = std::move(fan);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  sweep->tracking(0)->setCalibration(Pose::eulerToMat(Eigen::Vector3d(3, -2, 1), Eigen::Vector3d(4, 0, -7)));
  sweep->tracking(0)->setTemporalOffset(12.0);
  return sweep;
}

/// The world position of the fan's top centre in the middle frame.
Eigen::Vector3d probeTipInWorld(const UltrasoundSweep& sweep) {
  // The tip is recomputed from the present geometry and matrix at each call, so it follows changes
  // of image size, calibration and registration. Frame 4 is the middle of the nine poses.
  const Eigen::Matrix4d tip = sweep.frameGeometry(CoordinateSystem::Image)->transformation();
  return (sweep.matrix(4) * tip).topRightCorner<3, 1>();
}

/// A shift by its two parameters along x and y.
class ShiftDeformation : public ParametricDeformation {
public:
  ShiftDeformation() : ParametricDeformation("shift") {}
  std::unique_ptr<Deformation> clone() const override { return std::make_unique<ShiftDeformation>(*this); }
  Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return {m_shift[0], m_shift[1], 0.0}; }
  bool isIdentity() const override { return m_shift[0] == 0.0 && m_shift[1] == 0.0; }
  void setIdentity() override { m_shift = {0.0, 0.0}; }
  int setIncludeArguments(GL::Program&, const SharedImage*, const std::string&) override { return 0; }
  int dimension() const override { return 2; }
  std::string id() const override { return "ShiftDeformation"; }
  // Any other count is ignored, which keeps m_shift at two entries as displacement() and
  // isIdentity() rely on when they index it.
  void setParameters(const std::vector<double>& values) override {
    if (values.size() == 2)
      m_shift = values;
  }
  void parameters(std::vector<double>& out) const override { out = m_shift; }
  int numberOfParameters() const override { return 2; }

private:
  // The start values are not zero, so a test can tell adding to the reference from overwriting it.
  std::vector<double> m_shift{0.5, -0.5};
};

struct SweepState {
  Eigen::Matrix4d registration, calibration;
  double temporalOffset, sizeX, sizeY;
};

// The values are copied, so a state taken earlier stays as it was while the sweep moves on. Index
// -1 reads the stream in use.
SweepState stateOf(const UltrasoundSweep& sweep) {
  return {sweep.registration(), sweep.tracking(-1)->calibration(), sweep.tracking(-1)->temporalOffset(), sweep.sizeX(),
          sweep.sizeY()};
}

void expectSameState(const SweepState& a, const SweepState& b) {
  EXPECT_TRUE(matricesNear(a.registration, b.registration, 1e-9));
  EXPECT_TRUE(matricesNear(a.calibration, b.calibration, 1e-9));
  EXPECT_NEAR(a.temporalOffset, b.temporalOffset, 1e-12);
  EXPECT_NEAR(a.sizeX, b.sizeX, 1e-12);
  EXPECT_NEAR(a.sizeY, b.sizeY, 1e-12);
}

// Values 0 to 5 and 6 to 11 go to the two registration arguments, 12 to 17 to the calibration, 18
// to the temporal offset and 19 to 20 to the image size. The calls expect their values in one
// block, so the order within the array matters.
void applyAll(SweepOptimization& opt, const std::array<double, 21>& v) {
  EXPECT_TRUE(opt.applyRegistrationPars(v.data(), v.data() + 6));
  EXPECT_TRUE(opt.applyCalibrationPars(v.data() + 12));
  EXPECT_TRUE(opt.applyTemporalOffsetPar(v.data() + 18, 0.1));
  EXPECT_TRUE(opt.applyImageSizePars(v.data() + 19, 1.0));
}

TEST(SweepOptimizationTest, ZeroParametersGiveTheReferenceAndRepeatsGiveTheSameState) {
  for (bool atProbeTip : {false, true}) {
    SCOPED_TRACE(atProbeTip);
    auto sweep = optimizationSweep();
    SweepOptimization opt(sweep.get());
    opt.setOptRelativeToProbeTip(atProbeTip);
    const SweepState reference = stateOf(*sweep);
    const std::array<double, 21> moved{1,   -2,  3,    4,   5,   -6, 1.1, 0.9, 1.2, 0.1, -0.1, 0.05,
                                       0.5, 0.2, -0.3, 1.0, 2.0, 3.0, 7.0, 4.0, -3.0};
    applyAll(opt, moved);
    const SweepState once = stateOf(*sweep);
    EXPECT_FALSE(matricesNear(once.registration, reference.registration, 1e-3));
    // The offset value 7 is scaled by 0.1 and added to the 12 set on the stream, which gives 12.7.
    // The image size uses a scale of 1, so its 4 is added as it is.
    EXPECT_NEAR(once.temporalOffset, 12.7, 1e-12);
    EXPECT_NEAR(once.sizeX, reference.sizeX + 4.0, 1e-9);
    // Applying the same values again must change nothing. An optimiser calls this many times, and
    // any build-up would make the result depend on the number of evaluations.
    applyAll(opt, moved);
    expectSameState(once, stateOf(*sweep));
    const std::array<double, 21> zero{};
    // Null for both registration arguments stands for no change and restores the reference, just
    // as zeros do for the other calls.
    opt.applyRegistrationPars(nullptr, nullptr);
    opt.applyCalibrationPars(zero.data());
    opt.applyTemporalOffsetPar(zero.data(), 0.1);
    opt.applyImageSizePars(zero.data(), 1.0);
    expectSameState(reference, stateOf(*sweep));
  }
}

TEST(SweepOptimizationTest, RegistrationMovesTheSweepAfterAndMovingDataBefore) {
  const std::array<double, 6> p{2, 0, -1, 0, 30, 10};
  auto sweep = optimizationSweep();
  const Eigen::Matrix4d center = sweep->matrix(4);
  // The parameters act in the coordinates of the middle frame: the world is taken into that frame,
  // moved, and taken back. A rotation therefore turns about the origin of that frame and not about
  // the world origin.
  const Eigen::Matrix4d change = center * Pose::eulerToMat(std::vector<double>(p.begin(), p.end())) * center.inverse();

  SweepOptimization onSweep(sweep.get());
  const Eigen::Matrix4d reference = onSweep.refRegistration;
  onSweep.applyRegistrationPars(p.data(), nullptr);
  EXPECT_TRUE(matricesNear(sweep->registration(), change * reference));

  auto volume = optimizationSweep();
  volume->setUseTracking(0);
  SweepOptimization onVolume(sweep.get());
  // The sweep goes back to its reference before defineReferenceState() is called for the volume,
  // because the pose of the centre frame enters that reference too.
  onSweep.applyRegistrationPars(nullptr, nullptr);
  SharedImageSet& moving = *volume;
  moving.setMatrixToWorld(Pose::eulerToMat(Eigen::Vector3d(5, 5, 5), Eigen::Vector3d(0, 0, 45)), -1);
  volume->removeTracking(0);
  // With moving data set, refRegistration is the pose of that data and the apply call writes to
  // it. The reference has to be defined afterwards, since the one from construction belongs to the
  // sweep.
  onVolume.movingData = volume.get();
  onVolume.defineReferenceState();
  const Eigen::Matrix4d volumeReference = onVolume.refRegistration;
  onVolume.applyRegistrationPars(p.data(), nullptr);
  // Here the change is on the right of the reference, where the sweep has it on the left.
  EXPECT_TRUE(matricesNear(static_cast<Data&>(*volume).matrix(), volumeReference * onVolume.refCenterFrameMatrix *
                                                                     Pose::eulerToMat(std::vector<double>(p.begin(), p.end())) *
                                                                     onVolume.refCenterFrameMatrix.inverse()));
  // The two orders have to differ for these values, or the checks above could not tell them apart.
  EXPECT_FALSE(matricesNear(volumeReference * change, change * volumeReference, 1e-3));
  EXPECT_TRUE(matricesNear(sweep->registration(), reference));
}

TEST(SweepOptimizationTest, MotionAndDeformationParametersOffsetTheirReference) {
  auto sweep = optimizationSweep();
  SweepMotion motion(*sweep);
  motion.setRigidMotion(true);
  SweepOptimization opt(sweep.get());
  const std::array<double, 6> p{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    std::function<bool()> apply;
    const char* message;
  };
  const std::vector<Case> refusals{
      {"motion before setMotion", [&] { return opt.applyMotionPars(6, p.data()); },
       "Sweep motion or initial motion parameters not available."},
      {"deformation without one", [&] { return opt.applyDeformationPars(2, p.data()); },
       "Parametric deformation or initial deformation parameters not available."},
  };
  // These cases run before a motion or deformation exists, so the calls must return false and
  // report it instead of reaching for parameters.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    Log::Capture log;
    EXPECT_FALSE(c.apply());
    EXPECT_EQ(log.count(Log::Error, kOptimizationCategory, c.message), 1u);
  }

  opt.setMotion(&motion);
  sweep->setDeformation(std::make_shared<ShiftDeformation>(), -1);
  // Picks up the motion's six parameters and the deformation's two, which the count checks and the
  // offsets below are measured against.
  opt.defineReferenceState();
  ASSERT_EQ(opt.refMotionParameters.size(), 6u);
  ASSERT_EQ(opt.refDeformationParameters.size(), 2u);
  const std::vector<Case> counts{
      {"five motion values", [&] { return opt.applyMotionPars(5, p.data()); },
       "Number of parameters doesn't match number of initial motion parameters."},
      {"three deformation values", [&] { return opt.applyDeformationPars(3, p.data()); },
       "Number of parameters doesn't match number of initial deformation parameters."},
  };
  for (const Case& c : counts) {
    SCOPED_TRACE(c.name);
    Log::Capture log;
    EXPECT_FALSE(c.apply());
    EXPECT_EQ(log.count(Log::Error, kOptimizationCategory, c.message), 1u);
  }

  EXPECT_TRUE(opt.applyMotionPars(6, p.data()));
  // The second call must land on the same values as the first, reference plus p and not reference
  // plus twice p.
  EXPECT_TRUE(opt.applyMotionPars(6, p.data()));
  std::vector<double> now;
  motion.parameters(now);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(now[i], opt.refMotionParameters[i] + p[i], 1e-12);
  EXPECT_TRUE(opt.applyDeformationPars(2, p.data()));
  std::vector<double> deformation;
  dynamic_cast<ParametricDeformation&>(*sweep->deformation(-1)).parameters(deformation);
  // The second shift starts at -0.5 and is offset by 2, so it ends at 1.5.
  EXPECT_NEAR(deformation[1], opt.refDeformationParameters[1] + 2.0, 1e-12);
}

TEST(SweepOptimizationTest, ProbeTipStaysInPlaceOverASizeChange) {
  auto sweep = optimizationSweep();
  SweepOptimization opt(sweep.get());
  opt.setOptRelativeToProbeTip(true);
  const Eigen::Vector3d tip = probeTipInWorld(*sweep);
  // One side grows while the other shrinks, so both axes have to be compensated for the tip to
  // stay where it is.
  const std::array<double, 2> grow{6.0, -4.0};
  opt.applyImageSizePars(grow.data(), 1.0);
  EXPECT_NEAR(sweep->sizeX(), opt.refSizeX + 6.0, 1e-9);
  EXPECT_LT((probeTipInWorld(*sweep) - tip).norm(), 1e-9);

  // Without the flag the tip moves with the image centre fixed.
  opt.setOptRelativeToProbeTip(false);
  // Zero offsets return the calibration to its reference, so the second size change does not start
  // from what the first one left behind.
  opt.applyCalibrationPars(std::array<double, 6>{}.data());
  opt.applyImageSizePars(grow.data(), 1.0);
  EXPECT_GT((probeTipInWorld(*sweep) - tip).norm(), 0.5);
}

TEST(SweepOptimizationTest, MissingSweepOrTrackingIsReportedAndChangesNothing) {
  {
    // Opened before the constructor runs, because the constructor already reports that it has no
    // sweep to take a reference from.
    Log::Capture log;
    SweepOptimization opt(nullptr);
    EXPECT_FALSE(opt.referenceDefined);
    // Without a sweep the reference falls back to neutral values, the identity and a size of 0, so
    // the fields can still be read.
    EXPECT_TRUE(opt.refRegistration.isIdentity(0.0));
    EXPECT_EQ(opt.refSizeX, 0.0);
    const double p[6]{};
    EXPECT_FALSE(opt.applyRegistrationPars(p, p));
    EXPECT_FALSE(opt.applyCalibrationPars(p));
    EXPECT_FALSE(opt.applyTemporalOffsetPar(p, 1.0));
    EXPECT_FALSE(opt.applyImageSizePars(p, 1.0));
    EXPECT_FALSE(opt.applyMotionPars(1, p));
    EXPECT_FALSE(opt.applyDeformationPars(1, p));
    // Each of the six apply calls reports the null sweep once and returns false, while the other
    // message comes from the constructor alone.
    EXPECT_EQ(log.count(Log::Error, kOptimizationCategory, "No sweep is defined."), 6u);
    EXPECT_EQ(log.count(Log::Error, kOptimizationCategory, "Ultrasound sweep or tracking sequence not available."), 1u);
  }
  auto sweep = optimizationSweep();
  // A sweep without a tracking stream gives no reference either, and the constructor reports it
  // with the same message as a null sweep.
  sweep->removeTracking(0);
  Log::Capture log;
  // Deleting through the base is safe for derived algorithms.
  std::unique_ptr<SweepOptimization> opt = std::make_unique<SweepOptimization>(sweep.get());
  EXPECT_FALSE(opt->referenceDefined);
  EXPECT_EQ(log.count(Log::Error, kOptimizationCategory, "Ultrasound sweep or tracking sequence not available."), 1u);
}

}  // namespace
}  // namespace Velkaron::US
