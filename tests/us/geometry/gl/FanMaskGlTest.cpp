/*
 * Compares the fan mask drawn by the GPU with the CPU's maskValue, pixel by pixel, for linear,
 * convex, sector and circular frames, and checks the uniforms a mask sets on a shader program. The
 * case table holds functions that build a geometry; a FanMask is made from the result, and the
 * tests then read geometry and descriptor back from the mask. Uniform values persist in a program
 * between calls, and the uniform tests build on this by using one program for several masks.
 */
#include "PluginShaderTest.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/ConversionUtils.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

using Velkaron::US::Testing::frameDescriptor;

namespace {

// GPU and CPU evaluate the same inside test, the GPU in single precision. A pixel whose
// centre lies within this distance of the fan's boundary may fall either way; every other
// pixel must agree exactly.
constexpr double boundaryEpsilonMm = 1e-3;

struct MaskCase {
  const char* name;
  std::function<std::unique_ptr<FrameGeometry>()> make;
};

// The coordinate system is a parameter only here, because one linear case is given in pixels; the
// other helpers build in millimetres.
std::unique_ptr<FrameGeometry> linear(bool topDown, double steering, CoordinateSystem cs, ImageDescriptor d,
                                      Eigen::Vector2d offset, double width, double depth) {
  auto g = std::make_unique<FrameGeometryLinear>(cs);
  g->setTopDown(topDown);
  g->setSteeringAngle(steering);
  g->setOffset(offset);
  g->setWidth(width);
  g->setDepth(depth);
  g->setImgDesc(d);
  return g;
}

// The order is short radius, long radius, then opening angle in degrees, unlike
// FrameGeometryUtils::createConvex, which takes the angle first.
std::unique_ptr<FrameGeometry> convex(bool topDown, Eigen::Vector2d offset, double r, double R, double a,
                                      ImageDescriptor d) {
  auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
  g->setTopDown(topDown);
  g->setOffset(offset);
  g->setShortRadius(r);
  g->setLongRadius(R);
  g->setOpeningAngle(a);
  g->setImgDesc(d);
  return g;
}

std::unique_ptr<FrameGeometry> sector(bool topDown, Eigen::Vector2d offset, double r, double R, double a, double k,
                                      ImageDescriptor d) {
  auto g = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
  g->setTopDown(topDown);
  g->setOffset(offset);
  g->setShortRadius(r);
  g->setLongRadius(R);
  g->setOpeningAngle(a);
  g->setBottomCurvature(k);
  g->setImgDesc(d);
  return g;
}

std::unique_ptr<FrameGeometry> circular(Eigen::Vector2d offset, double r, double R, ImageDescriptor d) {
  auto g = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image);
  g->setOffset(offset);
  g->setShortRadius(r);
  g->setLongRadius(R);
  g->setImgDesc(d);
  return g;
}

// Built once, on first use. The table stores functions rather than geometries, so each make()
// gives a fresh object that its caller owns. Spacings are mostly unequal and some sizes odd, so
// swapped axes or a lost half pixel would show up as mismatches.
const std::vector<MaskCase>& maskCases() {
  static const std::vector<MaskCase> cases = {
      {"linear, steered, anisotropic",
       [] {
         return linear(true, 10, CoordinateSystem::Image, frameDescriptor(161, 120, 0.3, 0.4), {1.3, -20}, 31.7, 38.2);
       }},
      {"linear, bottom-up, in pixels",
       [] { return linear(false, -15, CoordinateSystem::Pixels, frameDescriptor(128, 97, 0.25, 0.5), {60.5, 90}, 70, 80); }},
      {"convex", [] { return convex(true, {0, -15}, 20, 55, 35, frameDescriptor(190, 150, 0.35, 0.3)); }},
      {"convex, bottom-up", [] { return convex(false, {2, 18}, 12, 40, 50, frameDescriptor(171, 133, 0.4, 0.33)); }},
      {"sector, straight bottom", [] { return sector(true, {0, -25}, 3, 55, 40, 0, frameDescriptor(200, 180, 0.5, 0.3)); }},
      {"sector, curved bottom",
       [] { return sector(true, {-1, -25}, 4, 52, 42, 0.6, frameDescriptor(203, 176, 0.5, 0.33)); }},
      {"sector, arc around the apex, bottom-up",
       [] { return sector(false, {0, 22}, 2, 45, 30, 1, frameDescriptor(150, 160, 0.45, 0.3)); }},
      {"circular ring", [] { return circular({3, -2}, 6, 21.5, frameDescriptor(151, 139, 0.3, 0.35)); }},
      {"circular disc", [] { return circular({0, 0}, 0, 15, frameDescriptor(100, 100, 0.31, 0.31)); }},
  };
  return cases;
}

// Whether the boundary passes within the epsilon of the point: the inside test differs
// somewhere on a small circle around it.
bool nearBoundary(const FrameGeometry& g, const Eigen::Vector2d& p) {
  const bool inside = g.contains(p);
  // Sixteen probes, 22.5 degrees apart, stand in for the whole circle. One probe with a different
  // answer is enough to call the point near the edge.
  for (int i = 0; i < 16; ++i) {
    const double angle = i * 2 * M_PI / 16;
    if (g.contains(p + boundaryEpsilonMm * Eigen::Vector2d(std::cos(angle), std::sin(angle))) != inside)
      return true;
  }
  return false;
}

// Millimetres are counted from the image centre, and the 0.5 moves from a pixel's border to its
// centre. With 100 pixels of 0.31 mm, column 0 is at 0.31 * (0 - 50 + 0.5) = -15.345.
Eigen::Vector2d pixelCentreMm(const ImageDescriptor& d, int x, int y) {
  return {d.spacing().x() * (x - d.width() / 2.0 + 0.5), d.spacing().y() * (y - d.height() / 2.0 + 0.5)};
}

// Component `component` (1-based) of a float uniform of the program.
float uniformFloat(const GL::Program& program, const std::string& name, int component = 1) {
  const GLint location = glGetUniformLocation(program.id(), name.c_str());
  // The location is -1 when the program has no active uniform of that name. The test then fails
  // here but runs on, and the zeros below are returned.
  EXPECT_GE(location, 0) << name;
  // glGetUniformfv writes as many floats as the uniform has components, so four leave room for
  // anything up to a vec4.
  std::array<float, 4> values{};
  glGetUniformfv(program.id(), location, values.data());
  return values[component - 1];
}

class FanMaskGlTest : public Velkaron::US::Testing::PluginShaderTest {};

}  // namespace

TEST_F(FanMaskGlTest, GpuMaskEqualsMaskValueForEveryKind) {
  for (const MaskCase& c : maskCases()) {
    SCOPED_TRACE(c.name);
    // The geometry from make() is gone after this statement, so the code below uses the one held
    // by the mask.
    const FanMask mask(*c.make());
    const FrameGeometry& g = mask.frameGeometry();
    const ImageDescriptor& d = g.imgDesc();
    // The mask is its own GL implementation. The cast turns its address into that of the GlMask
    // base, so that like pointers are compared.
    ASSERT_EQ(mask.glMask(), static_cast<const GlMask*>(&mask));

    const std::unique_ptr<GlImage> gpu = mask.glMask()->createExplicitMaskGl(d);
    ASSERT_EQ(gpu->width(), d.width());
    ASSERT_EQ(gpu->height(), d.height());
    const std::unique_ptr<MemImage> downloaded = gpu->download();
    const auto& bytes = static_cast<const TypedImage<uint8_t>&>(*downloaded);

    int inside = 0, outside = 0, nearEdge = 0, mismatches = 0;
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        // maskValue takes the pixel index, not millimetres, and must answer 0 or 1 so that it can
        // be compared directly with the downloaded byte.
        const uint8_t cpu = mask.maskValue({x, y, 0}, Eigen::Vector4f::Zero());
        ASSERT_LE(cpu, 1);
        (cpu ? inside : outside)++;
        // Edge pixels have already been counted as inside or outside; they are left out of the GPU
        // comparison only.
        if (nearBoundary(g, pixelCentreMm(d, x, y))) {
          ++nearEdge;
          continue;
        }
        // The counter goes up only when the values differ, and just the first five differences are
        // printed, so a broken shader does not flood the output.
        if (bytes.at(x, y) != cpu && ++mismatches <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): GPU " << int(bytes.at(x, y)) << ", CPU " << int(cpu);
      }
    EXPECT_EQ(mismatches, 0);
    // The comparison means something: both sides of the fan are covered, and only a thin
    // seam along its boundary is left out.
    EXPECT_GT(inside, d.width() * d.height() / 10);
    EXPECT_GT(outside, d.width() * d.height() / 10);
    // The limit grows with the image's outline: for 161 x 120 pixels it is 2 * 281 = 562 of 19320.
    // A larger seam would mean that too much was skipped.
    EXPECT_LE(nearEdge, 2 * (d.width() + d.height()));
  }
}

TEST_F(FanMaskGlTest, UniformsFollowTheKind) {
  // One program serves all blocks, although its definition comes from a linear mask: the kind is
  // chosen by a uniform at run time, not compiled in.
  const auto program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "VelkaronGL/ExplicitMask.frag",
                                                         FanMask(*maskCases()[0].make()).programDefinition("mask"));
  const double rad = M_PI / 180;
  {
    const FanMask mask(*linear(true, 10, CoordinateSystem::Image, frameDescriptor(100, 80, 0.5, 0.25), {0, -8}, 30, 17));
    EXPECT_EQ(mask.setIncludeArguments(*program, "mask"), 0);
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanAngle"), 0.17453292f) << "the steering angle in radians";
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskSectorBottomCurvature"), 0.0f);
    // For a linear frame the two lengths are width and depth; for the ring below, the second one
    // is the long radius.
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanLength", 1), 30.0f);
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanLength", 2), 17.0f);
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskImageSize", 2), 80.0f);
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskSpacing", 2), 0.25f);
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanOffset", 2), -8.0f);
  }
  {
    const FanMask mask(*sector(false, {0, 10}, 2, 40, 30, 0.5, frameDescriptor(100, 100, 0.5, 0.5)));
    mask.setIncludeArguments(*program, "mask");
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanAngle"), static_cast<float>(30 * rad));
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskSectorBottomCurvature"), 0.5f);
    // Direction and kind are integer uniforms, so they are read with glGetUniformiv. A bottom-up
    // fan is passed as -1.
    GLint values[1] = {};
    glGetUniformiv(program->id(), glGetUniformLocation(program->id(), "maskFanTopDownSwitch"), values);
    EXPECT_EQ(values[0], -1);
    glGetUniformiv(program->id(), glGetUniformLocation(program->id(), "maskFanGeometry"), values);
    EXPECT_EQ(values[0], 1);
  }
  {
    const FanMask mask(*circular({1, 2}, 3, 20, frameDescriptor(100, 100, 0.5, 0.5)));
    mask.setIncludeArguments(*program, "mask");
    // The sector above left 30 degrees in this uniform, so a zero proves that the circle writes it
    // and does not inherit it.
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanAngle"), 0.0f);
    EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanLength", 2), 20.0f);
  }
}

TEST_F(FanMaskGlTest, SteeredConvexAfterConfigureSetsOnlyTheCommonUniforms) {
  // Only configure can give a mask a kind the include does not know.
  const ImageDescriptor d = frameDescriptor(64, 48, 0.5, 0.5);
  FanMask mask(*circular({0, 0}, 2, 10, d));
  const auto program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "VelkaronGL/ExplicitMask.frag",
                                                         mask.programDefinition("mask"));
  // Puts the circle's values into the program, so that the later checks can tell kept uniforms
  // from newly written ones.
  mask.setIncludeArguments(*program, "mask");

  FrameGeometryConvexSteered steered(CoordinateSystem::Image);
  steered.setOffset({4, -6});
  steered.setShortRadius(10);
  steered.setLongRadius(30);
  steered.setOpeningAngle(30);
  steered.setSteeringAngle(5);
  Properties p;
  // configure reads the geometry and the image descriptor from the same properties, so both are
  // written into p first.
  ConversionUtils::writeToProperties(steered, &p);
  d.configuration(&p);
  mask.configure(&p);
  ASSERT_NE(mask.frameGeometry().asConvexSteered(), nullptr);

  Log::Capture capture;
  // The unsupported kind is reported through the log alone; the return value is still 0.
  EXPECT_EQ(mask.setIncludeArguments(*program, "mask"), 0);
  EXPECT_EQ(capture.count(Log::Error, "", "FanMask: FrameGeometry type not supported"), 1u);
  EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanOffset", 1), 4.0f) << "common uniforms are set";
  // The circle's long radius is 10 and the steered fan's is 30, so the two cannot be confused.
  EXPECT_FLOAT_EQ(uniformFloat(*program, "maskFanLength", 2), 10.0f) << "kind uniforms keep the circle's values";
  // Starts at -1 so that a failed query, which leaves the variable alone, cannot pass for the
  // expected 3.
  GLint kind = -1;
  glGetUniformiv(program->id(), glGetUniformLocation(program->id(), "maskFanGeometry"), &kind);
  EXPECT_EQ(kind, 3);
}
