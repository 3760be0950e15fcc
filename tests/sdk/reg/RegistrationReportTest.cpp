// A registration's report: how far the frames of the moved data went in millimetres and
// degrees, and a change beyond the plausibility bound called out.
#include "sdk/reg/RegistrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Velkaron {
namespace {

/// A set of `frames` small frames 10 mm apart along z, starting at `first`.
std::unique_ptr<SharedImageSet> framesAlongZ(int frames, const Eigen::Matrix4d& first) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < frames; ++i) {
    set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
    Eigen::Matrix4d pose = first;
    pose(2, 3) += 10.0 * i;
    set->setMatrixToWorld(pose, i);
  }
  return set;
}

/// Moves every frame of `set` by the world change `change`.
void moveFrames(SharedImageSet& set, const Eigen::Matrix4d& change) {
  for (int i = 0; i < set.size(); ++i)
    set.setMatrixToWorld(change * set.matrix(i), i);
}

TEST(RegistrationReport, TellsTheChangeAndTheMeasure) {
  auto volume = framesAlongZ(1, Pose::eulerToMat(Eigen::Vector3d(100, -20, 5), Eigen::Vector3d(0, 0, 10)));
  RegistrationReport report("Test", "Test registration", *volume);
  report.setMoved("the sweep moved");
  report.setMeasure("LC2", 0.25, 0.5);
  report.setEvaluations(42);
  // The centre moves by (3, 4, 0): 5 mm; the rotation grows by 5 degrees about z.
  volume->setMatrixToWorld(Pose::eulerToMat(Eigen::Vector3d(103, -16, 5), Eigen::Vector3d(0, 0, 15)), 0);
  const std::string text = report.text();
  EXPECT_NE(text.find("Test registration result (the sweep moved): moved 5.00 mm (3.00, 4.00, 0.00) and 5.00 "
                      "degrees; LC2 0.25 -> 0.5; 42 evaluations"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("change of pose (world):"), std::string::npos);
}

// A sweep turned about its middle: its end frames swing far, its middle frame not at all. The
// report gives the frames' mean displacement, not the focus frame's (an end of the sweep).
TEST(RegistrationReport, MeasuresTheMeanDisplacementOfTheFrames) {
  auto sweep = framesAlongZ(5, Eigen::Matrix4d::Identity());  // centres at z = 0, 10, ..., 40
  RegistrationReport report("Test", "Test registration", *sweep);
  moveFrames(*sweep, Pose::aboutCentre(Eigen::Vector3d::Zero(), Eigen::Vector3d(10, 0, 0), {0, 0, 20}));
  const RegistrationReport::Movement moved = report.movement();
  // Chords of a 10-degree turn at radii 20, 10, 0, 10, 20 mm.
  const double chord = 2.0 * std::sin(5.0 * M_PI / 180.0);
  EXPECT_NEAR(moved.meanDisplacement, (20 + 10 + 0 + 10 + 20) * chord / 5.0, 1e-9);
  EXPECT_NEAR(moved.largestRotation, 10.0, 1e-9);
  EXPECT_LT(moved.meanDisplacement, 20.0 * chord);  // frame 0 alone would say this
}

TEST(RegistrationReport, AChangeBeyondTheBoundIsAWarningAndAnImplausibleResult) {
  struct Case {
    Eigen::Vector3d shift, angles;
    bool plausible;
  };
  const Case cases[] = {
      {{10, 0, 0}, {0, 0, 15}, true},
      {{25, 0, 0}, {0, 0, 0}, true},
      {{35, 0, 0}, {0, 0, 0}, false},
      {{0, 0, 0}, {0, 25, 0}, false},
      // What a global search that ended 50 mm off its landmarks moved (focus frame 41.7 mm,
      // 29.9 degrees): caught.
      {{30, 25, 10}, {0, 29.9, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shift.transpose() << " / " << c.angles.transpose());
    auto volume = framesAlongZ(1, Eigen::Matrix4d::Identity());
    Log::Capture log;
    const RegistrationReport report("Test", "Test registration", *volume);
    volume->setMatrixToWorld(Pose::eulerToMat(c.shift, c.angles), 0);
    const RegistrationReport::Result result = report.log();
    EXPECT_EQ(result.plausible, c.plausible);
    EXPECT_NE(result.text.find("Test registration result"), std::string::npos);
    EXPECT_EQ(log.count(Log::Info, "Test", "Test registration result"), 1u);
    EXPECT_EQ(log.count(Log::Warning, "Test", "beyond the plausibility bound"), c.plausible ? 0u : 1u);
    // The result holds the very lines logged, for the panels to show.
    EXPECT_EQ(log.count(Log::Info, "Test", result.text), 1u);
    EXPECT_EQ(result.warning.empty(), c.plausible);
    EXPECT_EQ(log.count(Log::Warning, "Test", result.warning), c.plausible ? 0u : 1u);
  }
}

// The ultrasound's own box holds the move to what it can show: no corner may move against the
// volume further along an axis of the box than the box spans that way, whichever side moved. A
// thin sweep (9.5 mm along its path) shifted 5 mm along it and turned 12 degrees about its depth
// swings its lateral ends 10.2 mm along its path, though each part lies well within the fixed
// bound of 30 mm and 20 degrees.
TEST(RegistrationReport, AMoveFurtherThanTheUltrasoundSpansIsImplausible) {
  const Eigen::Matrix4d boxPose = Pose::eulerToMat(Eigen::Vector3d(10, -30, 5), Eigen::Vector3d(0, 0, 30));
  const RegistrationReport::UltrasoundBox box{boxPose, Eigen::Vector3d(50, 46, 9.5),
                                              {"across its frames", "in depth", "along its path"}, "the sweep"};
  // A change in the box's own axes, as a world change.
  const auto inBox = [&boxPose](const Eigen::Vector3d& shift, const Eigen::Vector3d& angles) {
    return Eigen::Matrix4d(boxPose * Pose::eulerToMat(shift, angles) * boxPose.inverse());
  };
  struct Case {
    const char* name;
    Eigen::Matrix4d change;
    bool movesWithData;
    double reachAlongPath;
    bool plausible;
  };
  const double swing = 25.0 * std::sin(12.0 * M_PI / 180.0) + 5.0 + 4.75 * (1.0 - std::cos(12.0 * M_PI / 180.0));
  const Case cases[] = {
      {"8 mm along the path", inBox({0, 0, 8}, {0, 0, 0}), true, 8.0, true},
      {"12 mm along the path", inBox({0, 0, 12}, {0, 0, 0}), true, 12.0, false},
      {"the volume 12 mm the other way", inBox({0, 0, -12}, {0, 0, 0}), false, 12.0, false},
      {"20 mm across the frames", inBox({20, 0, 0}, {0, 0, 0}), true, 0.0, true},
      {"5 mm and 12 degrees about the depth", inBox({0, 0, 5}, {0, 12, 0}), true, swing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = framesAlongZ(1, Eigen::Matrix4d::Identity());
    RegistrationReport report("Test", "Test registration", *data);
    report.setUltrasoundBox(box, c.movesWithData);
    data->setMatrixToWorld(c.change, 0);
    const RegistrationReport::Result result = report.result();
    ASSERT_TRUE(result.movement.reach);
    EXPECT_NEAR(result.movement.reach->moved.z(), c.reachAlongPath, 1e-6);
    EXPECT_EQ(result.plausible, c.plausible) << result.beyondBound;
    EXPECT_EQ(result.beyondBound.find("moved the sweep against the volume by up to") != std::string::npos,
              !c.plausible);
  }
  auto data = framesAlongZ(1, Eigen::Matrix4d::Identity());
  RegistrationReport report("Test", "Test registration", *data);
  report.setUltrasoundBox(box, true);
  data->setMatrixToWorld(inBox({0, 0, 12}, {0, 0, 0}), 0);
  EXPECT_EQ(report.result().beyondBound, "moved the sweep against the volume by up to 12.0 mm along its path, more "
                                         "than the 9.5 mm it spans that way: the sweep cannot show such a move (one "
                                         "that spans more than 12.0 mm can)");
  // A step that swung the sweep out and back is held to the box too.
  report.endStep("the initialization");
  data->setMatrixToWorld(Eigen::Matrix4d::Identity(), 0);
  report.endStep("pass 1");
  EXPECT_FALSE(report.result().plausible);
  EXPECT_EQ(report.result().beyondBound.rfind("in the initialization moved the sweep against the volume", 0), 0u);
}

// A reason that no movement shows makes the result implausible, told in the warning; a start
// kept drops it with the steps. The report counts its evaluations as a person reads them, with
// the time they took beside the whole run's.
TEST(RegistrationReport, AConcernMakesTheResultImplausibleAndTheTimesAreTold) {
  auto data = framesAlongZ(1, Eigen::Matrix4d::Identity());
  RegistrationReport report("Test", "Test registration", *data);
  report.setEvaluations(1, 0.0123);
  EXPECT_NE(report.text().find("; 1 evaluation in 0.012 s; "), std::string::npos) << report.text();
  EXPECT_NE(report.text().find(" s in all\n"), std::string::npos) << report.text();
  report.addConcern("compared the maps at 1 mm, where its models were trained at 2 mm");
  Log::Capture log;
  const RegistrationReport::Result result = report.log();
  EXPECT_FALSE(result.plausible);
  EXPECT_EQ(log.count(Log::Warning, "Test",
                      "Test registration compared the maps at 1 mm, where its models were trained at 2 mm: check the "
                      "result before using it"),
            1u);
  report.forgetSteps();
  EXPECT_TRUE(report.result().plausible);
  report.setEvaluations(42);
  EXPECT_NE(report.text().find("; 42 evaluations; "), std::string::npos) << report.text();
  EXPECT_EQ(report.text().find(" in all"), std::string::npos) << report.text();
}

// A registration run in steps holds each to the bound: an initialisation that threw the data 35 mm
// makes the result implausible though the pass after it brought them back to 10 mm from the start.
// Back at the start (a start kept), the steps no longer stand.
TEST(RegistrationReport, AStepBeyondTheBoundMakesTheResultImplausible) {
  auto volume = framesAlongZ(1, Eigen::Matrix4d::Identity());
  const auto along = [](double x) { return Pose::eulerToMat(Eigen::Vector3d(x, 0, 0), Eigen::Vector3d::Zero()); };
  Log::Capture log;
  RegistrationReport report("Test", "Test registration", *volume);
  volume->setMatrixToWorld(along(35), 0);
  report.endStep("the initialization");
  volume->setMatrixToWorld(along(10), 0);
  report.endStep("pass 1");  // 25 mm: within the bound
  const RegistrationReport::Result result = report.log();
  EXPECT_NEAR(result.movement.meanDisplacement, 10.0, 1e-9);
  EXPECT_FALSE(result.plausible);
  EXPECT_EQ(result.beyondBound, "in the initialization moved the data by 35.0 mm and 0.0 degrees, beyond the "
                                "plausibility bound of 30 mm / 20 degrees");
  EXPECT_EQ(log.count(Log::Warning, "Test", "Test registration in the initialization moved the data by 35.0 mm"), 1u);
  volume->setMatrixToWorld(Eigen::Matrix4d::Identity(), 0);
  report.forgetSteps();
  EXPECT_TRUE(report.log().plausible);
}

// After an affine pass a frame's change is not rigid: its rotation is that of the rotation part
// (polar decomposition), and its scale and shear are told and bounded of their own: the scale
// along any direction (a stretch between the axes lengthens no axis by as much), and a mirrored
// change, whose rotation part and scales are those of a rigid one, is never plausible.
TEST(RegistrationReport, AnAffineChangeTellsRotationScaleAndShearApart) {
  const Eigen::Vector3d centre(100, -20, 5);
  const auto affineAboutCentre = [&centre](const Eigen::Matrix3d& block) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = block;
    m.topRightCorner<3, 1>() = centre;
    return m;
  };
  struct Case {
    const char* name;
    Eigen::Matrix3d block;
    double rotation;
    Eigen::Vector3d principalScales;
    double shear;
    bool plausible;
  };
  Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
  shear(0, 1) = 0.3;  // the y axis leans 16.7 degrees towards x
  // Its singular values: s1 * s2 = 1 and s1^2 + s2^2 = 2.09.
  const double sheared = std::sqrt((2.09 + std::sqrt(2.09 * 2.09 - 4.0)) / 2.0);
  // 1.2 along the diagonal (1, 1, 1): each axis (1 + d, d, d) 7.1 % longer, 7.3 degrees of shear.
  const Eigen::Vector3d diagonal = Eigen::Vector3d::Ones().normalized();
  const Eigen::Matrix3d alongDiagonal = Eigen::Matrix3d::Identity() + 0.2 * diagonal * diagonal.transpose();
  const double d = 0.2 / 3.0, diagonalShear = std::asin((2 * d + 3 * d * d) / (1 + 2 * d + 3 * d * d)) * 180.0 / M_PI;
  const Case cases[] = {
      {"scale 0.8, no rotation", 0.8 * Eigen::Matrix3d::Identity(), 0.0, Eigen::Vector3d::Constant(0.8), 0.0, false},
      {"scale 1.1 and 15 degrees", 1.1 * Pose::eulerToMat(Eigen::Vector3d(0, 0, 15)), 15.0,
       Eigen::Vector3d::Constant(1.1), 0.0, true},
      {"shear 0.3", shear, std::atan(0.15) * 180.0 / M_PI, Eigen::Vector3d(sheared, 1.0, 1.0 / sheared),
       std::atan(0.3) * 180.0 / M_PI, false},
      {"1.2 along the diagonal", alongDiagonal, 0.0, Eigen::Vector3d(1.2, 1.0, 1.0), diagonalShear, false},
      {"mirrored in z", Eigen::Vector3d(1, 1, -1).asDiagonal(), 0.0, Eigen::Vector3d::Ones(), 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = framesAlongZ(1, affineAboutCentre(Eigen::Matrix3d::Identity()));
    Log::Capture log;
    const RegistrationReport report("Test", "Test registration", *volume);
    volume->setMatrixToWorld(affineAboutCentre(c.block), 0);
    const RegistrationReport::Result result = report.log();
    EXPECT_NEAR(result.movement.largestRotation, c.rotation, 1e-5);
    EXPECT_NEAR((result.movement.principalScales - c.principalScales).norm(), 0.0, 1e-9);
    EXPECT_NEAR(result.movement.largestShear, c.shear, 1e-6);
    EXPECT_NEAR(result.movement.meanDisplacement, 0.0, 1e-9);
    EXPECT_EQ(result.plausible, c.plausible);
    EXPECT_EQ(log.count(Log::Warning, "Test", "beyond the plausibility bound"), c.plausible ? 0u : 1u);
  }
  // The text tells the scale and shear of a change that is not rigid.
  auto volume = framesAlongZ(1, affineAboutCentre(Eigen::Matrix3d::Identity()));
  const RegistrationReport report("Test", "Test registration", *volume);
  volume->setMatrixToWorld(affineAboutCentre(0.8 * Eigen::Matrix3d::Identity()), 0);
  EXPECT_NE(report.text().find("moved 0.00 mm (0.00, 0.00, 0.00) and 0.00 degrees, principal scales (0.800, 0.800, "
                               "0.800) and shear 0.00 degrees"),
            std::string::npos)
      << report.text();
  EXPECT_NE(report.movement().beyondBound().find("scaled the frames by (0.800, 0.800, 0.800) along their principal "
                                                 "directions, beyond the plausibility bound of 15 %"),
            std::string::npos);
  volume->setMatrixToWorld(affineAboutCentre(Eigen::Vector3d(1, 1, -1).asDiagonal()), 0);
  EXPECT_NE(report.text().find("shear 0.00 degrees, mirrored"), std::string::npos) << report.text();
  EXPECT_NE(report.movement().beyondBound().find("mirrored the frames"), std::string::npos);
}

}  // namespace
}  // namespace Velkaron
