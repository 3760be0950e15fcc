/*
 * Checks the ultrasound simulation at two levels: directly through UltrasoundSimulation with an
 * OpenGL context, and through text commands that read and write files. Small generated volumes and
 * tracked sweeps go in, and the tests compare frame counts, poses, timestamps, brightness and
 * stored settings of what comes out. The shader repository has to be registered before a
 * simulation runs and removed again before it is destroyed. The last tests use a separate CT
 * phantom and measure the image itself: echoes, shadows and saturation.
 */
#include "tests/support/TestHelpers.h"
#include "us/simulation/UltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/us/simulation/CtPhantom.h"
#include "tests/support/GlTestContext.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "sdk/core/ResourceRepository.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velkaron::US {
namespace {

/// A CT-like volume of 40^3 voxels of 2 mm: layers along y and a sphere.
std::unique_ptr<SharedImageSet> ctVolume() {
  auto image = std::make_unique<TypedImage<float>>(40, 40, 40);
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        // The centre is voxel (20, 22, 20) and the test is strict, so 49 means a radius just under
        // 7 voxels, or 14 mm. Along y the sphere covers 16 to 28 and stays clear of the layer edge
        // at 12, which leaves two separate boundaries to produce echoes.
        const double dx = x - 20, dy = y - 22, dz = z - 20;
        image->at(x, y, z) = dx * dx + dy * dy + dz * dz < 49 ? 0.9f : (y < 12 ? 0.2f : 0.45f);
      }
  image->setSpacing(Eigen::Vector3d::Constant(2), true);
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::CT);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

/// A tracked sweep of `frames` frames of 48 x 36 pixels of 1 mm with timestamps, moving along z.
std::unique_ptr<UltrasoundSweep> trackedSweep(int frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>();
  for (int i = 0; i < frames; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(48, 36);
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    // Image and tracking use the same formula for time, so each frame has a tracking sample at
    // exactly its own timestamp. Changing one formula alone would make the poses depend on how the
    // sweep matches differing times.
    sweep->setTimestamp(100.0 + 20.0 * i, i);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = -10 + 1.5 * i;
    tracking->add(pose, 100.0 + 20.0 * i);
  }
  sweep->addTracking(std::move(tracking));
  // An empty sweep has no frame to focus, so the selection is left alone. Otherwise the focus is
  // the integer half: 7 frames give 3, 12 give 6. Tests below rely on these indices.
  if (frames > 0) {
    Selection all = Selection::fromAll(frames);
    all.setFocus(frames / 2);
    sweep->setSelection(all);
  }
  return sweep;
}

// Registers the shaders after the base class has set up and removes them before it tears down. The
// repository is a member registered by address, so the removal must also come before the fixture
// is destroyed. The volume is built anew for each test, and the simulations get plain pointers to
// it.
class UltrasoundSimulationTest : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    Resource::addRepository(&shaders);
  }
  void TearDown() override {
    Resource::removeRepository(&shaders);
    GlTestContext::TearDown();
  }
  Repository_VelkaronUS shaders;
  std::unique_ptr<SharedImageSet> volume = ctVolume();
};

TEST_F(UltrasoundSimulationTest, ComputeSweepGivesOneSimulatedFrameForEveryFrame) {
  auto sweep = trackedSweep(7);
  UltrasoundSimulation algorithm(volume.get(), sweep.get(), nullptr);
  algorithm.setParameters(0.2f, 0.6f, 0.0f, 0.5f, 0.8f, 5);
  const std::unique_ptr<UltrasoundSweep> simulated = algorithm.computeSweep();
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  ASSERT_EQ(simulated->size(), 7);
  EXPECT_EQ(simulated->numTracking(), 1);
  // trackedSweep put the focus at 7 / 2 = 3. Running over all frames must not leave the caller's
  // sweep focused on another one.
  EXPECT_EQ(sweep->focus(), 3) << "the input's focus is back";
  EXPECT_EQ(simulated->selection().size(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(simulated->timestamp(i), sweep->timestamp(i));
    EXPECT_TRUE(simulated->matrix(i).isApprox(sweep->matrix(i)));
    EXPECT_EQ(simulated->get(i)->width(), 48);
    EXPECT_EQ(simulated->get(i)->height(), 36);
  }
  EXPECT_DOUBLE_EQ(simulated->sizeX(), sweep->sizeX());
  // The frames hold echoes: the sphere's rim and the layer edge.
  const MemImage& middle = *simulated->mem(3);
  int bright = 0;
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 48; ++x)
      bright += middle.valueAsDouble(x, y) > 10;
  EXPECT_GT(bright, 20);
}

TEST_F(UltrasoundSimulationTest, AVolumeAloneFollowsTheViewSliceAndSimulatesOnlyWhenItMoves) {
  // With no sweep given, the algorithm supplies a synthetic sweep algorithm and takes its frame
  // from the slice set by setSlice.
  UltrasoundSimulation algorithm(volume.get(), nullptr, nullptr);
  ASSERT_NE(algorithm.syntheticSweepAlgorithm(), nullptr);
  EXPECT_TRUE(algorithm.sliceChanged()) << "nothing simulated yet";
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  ASSERT_NE(algorithm.result(), nullptr);
  EXPECT_EQ(algorithm.result()->width(), 480);
  // The volume is 40 voxels of 2 mm, so 80 mm spread over 480 pixels gives about 0.167 mm per
  // pixel.
  EXPECT_NEAR(algorithm.result()->descriptor().spacing().y(), 80.0 / 480, 1e-9);
  EXPECT_FALSE(algorithm.sliceChanged());
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  algorithm.setSlice(Slice(pose, 30, 40));
  EXPECT_TRUE(algorithm.sliceChanged()) << "the frame becomes square: 40 x 40 mm half-sizes";
  algorithm.compute();
  // The same pose and sizes as in the last computed frame must not count as a change. Each
  // compute() makes the current slice the one that later slices are compared with, so the order of
  // setSlice, check and compute matters here.
  algorithm.setSlice(Slice(pose, 30, 40));
  EXPECT_FALSE(algorithm.sliceChanged()) << "the view moved nothing";
  // Only the position along z changes, by 5 mm, while the sizes stay. This shows that the pose
  // alone is enough to require a new simulation, and the same pose is expected on the output
  // below.
  pose(2, 3) = 5;
  algorithm.setSlice(Slice(pose, 30, 40));
  EXPECT_TRUE(algorithm.sliceChanged());
  algorithm.compute();
  EXPECT_FALSE(algorithm.sliceChanged());
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  const auto* set = dynamic_cast<SharedImageSet*>(output[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->matrix(0).isApprox(pose));
}

TEST_F(UltrasoundSimulationTest, KeysSlidersAndFailures) {
  auto sweep = trackedSweep(3);
  UltrasoundSimulation withoutMask(volume.get(), sweep.get(), nullptr);
  Properties written;
  withoutMask.configuration(&written);
  // The mask key is written only when a mask was passed in. The noise key, in contrast, is present
  // without one.
  EXPECT_FALSE(written.hasParam("maskSuppressionFactor"));
  EXPECT_TRUE(written.hasParam("noiseStrength"));
  auto mask = ctVolume();
  UltrasoundSimulation withMask(volume.get(), sweep.get(), mask.get());
  Properties keys;
  keys.setParam("attenuation", 0.29f);
  keys.setParam("maskSuppressionFactor", 0.5f);
  withMask.configure(&keys);
  Properties back;
  withMask.configuration(&back);
  EXPECT_TRUE(back.hasParam("maskSuppressionFactor"));
  float attenuation = 0, gain = 0, strength = 0, size = 0;
  withMask.parameters(attenuation, gain, strength, size);
  // The float nearest 0.29 lies slightly below it, so in double the product is about 28.9999992
  // and the cast gives 28. The widening matters: multiplied as float, the product would round to
  // 29.
  EXPECT_EQ(static_cast<int>(static_cast<double>(attenuation) * 100), 28)
      << "the panel's slider shows the truncated percent";
  // A damaged workspace: values that are no fraction are refused by key, the settings stay.
  Properties damaged;
  // NaN makes every ordered comparison false, so a check that only looks for values below or above
  // the limits would let it through. The second value, 1e30, is finite but far out of range, which
  // covers the other case.
  damaged.setParam("gain", std::nanf(""));
  damaged.setParam("noiseSize", 1e30f);
  {
    Log::Capture log;
    withMask.configure(&damaged);
    EXPECT_TRUE(log.contains("Ignoring \"gain\""));
    EXPECT_TRUE(log.contains("Ignoring \"noiseSize\""));
  }
  withMask.parameters(attenuation, gain, strength, size);
  // Neither gain nor noiseSize was among the keys set earlier, so 0.5 is the default of both, and
  // the refused values must leave it untouched.
  EXPECT_FLOAT_EQ(gain, 0.5f);
  EXPECT_FLOAT_EQ(size, 0.5f);

  // Nothing rendered: a failure status and no output, never a copy of a null image.
  const auto noFrames = trackedSweep(0);
  UltrasoundSimulation empty(volume.get(), noFrames.get(), nullptr);
  empty.compute();
  EXPECT_NE(empty.status(), Algorithm::Success);
  EXPECT_TRUE(empty.takeOutput().empty());
}

TEST_F(UltrasoundSimulationTest, SyntheticSweepsNeedTheirSplines) {
  UltrasoundSimulation algorithm(volume.get(), nullptr, nullptr);
  algorithm.compute();
  // Establishes that a result exists before the sweep is replaced, so that the null result checked
  // further down is known to come from the replacement. The pointer must not be followed after the
  // successful computeSweep().
  SharedImage* before = algorithm.result();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(algorithm.computeSweep(), nullptr) << "no splines";
  Properties splines;
  Properties* block = splines.addSubProperties("SyntheticUltrasoundSweepAlgorithm");
  block->setParam("frameCount", 5);
  // The string holds three triples, at x -10, 0 and 10 with y -30 and z 0, while the direction has
  // a single triple. The frame count of 5 is set separately and does not follow from the number of
  // points.
  block->addSubProperties("transducerSpline")->setParam("points", std::string("-10 -30 0 0 -30 0 10 -30 0"));
  block->addSubProperties("directionSpline")->setParam("points", std::string("0 20 0"));
  algorithm.configure(&splines);
  const std::unique_ptr<UltrasoundSweep> simulated = algorithm.computeSweep();
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->size(), 5);
  EXPECT_EQ(algorithm.sweep()->size(), 5) << "the algorithm now follows the synthetic sweep";
  EXPECT_EQ(algorithm.result(), nullptr) << "the old result lived in the replaced simulation";
  algorithm.compute();
  EXPECT_NE(algorithm.result(), nullptr);
}

// Works through command strings in a test folder and sets up no OpenGL context or shaders of its
// own, unlike the fixture above. The quotes mark each file path as one argument within the command
// string.
class UltrasoundSimulationCommandTest : public Test::CommandFolderTest {
protected:
  UltrasoundSimulationCommandTest() : CommandFolderTest("ultrasound_simulation") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;
};

TEST_F(UltrasoundSimulationCommandTest, ACtVolumeAndASweepGiveASimulatedFrameThatCompoundsAndSaves) {
  const auto volume = ctVolume();
  MetaImageWriter(path("ct.mha")).write(*volume);
  auto sweep = trackedSweep(12);
  VelkaronFile(path("sweep.vkf")).save(DataList({sweep.get()}));
  // Settings that are no fraction are refused before the run, by key.
  for (const char* value : {"nan", "2.5", "-1"}) {
    const auto refused = run("run US.UltrasoundSimulation " + quoted("ct.mha") + " " + quoted("sweep.vkf") +
                             " --set attenuation=" + value + " -o " + quoted("refused.vkf"));
    EXPECT_NE(refused.exitCode, 0) << value;
    EXPECT_NE(refused.err.find("attenuation"), std::string::npos) << refused.err;
  }
  const auto frame = run("run US.UltrasoundSimulation " + quoted("ct.mha") + " " + quoted("sweep.vkf") +
                         " --set gain=0.7 -o " + quoted("frame.vkf"));
  ASSERT_EQ(frame.exitCode, 0) << frame.err;
  OwningDataList loaded = VelkaronFile(path("frame.vkf")).load();
  ASSERT_EQ(loaded.size(), 1u);
  const auto* set = dynamic_cast<SharedImageSet*>(loaded[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->get(0)->width(), 48);
  // Twelve frames put the focus at 6, whose pose has z = -10 + 1.5 * 6 = -1. The tolerance leaves
  // room for small differences after the pose has passed through two files.
  EXPECT_TRUE(set->matrix(0).isApprox(sweep->matrix(6), 1e-6)) << "the frame sits at the focus frame's pose";

  // A whole simulated sweep (the panel's "Simulate Sweep") opens in compounding and is saved.
  GL::ContextManager& manager = GL::ContextManager::get();
  // Skipping happens before the repository is registered, so leaving the test here has nothing to
  // undo.
  if (!manager.isAvailable() || !manager.ensureLocalContext())
    VELKARON_SKIP_WITHOUT_DEVICE() << "no OpenGL context for the simulated sweep";
  Repository_VelkaronUS shaders;
  Resource::addRepository(&shaders);
  UltrasoundSimulation algorithm(volume.get(), sweep.get(), nullptr);
  const std::unique_ptr<UltrasoundSweep> simulated = algorithm.computeSweep();
  // Removal comes before the assertion because a failed ASSERT returns at once. The registry would
  // then keep a pointer to the local repository after its destruction.
  Resource::removeRepository(&shaders);
  ASSERT_NE(simulated, nullptr);
  VelkaronFile(path("simulated.vkf")).save(DataList({simulated.get()}));
  const auto compounded = run("run US.GlSweepCompounding " + quoted("simulated.vkf") + " -o " + quoted("volume.mha"));
  ASSERT_EQ(compounded.exitCode, 0) << compounded.err;
  const auto info = run("info " + quoted("volume.mha"));
  EXPECT_EQ(info.exitCode, 0) << info.err;
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

// A CT as scanners store it: the bone shows as a surface echo with a shadow beneath, the
// contrast-filled vessel as a dark hole, and no row is lost to white or black; the default
// settings of the algorithm (attenuation 0.1, gain 0.5, noise 0.2 of size 0.5).
TEST_F(UltrasoundSimulationTest, AHounsfieldCtShowsBoneWithItsShadowAndDarkVessels) {
  namespace P = ::Velkaron::Test::CtPhantom;
  auto ct = P::huVolume();
  auto sweep = P::sweep(200, 160);
  UltrasoundSimulation algorithm(ct.get(), sweep.get(), nullptr);
  const std::unique_ptr<UltrasoundSweep> simulated = algorithm.computeSweep();
  ASSERT_NE(simulated, nullptr);
  for (int i = 0; i < simulated->size(); ++i) {
    // Adds the frame number to any failure message inside the loop, since the expectations
    // themselves do not tell which frame they measured.
    SCOPED_TRACE("frame " + std::to_string(i));
    const P::Figures f = P::figuresOf(*simulated->mem(i), 255.0);
    EXPECT_GE(f.boneEchoWithin1mm, 0.9);
    EXPECT_LE(f.shadowRatio, 0.3);
    EXPECT_LE(f.vesselRatio, 0.3);
    EXPECT_EQ(f.saturatedRows, 0);
    EXPECT_EQ(f.blackRows, 0);
  }
  // A convex fan over the same CT shows no white wedges: only the bone surface saturates.
  auto convex = P::sweep(200, 160, true);
  UltrasoundSimulation onFan(ct.get(), convex.get(), nullptr);
  const std::unique_ptr<UltrasoundSweep> fan = onFan.computeSweep();
  ASSERT_NE(fan, nullptr);
  const MemImage& frame = *fan->mem(1);
  int lit = 0, saturated = 0;
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) {
      lit += frame.valueAsDouble(x, y) > 0;
      saturated += frame.valueAsDouble(x, y) >= 254;
    }
  // Ensures that the fan fills more than a quarter of the frame, as a nearly black image would
  // make the saturation limit meaningless. At 200 x 160 pixels this asks for over 8000 lit pixels,
  // and 8001 lit would allow fewer than 160 saturated ones.
  ASSERT_GT(lit, frame.width() * frame.height() / 4);
  EXPECT_LT(saturated, lit / 50);
}

// In a convex fan the bone's shadow runs along the scan lines, out from the apex (15 mm above
// the skin, over the frame's middle at X 30): beside the bone's right edge (X 40), 2 to 5 mm
// beneath it, lies tissue that lines through 7 mm and more of bone reach (X 40.3 to 41.2), dark
// like the shadow straight beneath; further out (X 47 to 50) the lines miss the bone.
TEST_F(UltrasoundSimulationTest, AConvexFansShadowFollowsItsScanLines) {
  namespace P = ::Velkaron::Test::CtPhantom;
  auto ct = P::huVolume();
  auto convex = P::sweep(200, 160, true);
  UltrasoundSimulation algorithm(ct.get(), convex.get(), nullptr);
  const std::unique_ptr<UltrasoundSweep> simulated = algorithm.computeSweep();
  ASSERT_NE(simulated, nullptr);
  const MemImage& frame = *simulated->mem(1);
  // Averages the pixels whose centres fall inside a rectangle given in phantom millimetres,
  // borders included. Working in millimetres keeps the regions valid if the frame's pixel size
  // changes.
  auto meanOver = [&](double left, double right, double top, double bottom) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x) {
        // The added half moves from the pixel's edge to its centre. Without it, every region would
        // shift by half a pixel, which counts for the strip beside the bone that is only 0.9 mm
        // wide.
        const double X = P::kFrameLeft + (x + 0.5) * P::kFrameWidth / frame.width();
        const double Y = P::kSkin + (y + 0.5) * P::kFrameDepth / frame.height();
        if (X >= left && X <= right && Y >= top && Y <= bottom)
          sum += frame.valueAsDouble(x, y), ++count;
      }
    // A rectangle that holds no pixel centre gives 0 rather than the NaN of 0 / 0.
    return sum / std::max(count, 1);
  };
  const double besideTheBone = meanOver(40.3, 41.2, 37, 40), underTheBone = meanOver(30, 38, 37, 40);
  const double missed = meanOver(47, 50, 37, 40);
  // The unshadowed tissue is the reference for both limits, so it must be clearly lit first. With
  // a mean of 40, for example, the strip beside the bone may reach 20 and the area beneath it 12.
  ASSERT_GT(missed, 20);
  EXPECT_LE(besideTheBone, 0.5 * missed);
  EXPECT_LE(underTheBone, 0.3 * missed);
}

}  // namespace
}  // namespace Velkaron::US
