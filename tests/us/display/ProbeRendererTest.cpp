#include "sdk/core/Log.h"
#include "sdk/gui/Beep.h"
#include "sdk/gui/GlMesh.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/ProbeRenderer.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QTimer>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

namespace Velkaron::US {
namespace {

using Testing::pose;
using Testing::uprightRotation;

/// One frame of a probe sweep: the tracked pose and its quality.
struct TrackedProbeFrame {
  Eigen::Vector3d position;
  double quality;
};

/// 40 x 30 frames of 1 mm pixels, upright and facing the default 3D camera, tracked by index
/// with the given qualities, and a linear fan whose reference point lies 15 mm above the
/// image centre (so T = translation (0, -15, 0) in the frame).
std::unique_ptr<UltrasoundSweep> makeProbeSweep(const std::vector<TrackedProbeFrame>& frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (const TrackedProbeFrame& frame : frames) {
    auto image = std::make_unique<TypedImage<unsigned char>>(40, 30);
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(pose(uprightRotation(), frame.position), TrackingSequence::kNotGiven, frame.quality);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setFrameGeometry(
      FrameGeometryUtils::createLinear(CoordinateSystem::Image, sweep->get(0)->descriptor(), {0, -15}, 40, 30, 0, true));
  sweep->setFocus(0);
  return sweep;
}

Eigen::Matrix4d probePoseAt(const Eigen::Vector3d& position) {
  return pose(uprightRotation(), position) * pose(Eigen::Matrix3d::Identity(), {0, -15, 0});
}

/// A closed 10 mm cube around the mesh origin, as OBJ text.
const char* const kProbeCubeObj =
    "v -5 -5 -5\nv 5 -5 -5\nv 5 5 -5\nv -5 5 -5\nv -5 -5 5\nv 5 -5 5\nv 5 5 5\nv -5 5 5\n"
    "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";

class ProbeRendererTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    Velkaron::Testing::GuiTest::SetUp();
    previousBeep = Beep::setHandler([this] { ++beeps; });
  }
  void TearDown() override {
    Beep::setHandler(previousBeep);
    Velkaron::Testing::GuiTest::TearDown();
  }

  std::string writeCube() {
    const std::string path = (std::filesystem::path(::testing::TempDir()) / "probe-cube.obj").string();
    Velkaron::Test::writeTextFile(path, kProbeCubeObj);
    return path;
  }

  int beeps = 0;
  std::function<void()> previousBeep;
};

TEST_F(ProbeRendererTest, LowQualityTintsAndKeepsThePoseGoodQualityMovesToTheFrame) {
  const std::vector<TrackedProbeFrame> frames = {{{0, 0, 0}, 1.0}, {{40, 0, 0}, 0.1}, {{80, 0, 0}, 0.2}};
  auto sweep = makeProbeSweep(frames);
  ProbeRenderer probe(sweep.get());
  const Eigen::Vector3d normal(0.7, 0.7, 0.7), tint(0.8, 0.3, 0.3);
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt(frames[0].position)));
  EXPECT_TRUE(probe.probeObject().color().isApprox(normal));

  sweep->setFocus(1);  // 0.1 < 0.2: tinted, still where frame 0 put it
  EXPECT_DOUBLE_EQ(probe.lastQuality(), 0.1);
  EXPECT_TRUE(probe.probeObject().color().isApprox(tint));
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt(frames[0].position)));

  sweep->setFocus(2);  // exactly the threshold counts as good
  EXPECT_TRUE(probe.probeObject().color().isApprox(normal));
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt(frames[2].position)));

  probe.setColorProbeOnLowQuality(false);
  sweep->setFocus(1);
  EXPECT_TRUE(probe.probeObject().color().isApprox(normal)) << "tinting switched off";
}

TEST_F(ProbeRendererTest, TrackingChangesAndDisablingDecideWhetherTheProbeFollows) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  probe.setEnabled(false);
  sweep->tracking()->setRawMatrix(0, pose(uprightRotation(), {0, 0, 50}));
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt({0, 0, 0}))) << "disabled";
  probe.setEnabled(true);
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt({0, 0, 50})));
  sweep->tracking()->setRawMatrix(0, pose(uprightRotation(), {0, 0, -50}));
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt({0, 0, -50}))) << "tracking signal";
}

TEST_F(ProbeRendererTest, WithoutTrackingTheQualityIsZeroAndTheProbeStaysTinted) {
  auto sweep = makeProbeSweep({{{30, 0, 0}, 1.0}});
  sweep->removeTracking(0);
  ProbeRenderer probe(sweep.get());
  EXPECT_EQ(probe.lastQuality(), 0.0);
  EXPECT_TRUE(probe.lastPosition().isIdentity());
  EXPECT_TRUE(probe.probeObject().matrix().isIdentity()) << "not moved";
  EXPECT_TRUE(probe.probeObject().color().isApprox(Eigen::Vector3d(0.8, 0.3, 0.3)));
}

TEST_F(ProbeRendererTest, WithTimestampsTheQualityIsInterpolatedAtTheFrameTime) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  TrackingSequence* tracking = sweep->tracking();
  tracking->clear();
  tracking->add(pose(uprightRotation(), {0, 0, 0}), 0.0, 0.0);
  tracking->add(pose(uprightRotation(), {10, 0, 0}), 10.0, 1.0);
  sweep->setTimestamp(4.0, 0);
  sweep->setUseTimestamps(true);
  ProbeRenderer probe(sweep.get());
  EXPECT_NEAR(probe.lastQuality(), 0.4, 1e-12);
  EXPECT_TRUE(probe.lastPosition().isApprox(pose(uprightRotation(), {4, 0, 0})));
}

TEST_F(ProbeRendererTest, ALiveBufferTakesTheNearestQualityAndFollowsNewFrames) {
  UltrasoundSweepRingBuffer live(10);
  live.setUseTimestamps(true);
  live.addTracking(std::make_unique<TrackingSequence>("live"));
  live.addTrackingMatrix(pose(uprightRotation(), {0, 0, 0}), 0.0, 0.0);
  live.addTrackingMatrix(pose(uprightRotation(), {10, 0, 0}), 10.0, 1.0);
  auto image = std::make_unique<TypedImage<unsigned char>>(40, 30);
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  live.insert(std::make_shared<SharedImage>(std::move(image)), 4.0);
  ProbeRenderer probe(&live);
  EXPECT_EQ(probe.lastQuality(), 0.0) << "nearest sample (t = 0), where a recording would interpolate 0.4";
  EXPECT_TRUE(probe.probeObject().color().isApprox(Eigen::Vector3d(0.8, 0.3, 0.3)));

  live.addTrackingMatrix(pose(uprightRotation(), {5, 0, 0}), 5.0, 1.0);
  auto next = std::make_unique<TypedImage<unsigned char>>(40, 30);
  next->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  live.insert(std::make_shared<SharedImage>(std::move(next)), 6.0);
  EXPECT_EQ(probe.lastQuality(), 1.0);
  EXPECT_TRUE(probe.probeObject().color().isApprox(Eigen::Vector3d(0.7, 0.7, 0.7)));
  // The buffer's default fan covers the whole frame: its reference point is the top centre.
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt({4, 0, 0})))
      << "moved to the focus frame's pose";
}

/// Beep timer state after each step of a quality sequence (threshold 0.2).
struct BeepStep {
  double quality;
  bool timerActive;
};

TEST_F(ProbeRendererTest, BeepTimerRunsExactlyWhileTheQualityIsBelowTheThreshold) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  probe.updateBeeping(0.0);
  EXPECT_EQ(probe.beepTimer(), nullptr) << "no timer before beeping is switched on";
  probe.setBeepOnLowQuality(true, 1000);
  const BeepStep steps[] = {{1.0, false}, {0.19, true}, {0.0, true}, {std::nan(""), false}, {0.1, true},
                            {0.2, false}, {0.5, false}};
  for (const BeepStep& step : steps) {
    probe.updateBeeping(step.quality);
    EXPECT_EQ(probe.beepTimer()->isActive(), step.timerActive) << "quality " << step.quality;
  }
}

// The beeps come from the timer's timeouts, triggered here instead of waited for, so that no
// count depends on how late a busy machine delivers them.
TEST_F(ProbeRendererTest, BeepsEveryIntervalFromOneStartUntilTheQualityRecovers) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}, {{0, 0, 0}, 0.1}, {{0, 0, 0}, 0.05}, {{0, 0, 0}, 0.9}});
  ProbeRenderer probe(sweep.get());
  probe.setBeepOnLowQuality(true, 300);
  auto* timer = const_cast<QTimer*>(probe.beepTimer());
  const auto timeout = [timer] { ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout")); };
  sweep->setFocus(1);
  ASSERT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 300);
  EXPECT_FALSE(timer->isSingleShot()) << "it beeps every interval, not once";
  timeout();
  EXPECT_EQ(beeps, 1);

  // Still low: the running timer is not restarted, or the next beep would come late. No event
  // is handled meanwhile, so the timer cannot fire; its remaining time only falls, to below
  // what a restart gives (300 ms, less at most the 5 % a coarse timer may shift it).
  while (timer->remainingTime() > 250)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sweep->setFocus(2);
  EXPECT_LE(timer->remainingTime(), 250) << "restarted by the second low frame";

  probe.setBeepOnLowQuality(false, 300);  // switching off leaves the running timer alone
  EXPECT_EQ(probe.beepTimer(), timer);
  EXPECT_TRUE(timer->isActive());
  timeout();
  EXPECT_EQ(beeps, 2);
  sweep->setFocus(3);
  EXPECT_FALSE(timer->isActive()) << "the quality recovered: no more beeps";
}

TEST_F(ProbeRendererTest, ModelFollowsTheConvexityOfTheGeometryNotItsDepth) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  ASSERT_NE(probe.probeMesh(), nullptr) << "the linear model from the resources";
  EXPECT_FALSE(probe.isConvexModel());
  const Mesh* linearModel = probe.probeMesh();
  int loads = 0;
  probe.signalMeshLoaded.connect([&loads] { ++loads; });

  const ImageDescriptor& frame = sweep->get(0)->descriptor();
  sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Image, frame, {0, -15}, 30, 10, 40, true));
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(probe.isConvexModel());
  ASSERT_NE(probe.probeMesh(), nullptr);
  EXPECT_NE(probe.probeMesh(), linearModel);
  EXPECT_GT(probe.probeMesh()->numberOfVertices(), 8) << "the convex model, not the 8-corner block";
  EXPECT_EQ(probe.probeObject().mesh(), probe.probeMesh());

  auto deeper = sweep->frameGeometry(CoordinateSystem::Image);
  deeper->setDepth(50);
  sweep->setFrameGeometry(std::move(deeper));
  EXPECT_EQ(loads, 1) << "a depth change keeps the model";

  probe.setLoadProbeMeshFromFrameGeometry(false);
  EXPECT_EQ(loads, 2) << "the setter reloads whatever the value";
  sweep->setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Image, frame, {0, -15}, 40, 30, 0, true));
  EXPECT_EQ(loads, 2) << "no reload from the geometry while switched off";
  EXPECT_TRUE(probe.isConvexModel());
}

TEST_F(ProbeRendererTest, AModelThatCannotBeReadIsLoggedAndTheOldOneStays) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  ASSERT_TRUE(probe.loadProbeMesh(writeCube()));
  const Mesh* cube = probe.probeMesh();
  EXPECT_EQ(cube->numberOfVertices(), 8);
  EXPECT_EQ(cube->vertexNormals().size(), 8u) << "normals for shading";

  const std::string malformed = (std::filesystem::path(::testing::TempDir()) / "probe-broken.obj").string();
  Velkaron::Test::writeTextFile(malformed, "v 1 2\nf 1 2 3\n");
  for (const std::string& path : {std::string("/nonexistent/probe.obj"), malformed}) {
    Log::Capture capture;
    EXPECT_FALSE(probe.loadProbeMesh(path)) << path;
    EXPECT_TRUE(capture.contains("Failed to load ultrasound probe mesh model! Resource path: " + path)) << path;
    EXPECT_EQ(probe.probeMesh(), cube) << path;
  }
}

TEST_F(ProbeRendererTest, SetProbeMeshKeepsThePoseAndTheViewHoldsTheObjectOnce) {
  auto sweep = makeProbeSweep({{{20, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  GlVolumeView first, second;
  probe.set3DView(&first);
  probe.set3DView(&second);
  EXPECT_TRUE(first.objects().empty());
  ASSERT_EQ(second.objects().size(), 1u);
  probe.setProbeMesh(std::make_unique<Mesh>());
  EXPECT_TRUE(probe.probeObject().matrix().isApprox(probePoseAt({20, 0, 0})));
  probe.removeObjectsFromView();
  EXPECT_TRUE(second.objects().empty());
}

TEST_F(ProbeRendererTest, ViewDestroyedFirstIsLetGo) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  {
    GlVolumeView view;
    probe.set3DView(&view);
    EXPECT_EQ(probe.view(), &view);
  }
  EXPECT_EQ(probe.view(), nullptr);
  probe.removeObjectsFromView();  // touches no destroyed view
  GlVolumeView next;
  probe.set3DView(&next);
  EXPECT_EQ(next.objects().size(), 1u);
}

TEST_F(ProbeRendererTest, SweepDestroyedFirstIsLetGo) {
  auto sweep = makeProbeSweep({{{0, 0, 0}, 1.0}});
  ProbeRenderer probe(sweep.get());
  sweep.reset();
  EXPECT_EQ(probe.sweep(), nullptr);
  probe.updateProbeFromSweep();  // nothing to follow, and no dangling access
  EXPECT_EQ(probe.lastQuality(), 0.0);
}

/// The cube drawn by a 3D view: grey facing the camera at its tracked place, tinted on poor
/// tracking, nothing elsewhere.
TEST_F(ProbeRendererTest, DrawsTheModelAtItsPoseInA3DView) {
  const Eigen::Vector3d good(30, 0, 20), poor(-30, 0, 20);
  auto sweep = makeProbeSweep({{good, 1.0}, {poor, 0.0}});
  GlVolumeView view;
  view.resize(200, 200);
  view.setCameraDistance(300);
  ProbeRenderer probe(sweep.get());
  ASSERT_TRUE(probe.loadProbeMesh(writeCube()));
  probe.set3DView(&view);
  if (view.render().isNull())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no GL context";
  const auto pixelAt = [&view](const Eigen::Vector3d& world) {
    const Eigen::Vector3d window = view.viewState().project(world);
    return view.image().pixel(int(window.x()), int(window.y()));
  };
  // The cube's centre: the frame pose times the fan's offset (15 mm up the frame's y axis,
  // which the upright frame turns into world +z).
  const Eigen::Vector3d cubeCentre = probePoseAt(good).topRightCorner<3, 1>();
  ASSERT_TRUE(cubeCentre.isApprox(Eigen::Vector3d(30, 0, 5)));
  const auto isBackground = [](QRgb pixel) { return qRed(pixel) == 0 && qGreen(pixel) == 0 && qBlue(pixel) == 0; };
  // Shaded grey: the normal colour times a light between the ambient share (0.5) and 1.
  const QRgb grey = pixelAt(cubeCentre);
  EXPECT_GE(qRed(grey), 0.5 * 0.7 * 255 - 1);
  EXPECT_LE(qRed(grey), 0.7 * 255 + 1);
  EXPECT_NEAR(qGreen(grey), qRed(grey), 1);
  EXPECT_NEAR(qBlue(grey), qRed(grey), 1);
  EXPECT_TRUE(isBackground(pixelAt(cubeCentre + Eigen::Vector3d(9, 0, 0)))) << "beside the cube";
  EXPECT_TRUE(isBackground(pixelAt(good))) << "the fan offset moved it off the frame centre";

  sweep->setFocus(1);
  view.render();
  // The same light on the tint: each channel scaled by tint / normal colour.
  const QRgb tinted = pixelAt(cubeCentre);
  EXPECT_NEAR(qRed(tinted), qRed(grey) * 0.8 / 0.7, 3);
  EXPECT_NEAR(qGreen(tinted), qRed(grey) * 0.3 / 0.7, 3);
  EXPECT_NEAR(qBlue(tinted), qRed(grey) * 0.3 / 0.7, 3);
  EXPECT_TRUE(isBackground(pixelAt(probePoseAt(poor).topRightCorner<3, 1>()))) << "stayed at the last pose";

  // As a wireframe only the edges are drawn: inside the front face, away from its edges and
  // from the diagonal that splits it into triangles, the background shows again.
  const Eigen::Vector3d insideFrontFace = cubeCentre + Eigen::Vector3d(2.5, 0, -2.5);
  EXPECT_FALSE(isBackground(pixelAt(insideFrontFace))) << "filled";
  probe.probeObject().setDrawMode(GlMesh::Wireframe);
  view.render();
  EXPECT_TRUE(isBackground(pixelAt(insideFrontFace))) << "wireframe";
}

}  // namespace
}  // namespace Velkaron::US
