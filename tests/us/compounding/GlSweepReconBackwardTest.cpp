#include "ReconstructionTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/Texture.h"
#include "sdk/lib/Selection.h"
#include "us/compounding/GlSweepReconBackward.h"
#include "us/compounding/SweepReconDirectComponent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <set>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::ReconTesting;

namespace {

using Partition = GlSweepReconBackward::Partition;
using FourCorners = GlSweepReconBackward::FourCorners;

/// The corners of frames given by their poses and half sizes, as the renderer makes them.
std::vector<FourCorners> cornersOf(const std::vector<Eigen::Matrix4d>& poses, double hx, double hy) {
  std::vector<FourCorners> out;
  for (const auto& pose : poses) {
    const Slice frame(pose, hx, hy);
    out.push_back({frame.corner(0), frame.corner(1), frame.corner(2), frame.corner(3)});
  }
  return out;
}

std::vector<GlSweepReconBackward::FrameInfo> infosOf(const std::vector<FourCorners>& corners) {
  std::vector<GlSweepReconBackward::FrameInfo> out;
  for (const auto& c : corners)
    out.push_back(GlSweepReconBackward::frameInfo(c, true));
  return out;
}

std::vector<int> allFrames(size_t n) {
  std::vector<int> out(n);
  std::iota(out.begin(), out.end(), 0);
  return out;
}

/// Planes in breadth-first order, and the frames of every leaf list.
void flatten(const Partition& root, std::vector<std::array<float, 4>>& planes, std::vector<std::vector<int>>& lists) {
  std::vector<const Partition*> queue{&root};
  for (size_t k = 0; k < queue.size(); ++k) {
    planes.push_back(queue[k]->plane);
    if (queue[k]->front && queue[k]->back) {
      queue.push_back(queue[k]->front.get());
      queue.push_back(queue[k]->back.get());
    } else {
      lists.push_back(queue[k]->frontFrames);
      lists.push_back(queue[k]->backFrames);
    }
  }
}

/// A component for calling the partition functions, made on a small sweep.
class PartitionTest : public ReconstructionTest {
protected:
  void SetUp() override {
    ReconstructionTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    m_sweep = phantomSweep(parallelPoses({0, 1}));
    const auto corners = cornersOf(parallelPoses({0, 1}), 25, 20);
    m_component = std::make_unique<GlSweepReconBackward>(*m_sweep, Selection(), corners);
  }

  std::unique_ptr<UltrasoundSweep> m_sweep;
  std::unique_ptr<GlSweepReconBackward> m_component;
};

struct PartitionCase {
  const char* name;
  std::vector<FourCorners> corners;
};

std::vector<PartitionCase> partitionCases() {
  std::vector<PartitionCase> out;
  // Two frames at one end of the box and one at the other, each 1 mm wide: shifting the
  // plane by a quarter of the imbalance times the box diagonal moves no frame across, so the
  // secant through the first two splits is flat.
  out.push_back({"FlatSecant", cornersOf(parallelPoses({0, 0.1, 100}), 0.5, 0.5)});
  // Frames of no extent at one point: no box, no normal, and shifting moves nothing.
  out.push_back({"DegenerateFramesAtOnePoint", cornersOf(parallelPoses({5, 5, 5, 5}), 0, 0)});
  // One frame: it lies in the root plane (back list), and the front side below the root is
  // a node without frames.
  out.push_back({"SingleFrame", cornersOf(parallelPoses({3}), 25, 20)});
  out.push_back({"NoFrames", {}});
  // Frames all straddling the root plane: no balancing at the root.
  std::vector<Eigen::Matrix4d> crossing;
  for (int i = 0; i < 6; ++i)
    crossing.push_back(US::Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, i)));
  out.push_back({"FramesAcrossTheRootPlane", cornersOf(crossing, 25, 20)});
  out.push_back({"FannedSweep", cornersOf(fannedPoses(20, 21), 25, 20)});
  return out;
}

class PartitionCases : public PartitionTest, public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(PartitionCases, HasFinitePlanesAndPutsEveryFrameIntoALeafList) {
  const auto& corners = GetParam().corners;
  const auto root = m_component->createPartition(2, infosOf(corners), corners, allFrames(corners.size()));
  std::vector<std::array<float, 4>> planes;
  std::vector<std::vector<int>> lists;
  flatten(*root, planes, lists);
  ASSERT_EQ(planes.size(), 7u) << "a full tree of depth 2";
  ASSERT_EQ(lists.size(), 8u);
  for (const auto& plane : planes)
    for (const float v : plane)
      EXPECT_TRUE(std::isfinite(v)) << "plane " << plane[0] << " " << plane[1] << " " << plane[2] << " " << plane[3];
  std::set<int> listed;
  for (const auto& list : lists)
    listed.insert(list.begin(), list.end());
  EXPECT_EQ(listed.size(), corners.size());
}

void PrintTo(const PartitionCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PartitionCases, ::testing::ValuesIn(partitionCases()));

TEST_F(PartitionTest, SplitsFramesByTheirCornersAndBalancesTheSides) {
  // Nine frames whose mean normal is +x (the others' normals cancel) and whose box is
  // centred on x = 0: the node's plane is x = 0. Most frames straddle it, so it is not shifted.
  const auto quad = [](Eigen::Vector3d a, Eigen::Vector3d b, Eigen::Vector3d c, Eigen::Vector3d d) {
    return FourCorners{a, b, c, d};
  };
  const std::vector<FourCorners> corners = {
      quad({-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}, {-1, -1, 1}),  // 0: behind
      quad({1, -1, -1}, {1, 1, -1}, {1, 1, 1}, {1, -1, 1}),      // 1: in front
      quad({0, -1, -1}, {0, 1, -1}, {0, 1, 1}, {0, -1, 1}),      // 2: in the plane: back only
      quad({-2, 3, -1}, {2, 3, -1}, {2, 3, 1}, {-2, 3, 1}),      // 3 .. 5: across it
      quad({2, -3, -1}, {-2, -3, -1}, {-2, -3, 1}, {2, -3, 1}),
      quad({-2, -1, 5}, {2, -1, 5}, {2, 1, 5}, {-2, 1, 5}),
      quad({0, 0, 7}, {1, 0, 7}, {1, 1, 7}, {0.5, 1, 7}),        // 6: one corner on it, others in front
      quad({-2, 1, 9}, {2, 1, 9}, {2, -1, 9}, {-2, -1, 9}),      // 7, 8: across it
      quad({-2, 1, 11}, {2, 1, 11}, {2, -1, 11}, {-2, -1, 11}),
  };
  const auto node = m_component->createPartition(0, infosOf(corners), corners, allFrames(corners.size()));
  EXPECT_EQ(node->plane, (std::array<float, 4>{1, 0, 0, 0}));
  EXPECT_EQ(node->frontFrames, (std::vector<int>{1, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(node->backFrames, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(node->front);
  EXPECT_FALSE(node->back);

  // Twenty parallel frames straddle nothing: every level is shifted until its sides differ by
  // less than a tenth of its frames (or the secant steps run out): 10 + 10, 5 + 5 and then
  // lists of 2 or 3 frames, none listed twice.
  const auto parallel = cornersOf(parallelPoses(range(0, 1, 20)), 25, 20);
  const auto root = m_component->createPartition(2, infosOf(parallel), parallel, allFrames(20));
  EXPECT_NEAR(std::abs(root->plane[1]), 1.0f, 1e-6f) << "the root plane is parallel to the frames";
  EXPECT_LE(std::abs(static_cast<int>(root->frontFrames.size()) - static_cast<int>(root->backFrames.size())), 2);
  std::vector<std::array<float, 4>> planes;
  std::vector<std::vector<int>> lists;
  flatten(*root, planes, lists);
  size_t listed = 0;
  for (const auto& list : lists) {
    EXPECT_GE(list.size(), 2u);
    EXPECT_LE(list.size(), 3u);
    listed += list.size();
  }
  EXPECT_EQ(listed, 20u);

  const auto empty = m_component->createEmptyPartition(2, {0, 1, 2});
  planes.clear();
  lists.clear();
  flatten(*empty, planes, lists);
  const std::array<float, 4> zeroPlane{0, 0, 0, 0};
  EXPECT_EQ(planes, (std::vector<std::array<float, 4>>(7, zeroPlane)));
  EXPECT_EQ(lists, std::vector<std::vector<int>>(8, std::vector<int>{0, 1, 2}));
}

using GlSweepReconBackwardTest = ReconstructionTest;

TEST_F(GlSweepReconBackwardTest, FillsTheStorageBuffersInTheirDocumentedLayout) {
  const auto poses = parallelPoses(range(0, 1.5, 12));
  auto sweep = phantomSweep(poses);
  const Selection selection({0, 2, 4, 6, 8, 10});
  const auto corners = cornersOf(poses, 25, 20);
  Log::Capture capture;
  auto owned = std::make_unique<GlSweepReconBackward>(*sweep, selection, corners);
  const GlSweepReconBackward& component = *owned;
  ASSERT_NE(component.textureArray(), 0u);
  EXPECT_NEAR(component.meanFrameSpacing(), 1.5, 1e-6);
  EXPECT_TRUE(component.boundingBox().min().isApprox(Eigen::Vector3d(-25, 0, -20)));
  EXPECT_TRUE(component.boundingBox().max().isApprox(Eigen::Vector3d(25, 16.5, 20)));

  // One 64-byte record per frame.
  std::vector<GlSweepReconBackward::FrameInfo> infos(12);
  ASSERT_EQ(component.frameBuffer()->size(), 12 * 64u);
  component.frameBuffer()->download(0, 12 * 64, infos.data());
  const auto& third = infos[3];
  EXPECT_EQ(Eigen::Vector3f(third.origin[0], third.origin[1], third.origin[2]), Eigen::Vector3f(-25, 4.5, -20));
  EXPECT_EQ(third.selected, 0.0f);
  EXPECT_EQ(infos[4].selected, 1.0f);
  EXPECT_EQ(Eigen::Vector3f(third.xAxis[0], third.xAxis[1], third.xAxis[2]), Eigen::Vector3f(50, 0, 0));
  EXPECT_EQ(Eigen::Vector3f(third.yAxis[0], third.yAxis[1], third.yAxis[2]), Eigen::Vector3f(0, 0, 40));
  EXPECT_EQ(third.one1, 1.0f);
  EXPECT_EQ(third.one2, 1.0f);
  EXPECT_EQ(Eigen::Vector3f(third.normal[0], third.normal[1], third.normal[2]), Eigen::Vector3f(0, -1, 0));
  EXPECT_FLOAT_EQ(third.offset, 4.5f);

  // Seven planes, breadth first.
  std::vector<std::array<float, 4>> planes(7), expectedPlanes;
  std::vector<std::vector<int>> expectedLists;
  flatten(*component.partition(), expectedPlanes, expectedLists);
  ASSERT_EQ(component.partitionBuffer()->size(), 7 * 16u);
  component.partitionBuffer()->download(0, 7 * 16, planes.data());
  EXPECT_EQ(planes, expectedPlanes);

  // Eight end positions, then the lists one after the other from position 8.
  std::vector<int> indices(component.indexBuffer()->size() / sizeof(int));
  component.indexBuffer()->download(0, indices.size() * sizeof(int), indices.data());
  int begin = 8;
  for (int k = 0; k < 8; ++k) {
    const std::vector<int> list(indices.begin() + begin, indices.begin() + indices[k]);
    EXPECT_EQ(list, expectedLists[k]) << "list " << k;
    begin = indices[k];
  }
  EXPECT_EQ(begin, static_cast<int>(indices.size()));
  EXPECT_EQ(capture.count(Log::Debug, "GlSweepReconBackward", "  Partition 0: "), 1u);
  EXPECT_EQ(capture.count(Log::Debug, "GlSweepReconBackward", "% of all frames"), 8u);

  // The frames' own GL images now sample the layers of the array, and keep doing so when
  // the component (and with it the array's own name) is gone.
  const GLuint array = component.textureArray();
  for (const bool destroyed : {false, true}) {
    if (destroyed)
      owned.reset();
    for (int i = 0; i < sweep->size(); ++i) {
      GLint viewOf = 0;
      glGetTextureParameteriv(sweep->gl(i)->texture().id(), GL_TEXTURE_VIEW_MIN_LAYER, &viewOf);
      EXPECT_EQ(viewOf, i);
      const auto pixels = sweep->gl(i)->download();
      EXPECT_EQ(std::memcmp(pixels->data(), sweep->mem(i)->data(), pixels->byteSize()), 0) << "frame " << i;
    }
  }
  EXPECT_FALSE(glIsTexture(array));
}

TEST_F(GlSweepReconBackwardTest, FrameThicknessOfOneAndTwoFrames) {
  const View view = horizontalView(0, 3, 3.1);
  const auto covered = [&](const Drawn& drawn, double from, double to) {
    const Comparison c = compare(drawn, view,
                                 [&](const Eigen::Vector3d& p, double& want) {
                                   want = linearPhantom(p) / 255.0;
                                   return std::abs(p.x()) < 24 && p.y() >= from && p.y() <= to;
                                 },
                                 2.5 / 255.0);
    return c.compared > 0 && c.wrong == 0;
  };
  const auto empty = [&](const Drawn& drawn, double from, double to) {
    const Comparison c = compare(drawn, view,
                                 [&](const Eigen::Vector3d& p, double& want) {
                                   want = 0.25;
                                   return p.y() >= from && p.y() <= to;
                                 },
                                 0.0);
    return c.compared > 0 && c.wrong == 0;
  };

  // One frame: the mean spacing is 0, so the automatic thickness draws nothing; a set
  // thickness of 2 mm covers 1 mm on either side.
  auto one = phantomSweep(parallelPoses({3}));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Backward);
  renderer.setSweep(one.get());
  EXPECT_TRUE(empty(draw(renderer, view), -20, 20));
  auto* component = one->components().get<GlSweepReconBackward>();
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->meanFrameSpacing(), 0.0);
  renderer.setThickness(2.0);
  const Drawn thick = draw(renderer, view);
  EXPECT_TRUE(covered(thick, 2.1, 3.9));
  EXPECT_TRUE(empty(thick, -20, 1.9));
  EXPECT_TRUE(empty(thick, 4.1, 20));

  // Two frames: the spacing is the distance between their centres.
  auto two = phantomSweep(parallelPoses({2, 4}));
  renderer.setThickness(0.0);
  renderer.setSweep(two.get());
  const Drawn pair = draw(renderer, view);
  EXPECT_NEAR(two->components().get<GlSweepReconBackward>()->meanFrameSpacing(), 2.0, 1e-6);
  EXPECT_TRUE(covered(pair, 2, 4));
  EXPECT_TRUE(empty(pair, -20, 0.1));
  EXPECT_TRUE(empty(pair, 5.9, 20));
}

TEST_F(GlSweepReconBackwardTest, RefusesAChangedFrameCountAndTooManyFrames) {
  auto sweep = phantomSweep(parallelPoses(range(0, 1, 5)));
  GlSweepReconstruction renderer;
  renderer.setMode(GlSweepReconstruction::Backward);
  renderer.setSweep(sweep.get());
  const View view = horizontalView(0, 2, 3.1);
  draw(renderer, view);
  ASSERT_NE(sweep->components().get<GlSweepReconBackward>(), nullptr);

  sweep->add(std::make_shared<SharedImage>(sweep->get(0)->mem()->clone()));
  {
    Log::Capture capture;
    renderer.setSweep(sweep.get());
    EXPECT_EQ(capture.count(Log::Error, "GlSweepReconBackward",
                            "Number of sweep frames appears to have changed. This is not supported."),
              1u);
  }

  GLint layers = 0;
  glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &layers);
  ASSERT_GT(layers, 0);
  US::Testing::SyntheticSweepSpec spec;
  spec.width = 2;
  spec.height = 2;
  spec.poses = parallelPoses(range(0, 0.01, layers + 1));
  auto many = US::Testing::makeSyntheticSweep(std::move(spec));
  GlSweepReconstruction manyRenderer;
  manyRenderer.setMode(GlSweepReconstruction::Backward);
  manyRenderer.setSweep(many.get());
  Log::Capture capture;
  const Drawn drawn = draw(manyRenderer, view);
  EXPECT_EQ(capture.count(Log::Error, "",
                          "The number of slices in the sweep (" + std::to_string(layers + 1) +
                              ") exceeds the maximum allowed size for a texture array (" + std::to_string(layers) + ")"),
            1u);
  const Comparison nothing = compare(drawn, view,
                                     [](const Eigen::Vector3d&, double& want) {
                                       want = 0.25;
                                       return true;
                                     },
                                     0.0);
  EXPECT_EQ(nothing.wrong, 0);
}

}  // namespace
