// The probe compression's OpenCL fragments on PoCL against the CPU field.

#include "tests/support/TestHelpers.h"
#include "us/registration/ClProbeDeformation.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/reg/ClDeformationEvaluator.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/registration/GlProbeDeformation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velkaron::US {
namespace {

// Checks the OpenCL form of the probe compression against the CPU deformation it is built from.
// Most tests build a ProbeSetup, wrap its source in a ClProbeDeformation and run points through a
// ClDeformationEvaluator, comparing positions with displacePoint and gradients with finite
// differences. The others look at the parameter buffer, the compression function on its own and
// the way back to the GL deformation. The two parameters are scaled on the OpenCL side: an
// amplitude of 0.3 reads as 30 and a non-linearity of 0.2 as 2.
class ClProbeDeformationTest : public ::testing::Test {
protected:
  // Runs before each test body, so the device is checked before a test builds a program or an
  // evaluator.
  void SetUp() override {
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
  }
};

/// A plain volume whose pixels are millimetres (identity world-to-pixel) and a deformation
/// with its probe 60 mm above the volume's centre, radii 20 and 100.
struct ProbeSetup {
  // Declared with its initialiser so that it exists before the constructor body hands it to
  // source.
  std::unique_ptr<SharedImageSet> volume = Testing::volumeOfExtent(Eigen::Vector3d(100, 80, 60), DataModality::CT);
  GlProbeDeformation source;
  ProbeSetup(double amplitude, double nonLinearity) {
    source.setProbeParameters(volume.get());
    source.setDeformationParameters(amplitude, nonLinearity);
  }
};

// Gives 6 x 8 x 3 = 144 points, about 8.5 to 110 mm from the centre, so they fall inside the 20 mm
// radius, between the radii and beyond 100 mm. The offsets in x and y never reach 0, which keeps
// the centre itself out; it has its own test.
std::vector<Eigen::Vector3d> gridAround(const Eigen::Vector3d& centre) {
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 8; ++j)
      for (int k = 0; k < 3; ++k)
        points.push_back(centre + Eigen::Vector3d(-40 + 16 * i, 3 + 14 * j, -20 + 20 * k));
  return points;
}

TEST_F(ClProbeDeformationTest, KernelMatchesTheCpuFieldForNonNegativeNonLinearity) {
  for (double nonLinearity : {0.0, 0.05, 0.2}) {
    ProbeSetup s(0.3, nonLinearity);
    ClProbeDeformation cl(*s.volume, Eigen::Matrix4d::Identity(), &s.source);
    ClDeformationEvaluator evaluator(cl, 2);
    const std::vector<Eigen::Vector3d> points = gridAround(s.source.probePosition());
    Eigen::VectorXd p(2);
    cl.getParameters(p.data());
    // The direction only matters for the gradients, which this test does not read.
    const auto result = evaluator.evaluate(points, p, Eigen::Vector3d::UnitX());
    for (size_t i = 0; i < points.size(); ++i) {
      const Eigen::Vector3d expected = s.source.displacePoint(points[i]);
      // The error is relative for positions longer than 1 mm and absolute below that: at a norm of
      // 100 a difference of just under 0.01 passes.
      const double scale = std::max(1.0, expected.norm());
      EXPECT_LT((result.positions[i] - expected).norm() / scale, 1e-4)
          << "c = " << nonLinearity << " at " << points[i].transpose();
    }
  }
}

TEST_F(ClProbeDeformationTest, GradientMatchesFiniteDifferences) {
  ProbeSetup s(0.3, 0.1);
  ClProbeDeformation cl(*s.volume, Eigen::Matrix4d::Identity(), &s.source);
  ClDeformationEvaluator evaluator(cl, 2);
  const std::vector<Eigen::Vector3d> points = gridAround(s.source.probePosition());
  const Eigen::Vector3d grad = Eigen::Vector3d(0.3, -0.8, 0.5);
  // The same state as the setup, in scaled form: 30 for 0.3 and 1 for 0.1.
  const Eigen::VectorXd p = (Eigen::VectorXd(2) << 30.0, 1.0).finished();
  const auto at = evaluator.evaluate(points, p, grad);
  for (int k = 0; k < 2; ++k) {
    // The steps follow each parameter's scale: 1 moves the amplitude by 0.01, and 0.01 moves the
    // non-linearity by 0.001.
    const double h = k == 0 ? 1.0 : 0.01;
    Eigen::VectorXd plus = p, minus = p;
    plus[k] += h;
    minus[k] -= h;
    const auto up = evaluator.evaluate(points, plus, grad);
    const auto down = evaluator.evaluate(points, minus, grad);
    int compared = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      // The evaluator's gradient is the position's derivative projected on grad, so the central
      // difference is projected the same way.
      const double numeric = grad.dot(up.positions[i] - down.positions[i]) / (2 * h);
      // Points that hardly react, such as those beyond the outer radius, say nothing about the
      // gradient.
      if (std::abs(numeric) < 1e-3)
        continue;
      EXPECT_NEAR(at.gradients[i][k], numeric, 2e-2 * std::abs(numeric) + 2e-3) << "parameter " << k << " point " << i;
      ++compared;
    }
    // Keeps the test from passing with nearly all points skipped.
    EXPECT_GT(compared, 20) << "parameter " << k;
  }
}

// At distance zero there is no direction from the probe, and normalising the offset would give
// NaN, hence the finite checks.
TEST_F(ClProbeDeformationTest, PointAtTheProbeOriginStaysAndHasNoGradient) {
  ProbeSetup s(0.3, 0.1);
  ClProbeDeformation cl(*s.volume, Eigen::Matrix4d::Identity(), &s.source);
  ClDeformationEvaluator evaluator(cl, 2);
  Eigen::VectorXd p(2);
  cl.getParameters(p.data());
  const auto result = evaluator.evaluate({cl.probeOrigin()}, p, Eigen::Vector3d(1, 1, 1));
  EXPECT_TRUE(result.positions[0].allFinite());
  EXPECT_LT((result.positions[0] - s.source.probePosition()).norm(), 1e-4);
  EXPECT_TRUE(result.gradients[0].allFinite());
  EXPECT_EQ(result.gradients[0], Eigen::Vector2d::Zero());
}

TEST_F(ClProbeDeformationTest, ParameterBufferIsFilledAndReused) {
  ProbeSetup s(0.3, 0.2);
  ClProbeDeformation cl(*s.volume, Eigen::Matrix4d::Identity(), &s.source);
  double p[2];
  cl.getParameters(p);
  EXPECT_DOUBLE_EQ(p[0], 30.0);
  EXPECT_DOUBLE_EQ(p[1], 2.0);
  ClDeformationEvaluator evaluator(cl, 2);
  // The signature has the types and order that addArguments binds: origin, two radii, parameter
  // buffer.
  ClProgram program("__kernel void noop(float3 a, float b, float c, __global float* d) {}");
  auto kernel = program.kernel("noop");
  const std::vector<Eigen::VectorXd> three = {Eigen::Vector2d(100, 0), Eigen::Vector2d(50, 1), Eigen::Vector2d(0, 2)};
  // Binding starts at index 0, so 4 covers all the arguments of noop.
  EXPECT_EQ(cl.addArguments(*kernel, 0, three, 0), 4);
  const ClImage* buffer = cl.parameterBuffer();
  std::vector<float> values(6);
  buffer->read(values.data());
  // One pair per parameter set: the first value is divided by 100, so 50 becomes 0.5, while the
  // second stays scaled, so 2 stays 2.
  EXPECT_EQ(values, (std::vector<float>{1, 0, 0.5f, 1, 0, 2}));
  cl.addArguments(*kernel, 0, three, 0);
  // Binding the same number of sets again must keep the buffer object.
  EXPECT_EQ(cl.parameterBuffer(), buffer);
  cl.addArguments(*kernel, 0, {Eigen::Vector2d(1, 1), Eigen::Vector2d(1, 1), Eigen::Vector2d(1, 1), Eigen::Vector2d(1, 1)},
                  0);
  // The width counts parameter sets, not floats, so four sets give 4.
  EXPECT_EQ(cl.parameterBuffer()->width(), 4);
}

TEST_F(ClProbeDeformationTest, CompressionProfile) {
  const double r = 20, R = 100;
  // No source deformation is needed for the code fragment. The temporary setup lives until the end
  // of this full expression, so its volume is still there while the code is generated.
  ClProgram program(ClProbeDeformation(*ProbeSetup(0.3, 0).volume, Eigen::Matrix4d::Identity(), nullptr).functionsCode() +
                    "__kernel void profile(__global const float* l, __global float* out, float r, float R) {"
                    "  int i = get_global_id(0); out[i] = compression(l[i], r, R); }");
  auto kernel = program.kernel("profile");
  // With r = 20 and R = 100 these are 8 and 18 inside the inner radius, 60 halfway between the
  // radii, 100 at the outer one and 130 past it. The expected values rise from 0.5 to 1, then fall
  // through 0.5 to 0.
  const std::vector<float> lengths = {0.4f * 20, 0.9f * 20, 60, 100, 130};
  ClImage in(ClImage::Buffer, ClImage::ReadOnly, ImageDescriptor(PixelType::Float, 5, 1));
  in.update(lengths.data());
  ClImage out(ClImage::Buffer, ClImage::WriteOnly, ImageDescriptor(PixelType::Float, 5, 1));
  kernel->setArgument(0, in);
  kernel->setArgument(1, out);
  kernel->setArgument(2, static_cast<float>(r));
  kernel->setArgument(3, static_cast<float>(R));
  // One work item per length.
  kernel->run({5});
  std::vector<float> c(5);
  out.read(c.data());
  EXPECT_NEAR(c[0], 0.5, 1e-6);
  EXPECT_NEAR(c[1], 1.0, 1e-6);
  EXPECT_NEAR(c[2], 0.5, 1e-6);
  EXPECT_NEAR(c[3], 0.0, 1e-6);
  EXPECT_NEAR(c[4], 0.0, 1e-6);
}

TEST_F(ClProbeDeformationTest, ParametersReachTheGlDeformation) {
  ProbeSetup s(0.3, 0.2);
  ClProbeDeformation cl(*s.volume, Eigen::Matrix4d::Identity(), &s.source);
  const double set[2] = {50, 2};
  cl.setParameters(set);
  double got[2];
  cl.getParameters(got);
  EXPECT_EQ(got[0], 50);
  EXPECT_EQ(got[1], 2);
  EXPECT_DOUBLE_EQ(cl.alpha(), 0.5);
  // The GL side is read only after this copy; 50 and 2 arrive there as 0.5 and 0.2.
  cl.copyParametersToGl();
  EXPECT_DOUBLE_EQ(cl.glDeformation().radialAmplitude(), 0.5);
  EXPECT_DOUBLE_EQ(cl.glDeformation().nonLinearity(), 0.2);
  const auto gl = cl.getDeformation();
  EXPECT_EQ(gl->id(), "GlProbeDeformation");
  const auto names = cl.parameters();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "alpha");
  EXPECT_EQ(names[1].second, 10);
  // The leading comma lets the text follow a kernel's earlier arguments, and the order has to
  // match what addArguments binds.
  EXPECT_EQ(cl.argumentDefinitions(), ", float3 probOriginPx, float r, float R, __global float* probeDefParams");
}

}  // namespace
}  // namespace Velkaron::US
