#include "ReconstructionTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/compounding/SweepReconDirectComponent.h"
#include "us/geometry/FanMask.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <gtest/gtest.h>

#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::ReconTesting;

namespace {

constexpr float kBackground = 0.25f;

/// What a case expects where: the phantom inside, the background outside, nothing asked in
/// the band between (pixels whose neighbourhood reaches past the swept region).
struct Region {
  std::function<bool(const Eigen::Vector3d&)> inside;
  std::function<bool(const Eigen::Vector3d&)> outside;
};

struct Case {
  const char* name;
  std::vector<Eigen::Matrix4d> poses;
  View view;
  Region orthogonal;
  Region backward;
  /// Tolerance in grey values (of 255): the 8-bit rounding of the frames (0.5) plus what the
  /// geometry of the case adds.
  double tolerance;
};

/// Frames at y = 0 .. 19, x in [-25, 25], z in [-20, 20].
Region parallelRegion(double reachBeyondEnds) {
  return {[](const Eigen::Vector3d& p) { return std::abs(p.x()) <= 24.5 && p.y() >= 0 && p.y() <= 19; },
          [reachBeyondEnds](const Eigen::Vector3d& p) {
            return std::abs(p.x()) > 25.5 || p.y() < -reachBeyondEnds - 0.5 || p.y() > 19 + reachBeyondEnds + 0.5;
          }};
}

/// The fan about x = -40, y = 0: radius 15 .. 65, angle -20 .. 20 degrees.
Region fanRegion(double reachBeyondEnds) {
  const auto polar = [](const Eigen::Vector3d& p) {
    const Eigen::Vector2d q(p.x() + 40, p.y());
    return Eigen::Vector2d(q.norm(), std::atan2(q.y(), q.x()) * 180.0 / std::numbers::pi);
  };
  return {[polar](const Eigen::Vector3d& p) {
            const Eigen::Vector2d rp = polar(p);
            return rp.x() >= 16 && rp.x() <= 64 && std::abs(rp.y()) <= 19.5;
          },
          [polar, reachBeyondEnds](const Eigen::Vector3d& p) {
            const Eigen::Vector2d rp = polar(p);
            const double beyond = std::abs(rp.y()) - 20.0;
            return rp.x() < 14 || rp.x() > 66 || beyond * std::numbers::pi / 180.0 * rp.x() > reachBeyondEnds + 0.7;
          }};
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Backward mode reaches half the automatic frame thickness (1.75 x the frame spacing)
  // beyond the first and the last frame.
  out.push_back({"ParallelFrames", parallelPoses(range(0, 1, 20)), horizontalView(0, 9.5, 3.1), parallelRegion(0),
                 parallelRegion(0.875), 1.0});

  // A fan: between two frames the strip is a narrow wedge, drawn as a fan of triangles, so
  // positions inside it are off by a fraction of its width (at most 2.3 mm here).
  View fanView = horizontalView(0, 0, 3.1);
  fanView.halfWidth = 40;
  fanView.halfHeight = 30;
  fanView.width = 160;
  fanView.height = 120;
  const double fanSpacing = 40 * 2 * std::sin(std::numbers::pi / 180.0);  // between frame centres
  out.push_back({"FannedFrames", fannedPoses(20, 21), fanView, fanRegion(0), fanRegion(0.875 * fanSpacing), 2.0});

  // Every other frame turned by 180 degrees in its own plane: its line of intersection runs
  // the other way and must be stored reversed, or the strips twist.
  std::vector<Eigen::Matrix4d> flipped = parallelPoses(range(0, 1, 20));
  for (size_t i = 1; i < flipped.size(); i += 2)
    flipped[i].block<3, 3>(0, 0) = flipped[i].block<3, 3>(0, 0) * Eigen::Vector3d(-1, -1, 1).asDiagonal();
  out.push_back({"AlternatelyFlippedFrames", flipped, horizontalView(0, 9.5, 3.1), parallelRegion(0),
                 parallelRegion(0.875), 1.0});

  // The plane x - z = -5 passes through corner 0 of every frame (-25, y, -20): two edges
  // cross there, and the line runs from that corner to the top edge at x = 15.
  View cornerView;
  cornerView.pose.block<3, 1>(0, 0) = Eigen::Vector3d(1, 0, 1).normalized();
  cornerView.pose.block<3, 1>(0, 1) = Eigen::Vector3d(0, 1, 0);
  cornerView.pose.block<3, 1>(0, 2) = Eigen::Vector3d(1, 0, -1).normalized();
  cornerView.pose.block<3, 1>(0, 3) = Eigen::Vector3d(-5, 9.5, 0);
  cornerView.halfWidth = 40;
  const auto inTriangle = [](const Eigen::Vector3d& p) { return p.x() >= -24.5 && p.x() <= 14.5 && p.y() >= 0 && p.y() <= 19; };
  const auto outsideTriangle = [](double reach) {
    return [reach](const Eigen::Vector3d& p) {
      return p.x() < -25.5 || p.x() > 15.5 || p.y() < -reach - 0.5 || p.y() > 19 + reach + 0.5;
    };
  };
  out.push_back({"PlaneThroughFrameCorners", parallelPoses(range(0, 1, 20)), cornerView,
                 {inTriangle, outsideTriangle(0)}, {inTriangle, outsideTriangle(0.875)}, 1.0});
  return out;
}

class ReconstructedSlices : public ReconstructionTest,
                            public ::testing::WithParamInterface<std::tuple<Case, GlSweepReconstruction::Mode>> {};

TEST_P(ReconstructedSlices, MatchThePhantomInsideTheSweepAndKeepTheBackgroundOutside) {
  const auto& [c, mode] = GetParam();
  auto sweep = phantomSweep(c.poses);
  GlSweepReconstruction renderer;
  renderer.setMode(mode);
  ASSERT_EQ(renderer.mode(), mode);
  renderer.setSweep(sweep.get());
  const Drawn drawn = draw(renderer, c.view, kBackground);

  const Region& region = mode == GlSweepReconstruction::Backward ? c.backward : c.orthogonal;
  const Comparison inside = compare(drawn, c.view,
                                    [&](const Eigen::Vector3d& p, double& want) {
                                      want = linearPhantom(p) / 255.0;
                                      return region.inside(p);
                                    },
                                    c.tolerance / 255.0);
  EXPECT_GT(inside.compared, 500);
  EXPECT_EQ(inside.wrong, 0) << "worst " << inside.worst * 255 << " grey values at " << inside.worstAt.transpose();

  const Comparison outside = compare(drawn, c.view,
                                     [&](const Eigen::Vector3d& p, double& want) {
                                       want = kBackground;
                                       return region.outside(p);
                                     },
                                     0.0);
  EXPECT_GT(outside.compared, 100);
  EXPECT_EQ(outside.wrong, 0) << "drawn at " << outside.worstAt.transpose();
}

void PrintTo(const std::tuple<Case, GlSweepReconstruction::Mode>& c, std::ostream* out) {
  *out << std::get<0>(c).name << (std::get<1>(c) == GlSweepReconstruction::Backward ? "Backward" : "Orthogonal");
}

INSTANTIATE_TEST_SUITE_P(Modes, ReconstructedSlices,
                         ::testing::Combine(::testing::ValuesIn(cases()),
                                            ::testing::Values(GlSweepReconstruction::Orthogonal,
                                                              GlSweepReconstruction::Backward)));

class NearestNeighbourSlices : public ReconstructionTest,
                               public ::testing::WithParamInterface<GlSweepReconstruction::Mode> {};

TEST_P(NearestNeighbourSlices, TakeTheNearestPixelOfTheNearestFrame) {
  // Frames at integer y; the slice's pixel centres lie a quarter millimetre from the nearest
  // frame and half a pixel from the nearest frame pixel column, z = 3.1 a fifth of a pixel
  // from row 46: no pixel is a tie.
  const std::vector<Eigen::Matrix4d> poses = parallelPoses(range(0, 1, 20));
  auto sweep = phantomSweep(poses);
  GlSweepReconstruction renderer;
  renderer.setMode(GetParam());
  renderer.setNearestNeighbor(true);
  renderer.setSweep(sweep.get());
  const View view = horizontalView(0, 9.5, 3.1);
  const Drawn drawn = draw(renderer, view, kBackground);

  const Comparison c = compare(drawn, view,
                               [&](const Eigen::Vector3d& p, double& want) {
                                 if (std::abs(p.x()) >= 25 || p.y() < 0 || p.y() > 19)
                                   return false;
                                 const int frame = static_cast<int>(std::lround(p.y()));
                                 const int column = static_cast<int>(std::floor((p.x() + 25) / kPixel));
                                 const int row = static_cast<int>(std::floor((p.z() + 20) / kPixel));
                                 want = sweep->typed(frame)->pointer()[row * kFrameWidth + column] / 255.0;
                                 return true;
                               },
                               1e-5);
  EXPECT_GT(c.compared, 1000);
  EXPECT_EQ(c.wrong, 0) << "worst " << c.worst * 255 << " grey values at " << c.worstAt.transpose();
}

INSTANTIATE_TEST_SUITE_P(Modes, NearestNeighbourSlices,
                         ::testing::Values(GlSweepReconstruction::Orthogonal, GlSweepReconstruction::Backward),
                         [](const auto& info) {
                           return info.param == GlSweepReconstruction::Backward ? "Backward" : "Orthogonal";
                         });

class MaskedFrames : public ReconstructionTest, public ::testing::WithParamInterface<GlSweepReconstruction::Mode> {};

TEST_P(MaskedFrames, MaskedOutPixelsDoNotDarkenTheMaskBorder) {
  // Frames whose pixels right of x = 10 mm hold 0 and are masked out by their value, as the
  // zero background around a fan is. A plain bilinear read would mix those zeros into the
  // values within a pixel of the border (up to half the value); the masked pixels must take
  // no part, so the phantom runs on unchanged up to the border and nothing is drawn beyond.
  constexpr double kBorder = 10.0;
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
  for (int i = 0; i < sweep->size(); ++i)
    for (int y = 0; y < kFrameHeight; ++y)
      for (int x = 0; x < kFrameWidth; ++x)
        if (pixelToWorld(sweep->matrix(i), x, y).x() > kBorder)
          sweep->typed(i)->pointer()[y * kFrameWidth + x] = 0;
  sweep->setMask(std::make_shared<IntensityMask>(PixelType::UByte, 0.0));

  GlSweepReconstruction renderer;
  renderer.setMode(GetParam());
  renderer.setSweep(sweep.get());
  // Pixel centres 0.2 mm off the frames' pixel centres: the last inside column (9.75 mm) and
  // the first masked one (10.25 mm) are both read for the view pixel at 9.95 mm.
  View view = horizontalView(0.2, 9.5, 3.1);
  if (GetParam() == GlSweepReconstruction::Parallel) {
    view.pose = US::Testing::pose(US::Testing::uprightRotation(), Eigen::Vector3d(0.2, 9.3, 0));
    view.halfHeight = 19;
    view.height = 76;
  }
  const Drawn drawn = draw(renderer, view, kBackground);
  const auto onFrames = [&](const Eigen::Vector3d& p) { return std::abs(p.z()) < 19 && p.y() >= 0 && p.y() <= 19; };

  const Comparison inside = compare(drawn, view,
                                    [&](const Eigen::Vector3d& p, double& want) {
                                      want = linearPhantom(p) / 255.0;
                                      return onFrames(p) && p.x() > -24 && p.x() < kBorder;
                                    },
                                    1.0 / 255.0);
  EXPECT_GT(inside.compared, 500);
  EXPECT_EQ(inside.wrong, 0) << "worst " << inside.worst * 255 << " grey values at " << inside.worstAt.transpose();
  const Comparison beyond = compare(drawn, view,
                                    [&](const Eigen::Vector3d& p, double& want) {
                                      want = kBackground;
                                      return onFrames(p) && p.x() > kBorder + 0.3;
                                    },
                                    0.0);
  EXPECT_GT(beyond.compared, 100);
  EXPECT_EQ(beyond.wrong, 0) << "drawn at " << beyond.worstAt.transpose();
}

INSTANTIATE_TEST_SUITE_P(Modes, MaskedFrames,
                         ::testing::Values(GlSweepReconstruction::Orthogonal, GlSweepReconstruction::Parallel,
                                           GlSweepReconstruction::Backward),
                         [](const auto& info) {
                           switch (info.param) {
                             case GlSweepReconstruction::Parallel: return "Parallel";
                             case GlSweepReconstruction::Backward: return "Backward";
                             default: return "Orthogonal";
                           }
                         });

using GlSweepReconstructionTest = ReconstructionTest;

/// Whether the pixels of the view with y in [from, to] (and |x| < 24) hold the background.
bool backgroundBetween(const Drawn& drawn, const View& view, double from, double to) {
  const Comparison c = compare(drawn, view,
                               [&](const Eigen::Vector3d& p, double& want) {
                                 want = kBackground;
                                 return std::abs(p.x()) < 24 && p.y() >= from && p.y() <= to;
                               },
                               0.0);
  return c.compared > 0 && c.wrong == 0;
}

/// Whether the pixels with y in [from, to] (and |x| < 24) hold the phantom.
bool phantomBetween(const Drawn& drawn, const View& view, double from, double to,
                    const Eigen::Vector3d& shift = Eigen::Vector3d::Zero()) {
  const Comparison c = compare(drawn, view,
                               [&](const Eigen::Vector3d& p, double& want) {
                                 want = linearPhantom(p - shift) / 255.0;
                                 return std::abs(p.x()) < 24 && std::abs(p.x() - shift.x()) < 24 && p.y() >= from &&
                                        p.y() <= to;
                               },
                               1.0 / 255.0);
  return c.compared > 0 && c.wrong == 0;
}

TEST_F(GlSweepReconstructionTest, JoinsFramesFartherApartThanTheMaximumDistanceOnlyWhenTheyAreNeighbours) {
  // Frames 9 and 10 are 6 mm apart; the automatic distance is 0.2 x 25 mm = 5 mm.
  std::vector<double> ys = range(0, 1, 10);
  const std::vector<double> far = range(15, 1, 10);
  ys.insert(ys.end(), far.begin(), far.end());
  auto sweep = phantomSweep(parallelPoses(ys));
  const View view = horizontalView(0, 12, 3.1);

  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  renderer.setSweep(sweep.get());
  const Drawn automatic = draw(renderer, view, kBackground);
  EXPECT_TRUE(phantomBetween(automatic, view, 0, 24)) << "neighbouring frames are always joined";

  // With every third frame only, neighbours in the selection are 3 frames apart: the 8 mm
  // step from y = 9 to y = 17 exceeds the automatic distance and is left open; the 3 mm
  // steps are joined.
  const Selection everyThird({0, 3, 6, 9, 12, 15, 18});
  renderer.setSweep(sweep.get(), &everyThird);
  const Drawn sparse = draw(renderer, view, kBackground);
  EXPECT_TRUE(phantomBetween(sparse, view, 0, 9));
  EXPECT_TRUE(backgroundBetween(sparse, view, 9.5, 16.5));
  EXPECT_TRUE(phantomBetween(sparse, view, 17, 23));

  // A fixed distance of 2 mm joins only the 1 mm steps.
  renderer.setMaxDistance(2.0);
  renderer.setSweep(sweep.get());
  const Drawn fixed = draw(renderer, view, kBackground);
  EXPECT_TRUE(phantomBetween(fixed, view, 0, 9));
  EXPECT_TRUE(backgroundBetween(fixed, view, 9.5, 14.5));
  EXPECT_TRUE(phantomBetween(fixed, view, 15, 24));

  // 0 returns to the automatic distance at the next setSweep.
  renderer.setMaxDistance(0.0);
  renderer.setSweep(sweep.get());
  EXPECT_TRUE(phantomBetween(draw(renderer, view, kBackground), view, 0, 24));
}

TEST_F(GlSweepReconstructionTest, JoinedSweepsAreNotConnectedAcrossTheirBoundary) {
  auto first = phantomSweep(parallelPoses(range(0, 1, 10)));
  auto second = phantomSweep(parallelPoses(range(12, 1, 10)));
  // Each sweep contributes its selected frames: the last frame of the second is left out.
  second->setSelection(Selection::fromFirstLastSkip(0, 8, 0));
  const View view = horizontalView(0, 10.5, 3.1);

  for (const auto mode : {GlSweepReconstruction::Orthogonal, GlSweepReconstruction::Both}) {
    GlSweepReconstruction renderer;
    renderer.setMode(mode);
    renderer.setSweeps({first.get(), second.get()});
    const Drawn drawn = draw(renderer, view, kBackground);
    EXPECT_TRUE(phantomBetween(drawn, view, 0, 9));
    EXPECT_TRUE(backgroundBetween(drawn, view, 9.5, 11.5));
    EXPECT_TRUE(phantomBetween(drawn, view, 12, 20));
    EXPECT_TRUE(backgroundBetween(drawn, view, 20.5, 22));
  }

  // Backward mode pools the frames of both sweeps (the joined frames live on the GPU only and
  // are read back for the frame array): each region holds the phantom, the gap is wider than
  // the frame thickness allows.
  {
    GlSweepReconstruction renderer;
    renderer.setMode(GlSweepReconstruction::Backward);
    renderer.setSweeps({first.get(), second.get()});
    const Drawn drawn = draw(renderer, view, kBackground);
    EXPECT_TRUE(phantomBetween(drawn, view, 0, 9));
    EXPECT_TRUE(phantomBetween(drawn, view, 12, 20));
  }

  // The same frames in one sweep are joined across the 3 mm step.
  std::vector<double> ys = range(0, 1, 10);
  const std::vector<double> more = range(12, 1, 10);
  ys.insert(ys.end(), more.begin(), more.end());
  auto single = phantomSweep(parallelPoses(ys));
  GlSweepReconstruction renderer;
  renderer.setSweep(single.get());
  EXPECT_TRUE(phantomBetween(draw(renderer, view, kBackground), view, 0, 21));
}

TEST_F(GlSweepReconstructionTest, APlaneCuttingOneSelectedFrameOnlyDrawsNothing) {
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  const Selection one({7});
  renderer.setSweep(sweep.get(), &one);
  const View view = horizontalView(0, 9.5, 3.1);
  EXPECT_TRUE(backgroundBetween(draw(renderer, view, kBackground), view, -5, 24));
}

TEST_F(GlSweepReconstructionTest, CachesFollowTheGeometryAndTheSelection) {
  for (const auto mode : {GlSweepReconstruction::Orthogonal, GlSweepReconstruction::Backward}) {
    SCOPED_TRACE(mode == GlSweepReconstruction::Backward ? "backward" : "orthogonal");
    auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
    const View view = horizontalView(0, 9.5, 3.1);
    GlSweepReconstruction renderer;
    renderer.setMode(mode);
    renderer.setSweep(sweep.get());
    EXPECT_TRUE(phantomBetween(draw(renderer, view, kBackground), view, 0, 19));

    // The tracking moves the sweep 3 mm along x: after setSweep the content moves with it.
    Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
    registration(0, 3) = 3.0;
    sweep->setRegistration(registration);
    renderer.setSweep(sweep.get());
    const Drawn moved = draw(renderer, view, kBackground);
    EXPECT_TRUE(phantomBetween(moved, view, 0, 19, Eigen::Vector3d(3, 0, 0)));

    // A new selection: the frames left out no longer contribute.
    const auto* backward = sweep->components().get<GlSweepReconBackward>();
    const GLuint array = backward ? backward->textureArray() : 0;
    const Selection firstHalf = Selection::fromFirstLastSkip(0, 9, 0);
    renderer.setSweep(sweep.get(), &firstHalf);
    const Drawn half = draw(renderer, view, kBackground);
    EXPECT_TRUE(phantomBetween(half, view, 0, 9, Eigen::Vector3d(3, 0, 0)));
    EXPECT_TRUE(backgroundBetween(half, view, 11, 19));
    if (backward) {
      EXPECT_EQ(backward->textureArray(), array) << "a selection change uploads no pixels";
      std::vector<GlSweepReconBackward::FrameInfo> infos(20);
      backward->frameBuffer()->download(0, infos.size() * sizeof(infos[0]), infos.data());
      for (int i = 0; i < 20; ++i)
        EXPECT_EQ(infos[i].selected, i <= 9 ? 1.0f : 0.0f) << "frame " << i;
    }
  }
}

TEST_F(GlSweepReconstructionTest, BackwardModeNeedsOpenGL43) {
  GL::ContextManager::get().forceOpenGL43(false);
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  {
    Log::Capture capture;
    renderer.setMode(GlSweepReconstruction::Backward);
    EXPECT_EQ(capture.count(Log::Error, "",
                            "On-the-fly backward compounding not supported on this device. Required: OpenGL 4.3 or "
                            "greater."),
              1u);
  }
  GL::ContextManager::get().forceOpenGL43(std::nullopt);
  EXPECT_EQ(renderer.mode(), GlSweepReconstruction::Orthogonal);
  renderer.setMode(GlSweepReconstruction::Backward);
  EXPECT_EQ(renderer.mode(), GlSweepReconstruction::Backward);
}

TEST_F(GlSweepReconstructionTest, EncodesTheAngleBetweenPlaneAndFrames) {
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  renderer.setEncodeAngleInformation(true);
  renderer.setSweep(sweep.get());
  // Tilted by 30 degrees about x from horizontal: |n_plane . n_frame| = sin 30 = 0.5.
  View view = horizontalView(0, 9.5, 3.1);
  view.pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(std::numbers::pi / 6, Eigen::Vector3d::UnitX()).toRotationMatrix();
  view.halfHeight = 10;
  const Drawn drawn = draw(renderer, view, kBackground);
  const Comparison angle = compare(drawn, view,
                                   [](const Eigen::Vector3d& p, double& want) {
                                     want = 0.5;
                                     return std::abs(p.x()) < 24 && p.y() > 0.5 && p.y() < 18.5;
                                   },
                                   1e-5, 1, true);
  EXPECT_GT(angle.compared, 500);
  EXPECT_EQ(angle.wrong, 0) << "worst " << angle.worst;
}

/// The distance map's value at frame coordinate tc, sampled as GL samples (linear,
/// clamp-to-edge).
double sampleLinear(const TypedImage<float>& map, const Eigen::Vector2d& tc) {
  const double x = std::clamp(tc.x() * map.width() - 0.5, 0.0, map.width() - 1.0);
  const double y = std::clamp(tc.y() * map.height() - 0.5, 0.0, map.height() - 1.0);
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, map.width() - 1), y1 = std::min(y0 + 1, map.height() - 1);
  const double fx = x - x0, fy = y - y0;
  const auto v = [&](int i, int j) { return static_cast<double>(map.pointer()[j * map.width() + i]); };
  return (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x1, y0)) + fy * ((1 - fx) * v(x0, y1) + fx * v(x1, y1));
}

class BorderEncoding : public ReconstructionTest, public ::testing::WithParamInterface<GlSweepReconstruction::Mode> {};

TEST_P(BorderEncoding, DistanceMapAndColourMapEachShowOnTheirOwnTextureUnit) {
  // A fan narrower than the frame: x in [-15, 15] mm, from z = -15 (top, 5 mm below the
  // frame's top edge) 25 mm down. Frames are top-down: image y grows with world z.
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
  const ImageDescriptor descriptor = sweep->descriptor(0);
  sweep->setFrameGeometry(
      FrameGeometryUtils::createLinear(CoordinateSystem::Image, descriptor, Eigen::Vector2d(0, -15), 30, 25, 0, true));
  const auto mask = std::make_shared<FanMask>(sweep->frameGeometry());
  sweep->setMask(mask);
  const auto distances = DistanceTransform::computeChamfer(*mask->createExplicitMask(*sweep->get(0)), true, true,
                                                           DistanceTransform::IgnoreOutside);
  ASSERT_TRUE(distances);

  // Colour map of 256 entries: grey value c shows as (c, 1 - c, 0.5).
  std::vector<float> colours;
  for (int k = 0; k < 256; ++k)
    colours.insert(colours.end(), {k / 255.0f, 1.0f - k / 255.0f, 0.5f, 1.0f});
  const GlImage colormap(PixelType::Float, 256, 1, 1, 4, 0, colours.data());
  DisplayOptions2d options;
  options.setWindow(255);
  options.setLevel(127.5);
  options.setColormap(&colormap);

  GlSweepReconstruction renderer;
  renderer.setMode(GetParam());
  renderer.setEncodeDistToBorder(true);
  renderer.setSweep(sweep.get());
  const View view = horizontalView(0, 9.5, 0.1);
  const Drawn drawn = draw(renderer, view, kBackground, &options);

  const auto insideFan = [](const Eigen::Vector3d& p) {
    return std::abs(p.x()) < 14.5 && p.y() >= 0 && p.y() <= 19;
  };
  // The colour map's texel k holds k / 255 and is sampled at c, between texel centres.
  for (const int channel : {0, 1}) {
    const Comparison colour = compare(drawn, view,
                                      [&](const Eigen::Vector3d& p, double& want) {
                                        const double c = linearPhantom(p) / 255.0;
                                        want = channel == 0 ? c : 1.0 - c;
                                        return insideFan(p);
                                      },
                                      3.0 / 255.0, channel);
    EXPECT_GT(colour.compared, 1000);
    EXPECT_EQ(colour.wrong, 0) << "channel " << channel << " worst " << colour.worst << " at "
                               << colour.worstAt.transpose();
  }

  // Attachment 1: (1 + d) / 255 with d the distance map at the frame point.
  const Comparison distance = compare(drawn, view,
                                      [&](const Eigen::Vector3d& p, double& want) {
                                        const Eigen::Vector2d tc((p.x() + 25) / 50, (p.z() + 20) / 40);
                                        want = (1.0 + sampleLinear(*distances, tc)) / 255.0;
                                        return insideFan(p);
                                      },
                                      0.02 / 255.0, 0, true);
  EXPECT_GT(distance.compared, 1000);
  EXPECT_EQ(distance.wrong, 0) << "worst " << distance.worst * 255 << " mm at " << distance.worstAt.transpose();

  // Outside the fan: nothing drawn in either attachment.
  const auto outsideFan = [](const Eigen::Vector3d& p) { return std::abs(p.x()) > 15.5 && std::abs(p.x()) < 30; };
  const Comparison value = compare(drawn, view,
                                   [&](const Eigen::Vector3d& p, double& want) {
                                     want = kBackground;
                                     return outsideFan(p);
                                   },
                                   0.0);
  EXPECT_GT(value.compared, 100);
  EXPECT_EQ(value.wrong, 0);
  const Comparison uncovered = compare(drawn, view,
                                       [&](const Eigen::Vector3d& p, double& want) {
                                         want = 0.0;
                                         return outsideFan(p);
                                       },
                                       0.0, 0, true);
  EXPECT_EQ(uncovered.wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, BorderEncoding,
                         ::testing::Values(GlSweepReconstruction::Orthogonal, GlSweepReconstruction::Backward),
                         [](const auto& info) {
                           return info.param == GlSweepReconstruction::Backward ? "Backward" : "Orthogonal";
                         });

TEST_F(GlSweepReconstructionTest, AMaskReachingTheFrameEdgesMeasuresToItsOwnBorder) {
  // A fan as wide as the frame (x in [-25, 25] mm) from z = -15 to z = 10: at the side edges
  // of the frame the mask goes on to the edge, and the distance there is the distance to the
  // fan's top or bottom, not to the frame's edge.
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
  sweep->setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Image, sweep->descriptor(0),
                                                           Eigen::Vector2d(0, -15), 50, 25, 0, true));
  sweep->setMask(std::make_shared<FanMask>(sweep->frameGeometry()));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  renderer.setEncodeDistToBorder(true);
  renderer.setSweep(sweep.get());
  const View view = horizontalView(0, 9.5, 0.1);
  const Drawn drawn = draw(renderer, view, kBackground);
  // z = 0.1 is 15.1 mm below the fan's top and 9.9 mm above its bottom; distances run
  // between pixel centres, the nearest outside pixel half a pixel beyond the fan's edge.
  const Comparison c = compare(drawn, view,
                               [](const Eigen::Vector3d& p, double& want) {
                                 want = (1.0 + 9.9 + 0.25) / 255.0;
                                 return std::abs(p.x()) < 24.9 && p.y() >= 0 && p.y() <= 19;
                               },
                               0.3 / 255.0, 0, true);
  EXPECT_GT(c.compared, 1000);
  EXPECT_EQ(c.wrong, 0) << "worst " << c.worst * 255 << " mm at " << c.worstAt.transpose();
}

TEST_F(GlSweepReconstructionTest, WithoutAMaskTheDistanceIsToTheFrameEdge) {
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 20)));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  renderer.setEncodeDistToBorder(true);
  renderer.setSweep(sweep.get());
  const View view = horizontalView(0, 9.5, 3.1);
  const Drawn drawn = draw(renderer, view, kBackground);
  // z = 3.1 is 16.9 mm from the top edge and 23.1 from the bottom one.
  const Comparison c = compare(drawn, view,
                               [](const Eigen::Vector3d& p, double& want) {
                                 want = (1.0 + std::min(25.0 - std::abs(p.x()), 16.9)) / 255.0;
                                 return std::abs(p.x()) < 24.9 && p.y() >= 0 && p.y() <= 19;
                               },
                               0.01 / 255.0, 0, true);
  EXPECT_GT(c.compared, 1000);
  EXPECT_EQ(c.wrong, 0) << "worst " << c.worst * 255 << " mm at " << c.worstAt.transpose();
}

}  // namespace
