/*
 * Checks that the shader code mapping between prescan coordinates and frame points agrees with
 * FrameGeometry::transformPoint on the CPU. A table of factories builds the geometries; evaluate()
 * packs points into a float texture, draws one pixel per point through the transform's shader code
 * and reads the results back for comparison. The last test draws nothing and reads the uniforms of
 * a linked program instead, so a wrong value shows up by name rather than as a shifted point. Both
 * ways need the GL context and the shader repositories that the base fixture sets up.
 */
#include "PluginShaderTest.h"

#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/GlGeometricTransform.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

using Velkaron::US::Testing::frameDescriptor;

namespace {

// The GPU maps in single precision from uniforms rounded to float; the CPU in double.
// Tolerances: frame points may differ by 2e-5 of the fan's extent; prescan coordinates (which
// span 1 over the fan) by 2e-5, compared where they lie in [-0.25, 1.25]. The largest
// differences seen on llvmpipe are about 8e-6.
constexpr double frameTolerance = 2e-5;
constexpr double prescanTolerance = 2e-5;
// Side of the point grid and of the textures, so one evaluate() call takes up to 41 * 41 = 1681
// points. A span of 1.2 over 40 intervals gives steps of 0.03.
constexpr int gridSize = 41;

// Takes the geometry over and hands it back with its concrete type, so callers can still use that
// type's own setters. The prescan image has one column per beam and one row per sample.
template <typename G>
std::unique_ptr<G> withDescriptors(std::unique_ptr<G> g, const ImageDescriptor& frame, int beams, int samples) {
  g->setImgDesc(frame);
  g->setImgDescPrescan(ImageDescriptor(PixelType::UByte, beams, samples));
  return g;
}

// Steering is in degrees. Offset, width and depth are in the units of `cs`, so the pixel case
// passes sizes about four times those of the image case.
std::unique_ptr<FrameGeometry> linear(CoordinateSystem cs, bool topDown, double steering, Eigen::Vector2d offset,
                                      double width, double depth) {
  auto g = std::make_unique<FrameGeometryLinear>(cs);
  g->setTopDown(topDown);
  g->setSteeringAngle(steering);
  g->setOffset(offset);
  g->setWidth(width);
  g->setDepth(depth);
  return withDescriptors(std::move(g), frameDescriptor(200, 160, 0.2, 0.25), 128, 256);
}

// The radii are in the units of `cs` and the opening angle is in degrees. The depth follows from
// the radii: 20 and 70 give the 50 expected in UniformsOfTheKinds.
template <typename G>
std::unique_ptr<G> fan(CoordinateSystem cs, bool topDown, Eigen::Vector2d offset, double r, double R, double a) {
  auto g = std::make_unique<G>(cs);
  g->setTopDown(topDown);
  g->setOffset(offset);
  g->setShortRadius(r);
  g->setLongRadius(R);
  g->setOpeningAngle(a);
  return withDescriptors(std::move(g), frameDescriptor(300, 240, 0.3, 0.3), 96, 512);
}

std::unique_ptr<FrameGeometry> steered(bool topDown, double steering) {
  auto g = fan<FrameGeometryConvexSteered>(CoordinateSystem::Image, topDown, {0, -30}, 25, 85, 30);
  g->setSteeringAngle(steering);
  return g;
}

// The offset has to suit the coordinate system: image coordinates have their origin at the frame's
// centre, while (150, 20) is halfway across a frame 300 pixels wide. The radii 4 and 60 are passed
// unchanged, so they count pixels in the second case.
std::unique_ptr<FrameGeometry> sector(bool topDown, double curvature, CoordinateSystem cs = CoordinateSystem::Image) {
  auto g = fan<FrameGeometrySector>(cs, topDown, cs == CoordinateSystem::Image ? Eigen::Vector2d(0, -30)
                                                                               : Eigen::Vector2d(150, 20), 4, 60, 40);
  g->setBottomCurvature(curvature);
  return g;
}

struct TransformCase {
  const char* name;
  // A factory rather than a geometry, because an initializer list copies its elements and a
  // unique_ptr cannot be copied. Each call also gives the test a fresh object.
  std::function<std::unique_ptr<FrameGeometry>()> make;
};

const std::vector<TransformCase>& transformCases() {
  static const std::vector<TransformCase> cases = {
      {"linear, steered", [] { return linear(CoordinateSystem::Image, true, 10, {1, -18}, 30, 35); }},
      {"linear, bottom-up, in pixels",
       [] { return linear(CoordinateSystem::Pixels, false, -20, {100, 150}, 120, 130); }},
      {"convex", [] { return fan<FrameGeometryConvex>(CoordinateSystem::Image, true, {0, -30}, 20, 80, 35); }},
      {"convex, bottom-up, in pixels",
       [] { return fan<FrameGeometryConvex>(CoordinateSystem::Pixels, false, {150, 200}, 60, 190, 50); }},
      {"steered convex", [] { return steered(true, 12); }},
      {"steered convex, negative, bottom-up", [] { return steered(false, -20); }},
      {"steered convex, below the unsteered limit", [] { return steered(true, 0.0005); }},
      {"sector, straight bottom", [] { return sector(true, 0); }},
      {"sector, curved bottom", [] { return sector(true, 0.7); }},
      {"sector, bottom-up, in pixels", [] { return sector(false, 1, CoordinateSystem::Pixels); }},
  };
  return cases;
}

/// Runs the evaluation shader over `points` (at most gridSize x gridSize) in mode 0, 1 or 2.
std::vector<Eigen::Vector2d> evaluate(const GlGeometricTransform& transform, const std::vector<Eigen::Vector2f>& points,
                                      int mode) {
  const auto program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "GeometryGlTest/Evaluate.frag",
                                                         transform.programDefinition());
  EXPECT_EQ(transform.setIncludeArguments(*program, transform.multiIncludeName()), 0);
  program->setArgument("u_mode", mode);

  // Sized for the full grid whatever the number of points, and more points than that would be
  // written past its end. Point i goes to texel (i % 41, i / 41), so point 100 lands at (18, 2).
  // Unused texels stay (0, 0) and their results are not read back.
  std::vector<float> input(gridSize * gridSize * 2, 0.0f);
  for (size_t i = 0; i < points.size(); ++i) {
    input[2 * i] = points[i].x();
    input[2 * i + 1] = points[i].y();
  }
  const GlImage in(PixelType::Float, gridSize, gridSize, 1, 2, 0, input.data());
  GlImage out(PixelType::Float, gridSize, gridSize, 1, 4);
  {
    // Declared first in the block and so destroyed last: the previous viewport, framebuffer and
    // program come back after the temporary framebuffer is gone.
    GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::Viewport) | GL::StateGuard::State::Framebuffer |
                         GL::StateGuard::State::Program);
    GL::Framebuffer framebuffer;
    framebuffer.attach(out.texture(), 0);
    framebuffer.setDrawBuffers();
    framebuffer.bind();
    framebuffer.checkComplete();
    const GL::FullscreenSquare square;
    // The viewport must match the texture size so that each fragment reads its own texel: the
    // fragment centred at (18.5, 2.5) truncates to (18, 2) in the shader.
    glViewport(0, 0, gridSize, gridSize);
    program->enable();
    in.bind(0);
    square.drawFilled();
    in.unbind();
  }
  GL::throwOnGlError("evaluating the transform");
  const auto result = out.download();
  // The cast is unchecked and relies on `out` having been created with PixelType::Float. Of its
  // four channels the first two hold the mapped point.
  const auto& values = static_cast<const TypedImage<float>&>(*result);
  std::vector<Eigen::Vector2d> mapped;
  for (size_t i = 0; i < points.size(); ++i) {
    const int x = static_cast<int>(i % gridSize), y = static_cast<int>(i / gridSize);
    mapped.emplace_back(values.at(x, y, 0, 0), values.at(x, y, 0, 1));
  }
  return mapped;
}

// The longer side of the bounding box, in the geometry's own units. Scaling the tolerance by it
// lets one constant serve both millimetres and pixels: an extent of 100 allows a difference of
// 0.002.
double extent(const FrameGeometry& g) {
  const Geometry::AlignedBox box = g.bounds();
  return (box.max() - box.min()).head<2>().maxCoeff();
}

class GlGeometricTransformGlTest : public Velkaron::US::Testing::PluginShaderTest {};

}  // namespace

TEST_F(GlGeometricTransformGlTest, PrescanToFrameMatchesTransformPoint) {
  for (const TransformCase& c : transformCases()) {
    SCOPED_TRACE(c.name);
    const auto g = c.make();
    const auto transform = g->glGeometricTransform();
    ASSERT_NE(transform, nullptr);
    // A grid a little beyond the fan on every side.
    std::vector<Eigen::Vector2f> uv;
    for (int j = 0; j < gridSize; ++j)
      for (int i = 0; i < gridSize; ++i)
        uv.emplace_back(-0.1f + 1.2f * i / (gridSize - 1), -0.1f + 1.2f * j / (gridSize - 1));
    const std::vector<Eigen::Vector2d> gpu = evaluate(*transform, uv, 0);
    const double tolerance = frameTolerance * extent(*g);
    for (size_t k = 0; k < uv.size(); ++k) {
      // The CPU gets the already rounded float coordinates, widened to double, so both sides map
      // exactly the same point and input rounding does not count as a difference.
      const Eigen::Vector2d cpu = g->transformPoint(uv[k].cast<double>(), FrameGeometry::PrescanToFrame);
      // A NaN from the shader fails this comparison too. The first failure ends the whole test,
      // including the cases still to come.
      ASSERT_LE((gpu[k] - cpu).norm(), tolerance)
          << "uv " << uv[k].transpose() << ": GPU " << gpu[k].transpose() << ", CPU " << cpu.transpose();
    }
  }
}

TEST_F(GlGeometricTransformGlTest, FrameToPrescanMatchesTransformPoint) {
  for (const TransformCase& c : transformCases()) {
    SCOPED_TRACE(c.name);
    const auto g = c.make();
    const auto transform = g->glGeometricTransform();
    ASSERT_NE(transform, nullptr);
    // Frame points over the fan's bounding box and a margin around it.
    const Geometry::AlignedBox box = g->bounds();
    const Eigen::Vector2d lo = box.min().head<2>(), size = (box.max() - box.min()).head<2>();
    std::vector<Eigen::Vector2f> points;
    for (int j = 0; j < gridSize; ++j)
      for (int i = 0; i < gridSize; ++i)
        points.push_back((lo + Eigen::Vector2d(size.x() * (-0.1 + 1.2 * i / (gridSize - 1)),
                                               size.y() * (-0.1 + 1.2 * j / (gridSize - 1))))
                             .cast<float>());
    const std::vector<Eigen::Vector2d> gpu = evaluate(*transform, points, 1);
    int compared = 0;
    for (size_t k = 0; k < points.size(); ++k) {
      // Read back from the float that was uploaded, not recomputed in double, for the same reason
      // as in the prescan-to-frame test.
      const Eigen::Vector2d p = points[k].cast<double>();
      const Eigen::Vector2d cpu = g->transformPoint(p, FrameGeometry::FrameToPrescan);
      // Compared around the fan, where scan conversion samples; far outside it (and near a
      // fan's apex, which no scan line reaches) the mapping is ill-conditioned and unused.
      if (!cpu.allFinite() || (cpu.array() < -0.25).any() || (cpu.array() > 1.25).any())
        continue;
      ++compared;
      ASSERT_LE((gpu[k] - cpu).norm(), prescanTolerance)
          << "point " << p.transpose() << ": GPU " << gpu[k].transpose() << ", CPU " << cpu.transpose();
    }
    // Keeps the test from passing because nearly everything was skipped: 1681 / 3 is 560 in
    // integers, so at least 561 points must have been compared.
    EXPECT_GT(compared, gridSize * gridSize / 3);
  }
}

// Mode 2 ignores the point, but one is still needed to get a result back. Exact comparison works
// because 128 and 256 are representable in float.
TEST_F(GlGeometricTransformGlTest, PrescanSizeReachesTheProgram) {
  const auto g = linear(CoordinateSystem::Image, true, 0, {0, 0}, 10, 10);
  const std::vector<Eigen::Vector2d> size = evaluate(*g->glGeometricTransform(), {{0.0f, 0.0f}}, 2);
  EXPECT_EQ(size[0], Eigen::Vector2d(128, 256));
}

namespace {

// The uniforms a transform sets, read back from a program that includes it.
struct Uniforms {
  explicit Uniforms(const GlGeometricTransform& transform)
      : program(GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "GeometryGlTest/Evaluate.frag",
                                                  transform.programDefinition())) {
    transform.setIncludeArguments(*program, "transform");
  }
  // The query writes as many floats as the uniform has components, so the buffer fits a float or a
  // vec2 but nothing larger. That is also why scalar() can go through here and take x.
  Eigen::Vector2f vec2(const std::string& name) const {
    std::array<float, 2> v{};
    glGetUniformfv(program->id(), location(name), v.data());
    return {v[0], v[1]};
  }
  float scalar(const std::string& name) const { return vec2(name).x(); }
  bool flag(const std::string& name) const {
    GLint v = -1;
    glGetUniformiv(program->id(), location(name), &v);
    return v != 0;
  }
  // A uniform that is missing or was dropped by the linker has location -1. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  GLint location(const std::string& name) const {
    const GLint l = glGetUniformLocation(program->id(), ("u_transform" + name).c_str());
    EXPECT_GE(l, 0) << name;
    return l;
  }
  std::unique_ptr<GL::Program> program;
};

}  // namespace

TEST_F(GlGeometricTransformGlTest, UniformsOfTheKinds) {
  {
    // The geometry and the transform are temporaries that die at the end of this statement; the
    // values remain in the program that `u` owns.
    const Uniforms u(*linear(CoordinateSystem::Image, false, 10, {1, -18}, 30, 35)->glGeometricTransform());
    EXPECT_EQ(u.scalar("SteeringAngleRad"), 0.17453292f);
    EXPECT_FALSE(u.flag("IsTopDown"));
    EXPECT_EQ(u.vec2("Offset"), Eigen::Vector2f(1, -18));
    // Width and depth of the fan, not the 200 x 160 size of the frame.
    EXPECT_EQ(u.vec2("ImageSize"), Eigen::Vector2f(30, 35));
    EXPECT_EQ(u.vec2("PrescanSize"), Eigen::Vector2f(128, 256));
  }
  for (const bool topDown : {true, false}) {
    const auto g = fan<FrameGeometryConvex>(CoordinateSystem::Image, topDown, {0, 0}, 20, 70, 30);
    const Uniforms u(*g->glGeometricTransform());
    // The apex lies one short radius behind the offset, against the beam direction, so its sign
    // flips with the orientation.
    EXPECT_EQ(u.vec2("Apex"), Eigen::Vector2f(0, topDown ? -20 : 20));
    EXPECT_EQ(u.flag("IsTopDown"), topDown);
    EXPECT_EQ(u.scalar("Steering"), 0.0f) << "a convex fan is never steered";
    EXPECT_EQ(u.scalar("OpeningAngleRad"), static_cast<float>(30 * M_PI / 180));
    EXPECT_EQ(u.scalar("Depth"), 50.0f);
    EXPECT_EQ(u.scalar("ShortRadius"), 20.0f);
    EXPECT_EQ(u.vec2("PrescanSize"), Eigen::Vector2f(96, 512));
  }
  {
    const Uniforms u(*steered(true, 12)->glGeometricTransform());
    EXPECT_EQ(u.scalar("Steering"), static_cast<float>(12 * 3.141592653589793 / 180));
    // The offset's y of -30 minus the short radius of 25.
    EXPECT_EQ(u.vec2("Apex"), Eigen::Vector2f(0, -55));
  }
  {
    // Two sectors that differ only in the bottom curvature differ only in Depth.
    const auto straight = sector(true, 0), curved = sector(true, 0.8);
    const Uniforms a(*straight->glGeometricTransform()), b(*curved->glGeometricTransform());
    for (const char* name : {"OpeningAngleRad", "ShortRadius"})
      EXPECT_EQ(a.scalar(name), b.scalar(name)) << name;
    for (const char* name : {"Apex", "PrescanSize"})
      EXPECT_EQ(a.vec2(name), b.vec2(name)) << name;
    EXPECT_EQ(a.flag("IsTopDown"), b.flag("IsTopDown"));
    EXPECT_EQ(a.scalar("Depth"), static_cast<float>(straight->depth()));
    EXPECT_EQ(b.scalar("Depth"), static_cast<float>(curved->depth()));
    // Without this the two checks above would also pass if depth() ignored the curvature.
    EXPECT_NE(a.scalar("Depth"), b.scalar("Depth"));
  }
}
