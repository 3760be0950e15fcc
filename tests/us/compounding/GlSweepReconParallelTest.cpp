// Parallel mode: slices reconstructed from the frames facing them.
#include "ReconstructionTestSupport.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::ReconTesting;

namespace {

class GlSweepReconParallelTest : public ReconstructionTest {};

/// A view lying in a plane parallel to the frames of parallelPoses (normal along world y) at
/// the given y, its pixels on the frames' pixel grid.
View frameAlignedView(double y) {
  View v;
  v.pose = US::Testing::pose(US::Testing::uprightRotation(), Eigen::Vector3d(0, y, 0));
  v.halfWidth = kFrameWidth * kPixel / 2;
  v.halfHeight = kFrameHeight * kPixel / 2;
  v.width = kFrameWidth;
  v.height = kFrameHeight;
  return v;
}

/// The 8-bit value frame k (at world y = ys[k]) holds below world point p.
double frameValueBelow(const Eigen::Vector3d& p, double frameY) {
  return std::clamp(std::round(linearPhantom(Eigen::Vector3d(p.x(), frameY, p.z()))), 0.0, 255.0);
}

TEST_F(GlSweepReconParallelTest, SliceBetweenFramesInterpolatesTheTwoNearest) {
  const std::vector<double> ys = range(0.0, 0.5, 20);
  auto sweep = phantomSweep(parallelPoses(ys));
  for (const bool nearest : {false, true}) {
    SCOPED_TRACE(nearest ? "nearest" : "linear");
    GlSweepReconstruction renderer;
    renderer.setMode(GlSweepReconstruction::Parallel);
    renderer.setNearestNeighbor(nearest);
    renderer.setSweep(sweep.get());
    // 3.3 mm: 0.3 mm past the frame at 3.0 and 0.2 mm before the frame at 3.5.
    const View view = frameAlignedView(3.3);
    const Drawn drawn = draw(renderer, view);
    const Comparison c = compare(
        drawn, view,
        [&](const Eigen::Vector3d& p, double& want) {
          const double below = frameValueBelow(p, 3.0), above = frameValueBelow(p, 3.5);
          want = (nearest ? above : 0.4 * below + 0.6 * above) / 255.0;
          return true;
        },
        // Float targets keep the frame values exactly; the weights are exact in float.
        1e-4);
    EXPECT_EQ(c.compared, kFrameWidth * kFrameHeight);
    EXPECT_EQ(c.wrong, 0) << "worst " << c.worst << " at " << c.worstAt.transpose();
  }
}

/// Which frames take part, shown by whether anything is drawn at the centre of the slice.
struct ParallelSelectionCase {
  std::string name;
  std::vector<Eigen::Matrix4d> poses;
  double sliceY;
  bool drawn;
};

void PrintTo(const ParallelSelectionCase& c, std::ostream* out) { *out << c.name; }

class ParallelFrameChoice : public ReconstructionTest,
                                          public ::testing::WithParamInterface<ParallelSelectionCase> {};

/// Eight frames through the slice centre, turned about world x (so tilted against the slice
/// plane, whose normal is world y) by `degrees`.
std::vector<Eigen::Matrix4d> tiltedFrames(double degrees, int count = 8) {
  std::vector<Eigen::Matrix4d> poses;
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
  for (int k = 0; k < count; ++k)
    poses.push_back(US::Testing::pose(turn * US::Testing::uprightRotation(), Eigen::Vector3d(0, 0.1 * k, 0)));
  return poses;
}

TEST_P(ParallelFrameChoice, Drawn) {
  const ParallelSelectionCase& c = GetParam();
  auto sweep = phantomSweep(c.poses);
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Parallel);
  renderer.setSweep(sweep.get());
  const View view = frameAlignedView(c.sliceY);
  constexpr float background = 0.25f;
  const Drawn drawn = draw(renderer, view, background);
  const float centre = drawn.valueAt(kFrameWidth / 2, kFrameHeight / 2);
  EXPECT_EQ(centre != background, c.drawn) << "centre value " << centre;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParallelFrameChoice,
    ::testing::Values(
        ParallelSelectionCase{"SevenFrames", parallelPoses(range(0.0, 0.5, 7)), 1.2, false},
        ParallelSelectionCase{"EightFrames", parallelPoses(range(0.0, 0.5, 8)), 1.2, true},
        ParallelSelectionCase{"Perpendicular", tiltedFrames(90), 0.2, false},
        ParallelSelectionCase{"SixtyDegrees", tiltedFrames(60), 0.2, false},
        ParallelSelectionCase{"FiftyDegrees", tiltedFrames(50), 0.2, true},
        ParallelSelectionCase{"TenMillimetresAway", parallelPoses(range(10.0, 0.5, 8)), 0.0, true},
        ParallelSelectionCase{"TenPointZeroOneAway", parallelPoses(range(10.01, 0.5, 8)), 0.0, false},
        ParallelSelectionCase{"FrameInThePlane", parallelPoses(range(0.0, 0.5, 8)), 0.0, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(GlSweepReconParallelTest, FrameInThePlaneIsShownAsItIs) {
  auto sweep = phantomSweep(parallelPoses(range(0.0, 0.5, 8)));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Parallel);
  renderer.setSweep(sweep.get());
  const View view = frameAlignedView(0.0);
  const Comparison c = compare(
      draw(renderer, view), view,
      [](const Eigen::Vector3d& p, double& want) {
        want = frameValueBelow(p, 0.0) / 255.0;
        return true;
      },
      1e-4);
  EXPECT_EQ(c.wrong, 0) << "worst " << c.worst;
}

TEST_F(GlSweepReconParallelTest, ResizingRemakesTargetsAndStateIsRestored) {
  auto sweep = phantomSweep(parallelPoses(range(0.0, 0.5, 10)));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Both);
  renderer.setSweep(sweep.get());
  View view = frameAlignedView(1.2);
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "states on before" : "states off before");
    enabled ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    enabled ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    draw(renderer, view);
    EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST) == GL_TRUE, enabled);
    EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, enabled);
    EXPECT_EQ(glIsEnabled(GL_DEPTH_CLAMP) == GL_TRUE, false);
    ASSERT_EQ(renderer.parallelTargets().size(), 5u);
    EXPECT_EQ(renderer.parallelTargets()[0]->width(), view.width);
    EXPECT_EQ(renderer.parallelTargets()[4]->height(), view.height);
    view.width /= 2;  // the next draw is smaller
    view.height /= 2;
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
}

}  // namespace
