/*
 * Checks the 3D detection by a round trip: a uniform scanline volume is scan-converted with a
 * known geometry, the result is stripped of its components, and the detection has to find the same
 * numbers from the voxels alone. Inputs that cannot be fitted have to end in status 1 with a
 * logged message and nothing attached to the volume. The residual and Jacobian functions behind
 * the fits are also called directly on hand-picked points, which tests their derivatives, size
 * checks and guard values without running a whole detection.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/LevenbergMarquardt.h"
#include "tests/us/scanconversion/ScanConversion3DTestSupport.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/scanconversion/Geometry3DDetectionAlgorithm.h"
#include "us/scanconversion/ScanConversion3D.h"

#include <gtest/gtest.h>

#include <functional>
#include <numbers>
#include <string>

namespace Velkaron::US {
namespace {

using Impl = Geometry3DDetectionAlgorithm::Impl;
using Testing::makeUltrasoundVolume;

// The angles are given in degrees as a minimum and a span, so -30 and 60 describe a fan from -30
// to 30. `name` becomes the suffix of the test's name, which GoogleTest accepts only if it is
// unique and made of letters, digits or underscores.
struct DetectionGeometry {
  const char* name;
  bool pyramid;
  double start, end, lateralMin, lateralSpan, elevationalMin, elevationalSpan, zAxialMin;
};

// The Cartesian volume a forward conversion makes of a uniform scanline volume of `g`.
std::unique_ptr<SharedImageSet> convertedVolume(const DetectionGeometry& g) {
  // Every scanline voxel is 200, so the converted volume has no inner structure that could help
  // the detection; only its outline tells the geometry.
  auto scanline = makeUltrasoundVolume(64, 32, 32, [](int, int, int) { return 200; });
  ScanConversion3D forward(scanline.get());
  forward.forceCPU = true;
  forward.pyramidMode = g.pyramid;
  forward.beamStartDepth = g.start;
  forward.beamEndDepth = g.end;
  forward.steeringLateralMin = g.lateralMin;
  forward.steeringLateralSpan = g.lateralSpan;
  forward.steeringElevationalMin = g.elevationalMin;
  forward.steeringElevationalSpan = g.elevationalSpan;
  forward.zAxialMin = g.zAxialMin;
  // At this spacing the 1 mm tolerance on the depths equals two voxels.
  forward.outputSpacing = Eigen::Vector3d(0.5, 0.5, 0.5);
  forward.compute();
  // The set is taken out of the output list and given an owner of its own, because `forward` and
  // `scanline` end with this function.
  auto out = forward.takeOutput().release();
  auto set = std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(out.front().release()));
  // Without this, a geometry left by the conversion could be mistaken for one the detection
  // applied, since the test looks for it among these same components.
  set->components().clear();
  return set;
}

class Geometry3DDetection : public ::testing::TestWithParam<DetectionGeometry> {};

// Depths within 1 mm, angles within 1 degree, the arrangement exact.
TEST_P(Geometry3DDetection, RecoversTheGeometryOfAConvertedVolume) {
  const DetectionGeometry g = GetParam();
  auto volume = convertedVolume(g);
  Geometry3DDetectionAlgorithm detection(*volume);
  // Turns on the comparison with the image's dimensions, the one that refuses the padded volume in
  // the failure cases below.
  detection.checkVolume = true;
  detection.compute();
  ASSERT_EQ(detection.status(), 0);
  const auto* applied = volume->components().get<FrameGeometry3D>();
  ASSERT_NE(applied, nullptr);
  // `convex` is an optional: reading it while empty would be undefined behaviour, so the test has
  // to stop here if it is not set.
  ASSERT_TRUE(applied->convex.has_value());
  const FrameGeometryConvex3D& c = *applied->convex;
  EXPECT_EQ(c.pyramidMode.value(), g.pyramid);
  EXPECT_NEAR(applied->beamEndDepth.value(), g.end, 1.0);
  EXPECT_NEAR(applied->beamStartDepth.value(), g.start, 1.0);
  EXPECT_NEAR(c.steeringLateralMin.value(), g.lateralMin, 1.0);
  EXPECT_NEAR(c.steeringLateralSpan.value(), g.lateralSpan, 1.0);
  EXPECT_NEAR(c.steeringElevationalMin.value(), g.elevationalMin, 1.0);
  EXPECT_NEAR(c.steeringElevationalSpan.value(), g.elevationalSpan, 1.0);
  // The start depth, lateral minimum and zAxialMin are compared through the apex offset they give
  // together, not zAxialMin by itself. The pyramid arrangement skips this.
  if (!g.pyramid) {
    EXPECT_NEAR(FrameGeometry3D::apexOffset(applied->beamStartDepth, c.steeringLateralMin, c.zAxialMin),
                FrameGeometry3D::apexOffset(g.start, g.lateralMin, g.zAxialMin), 1.0);
  }
  EXPECT_EQ(*detection.geometry3D(), *applied);
}

// The convex case has unequal spans, 60 lateral and 50 elevational, so a detection that swapped
// the two directions would miss by 10 degrees against a tolerance of 1.
INSTANTIATE_TEST_SUITE_P(Arrangements, Geometry3DDetection,
                         ::testing::Values(DetectionGeometry{"Convex", false, 20, 60, -30, 60, -25, 50, 5},
                                           DetectionGeometry{"Pyramid", true, 15, 55, -30, 60, -30, 60, 0}),
                         [](const ::testing::TestParamInfo<DetectionGeometry>& info) { return info.param.name; });

// GoogleTest finds this overload through the type's namespace and prints the name; otherwise it
// would dump the struct's bytes.
void PrintTo(const DetectionGeometry& g, std::ostream* out) { *out << g.name; }

// Each case builds its volume through a function, called before the log capture starts, so
// messages from a forward conversion do not mix with those of the detection.
TEST(Geometry3DDetectionFailures, FailuresLogTheirMessageAndApplyNothing) {
  struct FailureCase {
    const char* name;
    std::function<std::unique_ptr<SharedImageSet>()> make;
    const char* message;
  };
  const std::vector<FailureCase> cases = {
      {"too narrow", [] { return makeUltrasoundVolume(3, 40, 40, [](int, int, int) { return 5; }); },
       "failed to fit end sphere"},
      {"not a volume", [] { return makeUltrasoundVolume(40, 40, 1, [](int, int, int) { return 5; }); },
       "image not a 3D volume"},
      {"box not filled",
       [] {
         // A converted volume padded with empty slices on top no longer fits its geometry.
         auto volume = convertedVolume({"Convex", false, 20, 60, -30, 60, -25, 50, 5});
         // A reference into `volume`, which therefore has to live until the padded copy is filled.
         // The 20 extra slices at 0.5 mm add 10 mm of zeros.
         const auto& small = static_cast<const TypedImage<uint8_t>&>(*volume->mem(0));
         return makeUltrasoundVolume(small.width(), small.height(), small.slices() + 20,
                                     [&](int i, int j, int k) { return k < small.slices() ? small.at(i, j, k) : 0; },
                                     0.5);
       },
       "FrameGeometry3D inconsistent with image dimension"},
  };
  for (const FailureCase& c : cases) {
    auto volume = c.make();
    Geometry3DDetectionAlgorithm detection(*volume);
    detection.checkVolume = true;
    Log::Capture log;
    detection.compute();
    EXPECT_EQ(detection.status(), 1) << c.name;
    EXPECT_TRUE(log.contains(std::string("Error in Geometry3DDetectionAlgorithm::compute(): ") + c.message)) << c.name;
    EXPECT_EQ(volume->components().get<FrameGeometry3D>(), nullptr) << c.name;
  }
}

// Sets the state that the lateral fit reads by hand, skipping the earlier steps: one side has two
// points, the other none. An exception of another type would escape the catch and fail the test.
TEST(Geometry3DDetectionFailures, EmptySideSurfaceIsAFailedLateralFit) {
  auto volume = makeUltrasoundVolume(8, 8, 8, [](int, int, int) { return 5; });
  Impl impl(*volume);
  impl.maxSpacing = 1.0;
  impl.frameGeometryConvex3D().zAxialMin = 0.0;
  impl.surfaceMinusX = {Eigen::Vector3d(-10, 0, -20), Eigen::Vector3d(-12, 3, -24)};
  impl.surfacePlusX.clear();
  try {
    impl.detectLateralAngle();
    ADD_FAILURE() << "an empty side surface was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("failed to fit lateral angle"), std::string::npos) << e.what();
  }
}

// Residual functions with fixed parts bound, as the fits use them.
struct JacobianCase {
  // `eps` writes one residual per point and `jac` one row per point and one column per entry of
  // `x`. Both expect an output that already has that size.
  const char* name;
  Eigen::VectorXd x;
  std::function<void(const Eigen::VectorXd&, const Impl::Points&, Eigen::VectorXd&)> eps;
  std::function<void(const Eigen::VectorXd&, const Impl::Points&, Eigen::MatrixXd&)> jac;
};

// The beamEnd case fits five values at once, and its vector repeats the apex and `h` that the
// other cases hold fixed. The lambdas capture those two by reference, so the table must not
// outlive them.
TEST(Geometry3DDetectionResiduals, JacobiansMatchFiniteDifferences) {
  const Eigen::Vector3d apex(1.0, -2.0, 40.0);
  const double h = 7.5;
  const Impl::Points points = {{12, 3, -30}, {-20, 10, -5}, {4, -15, 2}, {30, 25, -60}, {-7, 1, 10}};
  const auto vec = [](std::initializer_list<double> v) {
    Eigen::VectorXd x(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double d : v)
      x[i++] = d;
    return x;
  };
  const std::vector<JacobianCase> cases = {
      {"beamEnd", vec({1.0, -2.0, 40.0, 55.0, 7.5}), &Impl::beamEndEps, &Impl::beamEndJ},
      {"beamStart", vec({22.0}), [&](auto& x, auto& p, auto& e) { Impl::beamStartEps(x, p, e, apex, h); },
       &Impl::beamStartJ},
      {"angleElevational", vec({0.3}), [&](auto& x, auto& p, auto& e) { Impl::angleElevationalEps(x, p, e, apex); },
       [&](auto& x, auto& p, auto& j) { Impl::angleJ(x, p, j, apex); }},
      {"angleLateralPyramid", vec({-0.4}),
       [&](auto& x, auto& p, auto& e) { Impl::angleLateralPyramidEps(x, p, e, apex); },
       [&](auto& x, auto& p, auto& j) { Impl::angleJ(x, p, j, apex); }},
      {"angleLateral", vec({0.5}), [&](auto& x, auto& p, auto& e) { Impl::angleLateralEps(x, p, e, apex, h); },
       [&](auto& x, auto& p, auto& j) { Impl::angleLateralJ(x, p, j, apex, h); }},
  };
  const auto n = static_cast<Eigen::Index>(points.size());
  for (const JacobianCase& c : cases) {
    Eigen::MatrixXd analytic(n, c.x.size());
    c.jac(c.x, points, analytic);
    for (Eigen::Index k = 0; k < c.x.size(); ++k) {
      // A central difference has an error that shrinks with the square of the step. The bound
      // below is relative for large columns and absolute for small ones: a column of norm 9 may
      // differ by 1e-3, one near zero by 1e-4.
      const double step = 1e-6;
      Eigen::VectorXd plus = c.x, minus = c.x, ePlus(n), eMinus(n);
      plus[k] += step;
      minus[k] -= step;
      c.eps(plus, points, ePlus);
      c.eps(minus, points, eMinus);
      const Eigen::VectorXd numeric = (ePlus - eMinus) / (2 * step);
      EXPECT_LT((numeric - analytic.col(k)).norm(), 1e-4 * (1.0 + numeric.norm())) << c.name << " parameter " << k;
    }
  }
}

// Three points meet outputs with two rows, so each function has to refuse the call. The message is
// compared whole, which makes the name in the table part of the expectation, as in "error in
// angleJ: inconsistent dimension".
TEST(Geometry3DDetectionResiduals, MismatchedSizesThrowTheirMessage) {
  const Impl::Points points(3, Eigen::Vector3d::Zero());
  const Eigen::Vector3d apex = Eigen::Vector3d::Zero();
  Eigen::VectorXd one = Eigen::VectorXd::Zero(1), wrongEps(2);
  Eigen::MatrixXd wrongJ(2, 1);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"beamEndEps", [&] { Impl::beamEndEps(one, points, wrongEps); }},
      {"beamEndJ", [&] { Impl::beamEndJ(one, points, wrongJ); }},
      {"angleElevationalEps", [&] { Impl::angleElevationalEps(one, points, wrongEps, apex); }},
      {"angleJ", [&] { Impl::angleJ(one, points, wrongJ, apex); }},
      {"angleLateralEps", [&] { Impl::angleLateralEps(one, points, wrongEps, apex, 0.0); }},
      {"angleLateralJ", [&] { Impl::angleLateralJ(one, points, wrongJ, apex, 0.0); }},
      {"angleLateralPyramidEps", [&] { Impl::angleLateralPyramidEps(one, points, wrongEps, apex); }},
      {"beamStartEps", [&] { Impl::beamStartEps(one, points, wrongEps, apex, 0.0); }},
      {"beamStartJ", [&] { Impl::beamStartJ(one, points, wrongJ); }},
  };
  for (const auto& [name, call] : cases) {
    try {
      call();
      ADD_FAILURE() << name << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "error in " + name + ": inconsistent dimension");
    }
  }
}

// At 5e-8 beyond a right angle the residual is expected to be 1e50 times 1.5e-7, about 1.5e43, and
// the derivative exactly 1e50. Dividing by 1e50 first lets the comparison use an ordinary
// tolerance.
TEST(Geometry3DDetectionResiduals, AnglesAtNinetyDegreesGiveTheGuardValues) {
  const Impl::Points points(2, Eigen::Vector3d(1, 2, 3));
  Eigen::VectorXd eps(2);
  Eigen::MatrixXd jac(2, 1);
  const Eigen::VectorXd right = Eigen::VectorXd::Constant(1, std::numbers::pi / 2 + 5e-8);
  Impl::angleElevationalEps(right, points, eps, Eigen::Vector3d::Zero());
  EXPECT_NEAR(eps[0] / 1e50, 2e-7 - 5e-8, 1e-12);
  Impl::angleJ(right, points, jac, Eigen::Vector3d::Zero());
  EXPECT_EQ(jac(1, 0), 1e50);
}

}  // namespace
}  // namespace Velkaron::US
