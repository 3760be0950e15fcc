/*
 * Tests the slice renderer for ultrasound sweeps, first by its settings and plane geometry alone,
 * then by drawn pixels. The pixel tests share one path: a phantom sweep and a view go through
 * drawSweepSlice into a float image, and sweepPixel reads back the red channel, where a negative
 * value marks a pixel that was not drawn. Drawn values are compared with the frame's stored
 * pixels, with the linear phantom or with a second drawing by the same renderer. GL set-up waits
 * for the first render, so settings made earlier must survive until then.
 */
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/Selection.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/compounding/ReconstructionTestSupport.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace Velkaron::US {
namespace {

using namespace ReconTesting;

Eigen::Matrix4d sweepRendererTranslation(const Eigen::Vector3d& t) {
  // Multiplied on the right of a pose, this shifts along the pose's own axes; on the left it
  // shifts along the world axes.
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

Eigen::Matrix4d sweepRendererTurn(double degrees, const Eigen::Vector3d& axis) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // AngleAxisd needs a unit axis, so callers may pass directions such as {1, 2, 3} without
  // normalising them.
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, axis.normalized()).toRotationMatrix();
  return m;
}

// A half turn about x: y and z change sign and x stays. With two signs changed the determinant is
// still 1, so the result is a proper rotation and not a mirror image.
const Eigen::Matrix4d kSweepRendererFlip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();

TEST(GlSliceRendererSweepTest, TolerancesSharpeningAndKernelSizesKeepTheirLimits) {
  GlSliceRendererSweep renderer;  // no GL context: set-up waits for the first render
  EXPECT_EQ(renderer.name(), "Ultrasound Sweep Rendering");
  renderer.setOriginalPlaneAngleTolerance(0);
  // Zero is raised to a small positive limit: 1e-6 radians is 1e-6 * 180 / pi = 5.7296e-5 degrees.
  EXPECT_NEAR(renderer.originalPlaneAngleTolerance(), 5.7296e-5, 1e-8);
  // Translation comes first, then the angle. The two are limited separately: -3 is raised to 1e-6
  // while the valid 2 degrees passes through.
  renderer.setOriginalPlaneTolerance(-3, 2);
  EXPECT_EQ(renderer.originalPlaneTranslationTolerance(), 1e-6);
  EXPECT_NEAR(renderer.originalPlaneAngleTolerance(), 2, 1e-12);

  // The factor is limited from below at 0 and the angle weighting from above at 1.
  renderer.setSharpening(-1, 2);
  EXPECT_EQ(renderer.sharpenFactor(), 0);
  EXPECT_EQ(renderer.sharpenAngleWeighting(), 1);
  // NaN turns into a factor of 1. The factor was 0 before the call, so this also shows that the
  // old value is not simply kept.
  renderer.setSharpening(std::nan(""), 0.25);
  EXPECT_EQ(renderer.sharpenFactor(), 1);
  Properties p;
  p.setParam("sharpenFactor", 2.0);
  renderer.configure(&p);
  EXPECT_EQ(renderer.sharpenFactor(), 2) << "configure takes the value as it is";

  // 3 mm worth of view pixels, at most 100, made odd.
  const std::pair<double, int> kernels[] = {{0.01, 101}, {1.0, 3}, {0.75, 5}, {1.5, 3}, {3.0, 1}, {4.0, 1},
                                            {0.0, 101},  {-1.0, 101}, {std::nan(""), 101},
                                            {std::numeric_limits<double>::infinity(), 1}};
  // For example, 3 / 0.75 = 4 becomes 5, 3 / 1.5 = 2 becomes 3, and 3 / 0.01 = 300 is cut to 100
  // and becomes 101. Zero, negative and NaN sizes give the largest kernel, an infinite size the
  // smallest.
  for (const auto& [pixelSize, size] : kernels)
    EXPECT_EQ(GlSliceRendererSweep::sharpenKernelSize(pixelSize), size) << pixelSize;
}

TEST(GlSliceRendererSweepTest, ConfigurationWritesTheParametersInOrder) {
  GlSliceRendererSweep renderer;
  renderer.setCompoundingMode(GlSliceRendererSweep::BackwardCompounding);
  renderer.setShowAll(true);
  Properties written;
  renderer.configuration(&written);
  // Comparing whole vectors checks the order of the names as well as their presence.
  EXPECT_EQ(written.paramNames(),
            (std::vector<std::string>{"showAll", "compoundingMode", "interpolationMode", "sharpenFactor",
                                      "sharpenAngleWeighting"}))
      << "no thickness before the reconstruction exists";
  EXPECT_EQ(written.paramAttribute("compoundingMode", "values"), "Direct rendering, Backward Compounding");
  EXPECT_EQ(written.paramAttribute("compoundingMode", "kind"), "8");
  EXPECT_EQ(written.paramAttribute("showAll", "label"), "Ignore selection (show all frames)");

  // A fresh renderer reads back what the first one wrote. The interpolation mode was not set
  // above, so its default has to survive the round trip too.
  GlSliceRendererSweep read;
  read.configure(&written);
  EXPECT_TRUE(read.showAll());
  EXPECT_EQ(read.compoundingMode(), GlSliceRendererSweep::BackwardCompounding);
  EXPECT_EQ(read.interpolationMode(), GlSliceRendererSweep::Linear);
}

// Views make their renderers before any GL context exists; a configured frame thickness is
// kept for the reconstruction made at the first render, as setFrameThickness keeps it.
TEST(GlSliceRendererSweepTest, ConfiguredThicknessWaitsForTheReconstruction) {
  std::unique_ptr<GlSliceRendererSweep> renderer;
  // A GL context is current per thread, so a new thread starts without one even if the test's own
  // thread has one. The join comes before the renderer is used, so the two threads do not touch it
  // at once.
  std::thread([&] {
    ASSERT_FALSE(GL::ContextManager::hasCurrentContext());
    renderer = std::make_unique<GlSliceRendererSweep>();
  }).join();
  Properties p;
  p.setParam("thickness", 3.5);
  renderer->configure(&p);
  EXPECT_EQ(renderer->frameThickness(), 3.5);
}

TEST(GlSliceRendererSweepTest, OriginalPlaneTestTakesInPlaneShiftsAndTheBackSide) {
  GlSliceRendererSweep renderer;
  // The pose is shifted and turned about an oblique axis, so a test that mixed up world and frame
  // axes would fail. The cases multiply their offsets on the right, which makes {8, -3, 0} a move
  // within the plane despite the tilt.
  const Eigen::Matrix4d frame = sweepRendererTranslation({5, -7, 12}) * sweepRendererTurn(30, {1, 2, 3});
  struct PlaneCase {
    const char* what;
    Eigen::Matrix4d slice;
    bool original;
    bool flipped;
  };
  // The default tolerances must be tighter than 0.01 mm and 0.01 degrees. A quarter turn within
  // the plane is rejected as well, although the plane itself stays the same.
  const PlaneCase cases[] = {
    {"the frame itself", frame, true, false},
    {"moved within the plane", frame * sweepRendererTranslation({8, -3, 0}), true, false},
    {"0.01 mm off the plane", frame * sweepRendererTranslation({0, 0, 0.01}), false, false},
    {"seen from behind", frame * kSweepRendererFlip, true, true},
    {"behind and moved", frame * kSweepRendererFlip * sweepRendererTranslation({4, 4, 0}), true, true},
    {"turned 0.01 degrees", frame * sweepRendererTurn(0.01, {0, 1, 0}), false, false},
    {"turned in the plane", frame * sweepRendererTurn(90, {0, 0, 1}), false, false},
  };
  for (const PlaneCase& c : cases) {
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails.
    bool flipped = !c.flipped;
    EXPECT_EQ(renderer.isOriginalPlane(Slice(c.slice, 10, 10), frame, &flipped), c.original) << c.what;
    // The side is compared only for original planes; for the others its value is left open.
    if (c.original) {
      EXPECT_EQ(flipped, c.flipped) << c.what;
    }
  }
  Eigen::Matrix4d broken = frame;
  broken(0, 0) = std::nan("");
  // A NaN in the pose must lead to a rejection. The call also leaves out the flipped pointer,
  // which is optional.
  EXPECT_FALSE(renderer.isOriginalPlane(Slice(broken, 10, 10), frame));
  // The wider limits now accept 0.05 degrees and the same 0.01 mm offset that was rejected above.
  renderer.setOriginalPlaneTolerance(0.02, 0.1);
  EXPECT_TRUE(renderer.isOriginalPlane(Slice(frame * sweepRendererTurn(0.05, {0, 1, 0}), 10, 10), frame));
  EXPECT_TRUE(renderer.isOriginalPlane(Slice(frame * sweepRendererTranslation({0, 0, 0.01}), 10, 10), frame));
}

TEST(GlSliceRendererSweepTest, BoundingTransformDefaultPoseAndExtent) {
  Eigen::Matrix4d transform;
  Eigen::Vector3d extent;
  UltrasoundSweep empty;
  // Eigen leaves both outputs uninitialised, so identity and zero show that an empty sweep still
  // writes them.
  GlSliceRendererSweep::boundingTransform(empty, transform, extent);
  EXPECT_EQ(transform, Eigen::Matrix4d::Identity());
  EXPECT_EQ(extent, Eigen::Vector3d::Zero());

  const auto single = phantomSweep({sweepRendererTranslation({3, 4, 5})});
  // One frame gives no sweep direction: the transform stays the identity despite the frame's
  // shift, and the extent is the 50 x 40 mm frame with no depth.
  GlSliceRendererSweep::boundingTransform(*single, transform, extent);
  EXPECT_EQ(transform, Eigen::Matrix4d::Identity());
  EXPECT_EQ(extent, Eigen::Vector3d(50, 40, 0));
  GlSliceRendererSweep renderer;
  EXPECT_EQ(renderer.defaultPose(*single, Slice::Sagittal), Slice::planePose(Slice::Sagittal))
      << "one frame keeps the anatomical pose through the origin";

  // Upright frames (frame y = world z) at y = -10 .. 10: box x = y x z = -world x.
  const auto parallel = phantomSweep(parallelPoses(range(-10, 2, 11)));
  GlSliceRendererSweep::boundingTransform(*parallel, transform, extent);
  EXPECT_TRUE(transform.col(1).head<3>().isApprox(Eigen::Vector3d(0, 0, 1)));
  EXPECT_TRUE(transform.col(2).head<3>().isApprox(Eigen::Vector3d(0, 1, 0)));
  EXPECT_TRUE(transform.col(0).head<3>().isApprox(Eigen::Vector3d(-1, 0, 0)));
  // The depth is the distance between the outermost frames, 10 - (-10) = 20 mm.
  EXPECT_TRUE(extent.isApprox(Eigen::Vector3d(50, 40, 20)));
  // The frames lie evenly about y = 0, so the coronal pose needs no shift away from the origin.
  const Eigen::Matrix4d coronal = renderer.defaultPose(*parallel, Slice::Coronal);
  EXPECT_TRUE(coronal.isApprox(Slice::planePose(Slice::Coronal) * Eigen::Matrix4d::Identity()));
  // Axial slice: its x runs along the box x (the frame width, plus 100), its y along the
  // sweep direction.
  EXPECT_TRUE(renderer.extent(Slice(Eigen::Matrix4d::Identity(), 1, 1), *parallel).isApprox(Eigen::Vector2d(150, 20)));
  // Coronal slice: x along the box x, y along world -z, the frame height.
  EXPECT_TRUE(renderer.extent(Slice(coronal, 1, 1), *parallel).isApprox(Eigen::Vector2d(150, 40)));
}

TEST(GlSliceRendererSweepTest, LinkedSweepsStartOnTheLinkedPlanes) {
  const auto sweep = phantomSweep(parallelPoses(range(-10, 2, 11)));
  sweep->components().getOrCreate<SweepDisplayOptions>()->linkMPR = true;
  GlSliceRendererSweep renderer;
  // The linked index is the plane plus one, held within 1 to 3: plane 2 gives 3, -1 gives 1 as
  // plane 0 does, and 7 gives 3.
  const std::pair<int, int> planeToIndex[] = {{-1, 1}, {0, 1}, {1, 2}, {2, 3}, {7, 3}};
  for (const auto& [plane, index] : planeToIndex)
    EXPECT_TRUE(renderer.defaultPose(*sweep, static_cast<Slice::AnatomicalPlane>(plane))
                    .isApprox(SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, index, false)))
        << plane;
}

using GlSliceRendererSweepGlTest = US::Testing::PluginShadersTest;

/// Draws `slice` of the view through `renderer` into float RGBA pixels cleared to -1.
std::unique_ptr<MemImage> drawSweepSlice(GlSliceRendererSweep& renderer, const UltrasoundSweep& sweep,
                                         const View& view) {
  // A float format is needed to hold the clear value -1; a normalised one would clamp it to 0,
  // which is also a valid black pixel.
  GlImage value(PixelType::Float, view.width, view.height, 1, 4);
  GL::Framebuffer framebuffer;
  framebuffer.attach(value.texture(), 0);
  {
    // The guard lives only in this inner block, so it is released before the texture is
    // downloaded.
    const auto guard = framebuffer.guardedBind();
    framebuffer.setDrawBuffers();
    glViewport(0, 0, view.width, view.height);
    glClearColor(-1, -1, -1, -1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The clear colour is context state; putting it back keeps a later clear from filling with -1.
    glClearColor(0, 0, 0, 0);
    // The projection spans the view's half sizes in mm, so one pixel is 2 * halfWidth / width
    // wide. The pose maps view to world, hence its inverse as the view matrix.
    GL::ViewState state(GL::createOrtho(-view.halfWidth, view.halfWidth, -view.halfHeight, view.halfHeight, -1, 1),
                        view.pose.inverse());
    state.setViewport(0, 0, view.width, view.height);
    DisplayOptions2d options;
    // A window of 255 around 127.5 maps grey 0 to 0 and 255 to 1, which is why expected values are
    // divided by 255.
    options.setWindow(255);
    options.setLevel(127.5);
    renderer.render(state, view.slice(), const_cast<UltrasoundSweep&>(sweep), options, false);
  }
  return value.download();
}

float sweepPixel(const MemImage& image, int i, int j) {
  // Each pixel holds four floats, and the first is red.
  return static_cast<const float*>(image.data())[(j * image.width() + i) * 4];
}

TEST_F(GlSliceRendererSweepGlTest, PlaneInTheFocusFrameShowsTheFramesPixelsAlsoFromBehind) {
  const auto sweep = phantomSweep(fannedPoses(20, 9));
  sweep->setFocus(3);
  GlSliceRendererSweep renderer;
  // Nearest neighbour makes each output pixel one stored frame value, so the comparison needs no
  // allowance for blending.
  renderer.setInterpolationMode(GlSliceRendererSweep::NearestNeighbor);
  const Eigen::Matrix4d frame = sweep->matrix(3);
  const MemImage& pixels = *sweep->get(3)->mem();
  for (const bool behind : {false, true}) {
    View view;
    // The shift acts after the flip, in the view's own axes: seen from behind, {3, -2, 0} lands at
    // {3, 2, 0} in the frame.
    view.pose = frame * (behind ? kSweepRendererFlip : Eigen::Matrix4d::Identity()) *
                sweepRendererTranslation({3, -2, 0});
    view.halfWidth = 20;
    view.halfHeight = 15;
    view.width = 80;  // 0.5 mm per output pixel, like the frame
    view.height = 60;
    const auto drawn = drawSweepSlice(renderer, *sweep, view);
    int checked = 0;
    for (int j = 0; j < view.height; j += 7)
      for (int i = 0; i < view.width; i += 5) {
        const Eigen::Vector4d inFrame = frame.inverse() * view.world(i, j).homogeneous();
        // The frame's origin is the image centre and pixel centres have whole indices, so 0 mm
        // lies at (kFrameWidth - 1) / 2.
        const double x = inFrame.x() / kPixel + (kFrameWidth - 1) / 2.0;
        const double y = inFrame.y() / kPixel + (kFrameHeight - 1) / 2.0;
        // Leaves out the border and keeps the rounded indices inside the image, as 0.5 rounds to 1
        // and kFrameWidth - 1.5 to kFrameWidth - 1.
        if (x < 0.5 || y < 0.5 || x > kFrameWidth - 1.5 || y > kFrameHeight - 1.5)
          continue;
        const double expected = pixels.valueAsDouble(int(std::lround(x)), int(std::lround(y))) / 255.0;
        // One grey step is 1 / 255, about 0.0039, so a tolerance of 1e-3 does not let a
        // neighbouring grey value pass.
        EXPECT_NEAR(sweepPixel(*drawn, i, j), expected, 1e-3) << i << "," << j << " behind " << behind;
        ++checked;
      }
    // Without this the test would pass when every sample was skipped.
    EXPECT_GT(checked, 50);
  }
}

/// Compares the covered pixels of an oblique and an orthogonal plane through the fanned sweep
/// with the phantom; frames are at most 5 degrees apart, so linear interpolation between
/// them stays within 3 grey values of the linear phantom for at least 98 % of the pixels
/// (the rest lie along the outermost frames, where the parallel part blends in).
void expectPlanesMatchThePhantom(GlSliceRendererSweep& renderer, const UltrasoundSweep& sweep) {
  const View oblique = [] {
    View v = horizontalView(15, 0, -5);
    // The turn is multiplied on the right, so the plane tilts about its own diagonal and cuts the
    // frames at a slant.
    v.pose = v.pose * sweepRendererTurn(20, {1, 1, 0});
    return v;
  }();
  const View across = horizontalView(15, 0, -10);
  for (const View& view : {oblique, across}) {
    const auto drawn = drawSweepSlice(renderer, sweep, view);
    int compared = 0;
    int wrong = 0;
    // Pixels at the sweep's border (or the view's) mix covered and uncovered parts.
    auto inside = [&](int i, int j) {
      // Looks at the pixel and its eight neighbours. The bounds are tested first, so sweepPixel is
      // not called outside the image.
      for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di)
          if (i + di < 0 || j + dj < 0 || i + di >= view.width || j + dj >= view.height ||
              sweepPixel(*drawn, i + di, j + dj) < 0)
            return false;
      return true;
    };
    for (int j = 0; j < view.height; ++j)
      for (int i = 0; i < view.width; ++i) {
        if (!inside(i, j))
          continue;
        ++compared;
        if (std::abs(sweepPixel(*drawn, i, j) - linearPhantom(view.world(i, j)) / 255.0) > 3.0 / 255.0)
          ++wrong;
      }
    // At least a quarter of the view has to be covered, or a nearly empty drawing could pass.
    EXPECT_GT(compared, view.width * view.height / 4);
    // One in 50 is the 2 % allowed above; 5000 compared pixels may have 100 wrong ones.
    EXPECT_LE(wrong, compared / 50) << "of " << compared;
  }
}

TEST_F(GlSliceRendererSweepGlTest, ObliqueAndOrthogonalPlanesMatchThePhantomDirectAndBackward) {
  const auto sweep = phantomSweep(fannedPoses(20, 9));
  GlSliceRendererSweep renderer;
  expectPlanesMatchThePhantom(renderer, *sweep);
  // The same renderer goes on after it has already drawn, so the mode and thickness must also take
  // effect after set-up.
  renderer.setCompoundingMode(GlSliceRendererSweep::BackwardCompounding);
  renderer.setFrameThickness(6.0);
  expectPlanesMatchThePhantom(renderer, *sweep);
  EXPECT_EQ(renderer.frameThickness(), 6.0);

  // All frames selected but none in focus: backward compounding still finds the frames' format.
  const auto unfocused = phantomSweep(fannedPoses(20, 9));
  unfocused->setSelection(Selection::fromAll(unfocused->size()));
  ASSERT_EQ(unfocused->focus(), -1);
  expectPlanesMatchThePhantom(renderer, *unfocused);
}

TEST_F(GlSliceRendererSweepGlTest, HiddenSweepsDrawNothingAndOneSelectedFrameUsesAll) {
  const auto sweep = phantomSweep(fannedPoses(20, 9));
  GlSliceRendererSweep renderer;
  const View view = horizontalView(15, 0, -10);
  const auto all = drawSweepSlice(renderer, *sweep, view);
  Selection one;
  one.setSingle(4);
  sweep->setSelection(one);
  const auto fromOne = drawSweepSlice(renderer, *sweep, view);
  // Values must be exactly equal: with a single selected frame the drawing has to come from the
  // same frames as before.
  for (int j = 0; j < view.height; j += 3)
    for (int i = 0; i < view.width; i += 3)
      ASSERT_EQ(sweepPixel(*fromOne, i, j), sweepPixel(*all, i, j)) << i << "," << j;

  sweep->components().getOrCreate<SweepDisplayOptions>()->showInMPR = false;
  const auto hidden = drawSweepSlice(renderer, *sweep, view);
  // The clear value must survive in each sampled pixel; a drawn black would read 0 and fail.
  for (int j = 0; j < view.height; j += 3)
    for (int i = 0; i < view.width; i += 3)
      ASSERT_EQ(sweepPixel(*hidden, i, j), -1.0f);
}

TEST_F(GlSliceRendererSweepGlTest, SharpeningRaisesContrastAtAnEdgeAndKeepsARampInside) {
  // A step of 80 grey values across world x = 10 on top of the linear phantom.
  const auto sweep = phantomSweep(fannedPoses(20, 9), [](const Eigen::Vector3d& p) {
    return linearPhantom(p) + (p.x() > 10 ? 80.0 : 0.0);
  });
  GlSliceRendererSweep renderer;
  const View view = horizontalView(15, 0, -10);  // 0.5 mm per output pixel
  const auto plain = drawSweepSlice(renderer, *sweep, view);
  // Full sharpening without angle weighting, so the viewing angle plays no part in the comparison
  // with the plain drawing.
  renderer.setSharpening(1.0, 0.0);
  const auto sharp = drawSweepSlice(renderer, *sweep, view);

  const int row = view.height / 2;
  // Turns a world x into a pixel column; the view is centred on x = 15. At 0.5 mm per pixel the
  // kernel is 3 / 0.5 = 6, made 7, and reaches 3 pixels or 1.5 mm to each side. Samples 0.75 mm
  // from the step are therefore affected, while x = 20 is out of reach.
  auto column = [&](double x) { return int((x - (15 - view.halfWidth)) / (2 * view.halfWidth) * view.width); };
  // Just beyond the step the bright side gets brighter and the dark side darker.
  EXPECT_GT(sweepPixel(*sharp, column(10.75), row), sweepPixel(*plain, column(10.75), row) + 5.0f / 255.0f);
  EXPECT_LT(sweepPixel(*sharp, column(9.25), row), sweepPixel(*plain, column(9.25), row) - 5.0f / 255.0f);
  // Far from the step the ramp stays (a box blur of a ramp is the ramp).
  EXPECT_NEAR(sweepPixel(*sharp, column(20), row), sweepPixel(*plain, column(20), row), 3.0 / 255.0);
  // Only the signs are compared, so this holds whether or not the corner is covered.
  EXPECT_EQ(sweepPixel(*sharp, 0, 0) < 0, sweepPixel(*plain, 0, 0) < 0) << "uncovered pixels stay undrawn";
}

TEST_F(GlSliceRendererSweepGlTest, RendererMadeWithoutAContextSetsUpAtItsFirstRender) {
  std::unique_ptr<GlSliceRendererSweep> renderer;
  std::thread([&] {
    EXPECT_FALSE(GL::ContextManager::hasCurrentContext());
    renderer = std::make_unique<GlSliceRendererSweep>();
  }).join();
  renderer->setFrameThickness(4.0);  // kept until the reconstruction exists
  const auto sweep = phantomSweep(fannedPoses(20, 9));
  const View view = horizontalView(15, 0, -10);
  const auto drawn = drawSweepSlice(*renderer, *sweep, view);
  // An undrawn centre would still read -1, so a positive value shows that the late set-up
  // succeeded.
  EXPECT_GT(sweepPixel(*drawn, view.width / 2, view.height / 2), 0.0f);
  EXPECT_EQ(renderer->frameThickness(), 4.0);
}

}  // namespace
}  // namespace Velkaron::US
