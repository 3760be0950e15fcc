// The trained bone model through the SDK's learned-model layer, on frames made here: a bone
// plate over its shadow must give points, a bright fascia line with tissue beneath must not.
// And the training data: the visible-surface labels and the generator program.

#include "tests/support/FolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Random.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ModelCheck.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"
#include "us/segmentation/BoneTrainingFrames.h"
#include "us/simulation/BonePhantom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr double kSpacing = 0.25;  // other than the model's own 0.3 mm: the resampling must serve
constexpr int kWidth = 320, kHeight = 240;
constexpr double kFasciaDepth = 12.0, kPlateDepth = 32.0;  // mm below the top
constexpr double kFasciaEnd = 36.0, kPlateStart = 44.0, kPlateEnd = 76.0;  // mm from the left

// Speckled tissue (mean 70), a bright fascia line over the left half with tissue beneath it, and
// a bone plate over the right half with its shadow beneath.
std::shared_ptr<SharedImage> plateAndFascia() {
  auto frame = std::make_unique<TypedImage<uint8_t>>(kWidth, kHeight);
  frame->setSpacing(Eigen::Vector3d(kSpacing, kSpacing, 1.0), true);
  Random::Generator random(5);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double mmX = x * kSpacing, mmY = y * kSpacing;
      const double speckle = random.getUniformReal(0.0, 1.0);
      double value = 30 + 80 * speckle * speckle;
      if (mmX < kFasciaEnd && std::abs(mmY - kFasciaDepth) < 0.4)
        value = 220 + 30 * speckle;
      if (mmX > kPlateStart && mmX < kPlateEnd) {
        if (std::abs(mmY - kPlateDepth) < 0.5)
          value = 225 + 30 * speckle;
        else if (mmY > kPlateDepth)
          value = 4 + 10 * speckle;
      }
      frame->at(x, y) = uint8_t(std::min(255.0, value));
    }
  return std::make_shared<SharedImage>(std::move(frame));
}

TEST(BoneModelTest, TheDefaultModelLoadsAndPredictsThroughTheSdkOnTheCpu) {
  const int checks = ML::ModelCheck::shared().runs();
  auto model = ML::MachineLearningModel::create(BoneSegmentationBaseAlgorithm::defaultPredictionModel(),
                                                ML::PredictionOutput::Image);
  ASSERT_TRUE(model);
  // A model the plug-in ships is served by its repository and loads without the model check.
  EXPECT_EQ(ML::ModelCheck::shared().runs(), checks);
  EXPECT_EQ(model->configuration().engine, "torch");
  EXPECT_EQ(model->configuration().name, "Velkaron bone surface U-Net");
  SharedImageSet frames;
  frames.add(plateAndFascia());
  auto prediction = model->predict(frames);
  ASSERT_TRUE(prediction);
  ASSERT_EQ(prediction->size(), 1);
  const MemImage& map = *prediction->mem(0);
  // Resampled to the model's 0.3 mm before the network: 80 x 60 mm.
  EXPECT_NEAR(map.width() * map.descriptor().spacing().x(), kWidth * kSpacing, 0.31);
  EXPECT_NEAR(map.height() * map.descriptor().spacing().y(), kHeight * kSpacing, 0.31);
  EXPECT_NEAR(map.descriptor().spacing().x(), 0.3, 0.01);
  double largest = 0.0;
  for (int y = 0; y < map.height(); ++y)
    for (int x = 0; x < map.width(); ++x) {
      const double p = map.valueAsDouble(x, y);
      ASSERT_TRUE(p >= 0.0 && p <= 1.0) << x << ", " << y << ": " << p;
      largest = std::max(largest, p);
    }
  EXPECT_GT(largest, 0.2) << "the plate stands out of the tissue (about 0.02)";
}

TEST(BoneModelTest, APlateOverItsShadowGivesPointsAndAFasciaLineNone) {
  SharedImageSet frames;
  auto frame = plateAndFascia();
  frames.add(frame);
  BoneSegmentationBaseAlgorithm algorithm(&frames, nullptr);
  algorithm.shadowRatio = 0.0f;  // the network itself must leave the line out, not the shadow check
  algorithm.init();
  auto prediction = algorithm.computePredictionMap(*frame);
  ASSERT_TRUE(prediction.image);
  const auto [detected, confidence] = algorithm.computeDetectedBone(*prediction.image);
  const auto points = algorithm.computeSegmentedBone(*frame, detected);
  ASSERT_FALSE(points.empty());
  // Image millimetres have their origin at the frame's centre.
  const double left = -kWidth * kSpacing / 2, top = -kHeight * kSpacing / 2;
  double smallestX = 1e9, largestX = -1e9;
  for (const Eigen::Vector3d& p : points) {
    // Within 2 mm of the plate's ends (the line search may follow its bright edge a little).
    EXPECT_GT(p.x() - left, kPlateStart - 2.0) << "a point off the plate, over the fascia: " << p.transpose();
    EXPECT_LT(p.x() - left, kPlateEnd + 2.0) << p.transpose();
    EXPECT_NEAR(p.y() - top, kPlateDepth, 1.0) << p.transpose();
    smallestX = std::min(smallestX, p.x() - left);
    largestX = std::max(largestX, p.x() - left);
  }
  EXPECT_GT(largestX - smallestX, 0.7 * (kPlateEnd - kPlateStart)) << "most of the plate is found";
}

// Every surface pixel is bone with no bone before it on its beam; every column of a linear
// frame has at most one.
void expectFirstBoneAlongTheBeams(const BonePhantom& phantom, const Eigen::Matrix4d& pose, const FrameGeometry& geometry,
                                  bool linear) {
  const int width = 200, height = 180;
  const double spacing = 0.3;
  auto labels = BoneTrainingFrames::visibleSurface(phantom, pose, geometry, width, height, spacing);
  int surface = 0;
  for (int x = 0; x < width; ++x) {
    int inColumn = 0;
    for (int y = 0; y < height; ++y) {
      if (labels->at(x, y) != 1)
        continue;
      ++surface;
      ++inColumn;
      const Eigen::Vector4d p((x - (width - 1) / 2.0) * spacing, (y - (height - 1) / 2.0) * spacing, 0, 1);
      bool boneInPixel = false;  // the beam met bone somewhere in the pixel
      for (double dx = -0.5; dx <= 0.5; dx += 0.25)
        for (double dy = -0.5; dy <= 0.5; dy += 0.25)
          boneInPixel = boneInPixel ||
                        phantom.isBone((pose * (p + Eigen::Vector4d(dx * spacing, dy * spacing, 0, 0))).head<3>());
      EXPECT_TRUE(boneInPixel) << x << ", " << y;
      if (linear) {
        const Eigen::Vector4d above = p - Eigen::Vector4d(0, 2 * spacing, 0, 0);
        EXPECT_FALSE(phantom.isBone((pose * above).head<3>())) << x << ", " << y;
      }
    }
    if (linear) {
      EXPECT_LE(inColumn, 1) << x;
    }
  }
  EXPECT_GT(surface, 50);
}

TEST(BoneModelTest, TrainingLabelsMarkTheFirstBoneAlongEachBeam) {
  // The frame's top edge at the skin, 54 mm deep, through the phantom's middle.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(1, 3) = 90 * 0.3;
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    BonePhantom::Options options;
    options.maxBoneDepth = 35.0;
    const BonePhantom phantom(seed, options);
    FrameGeometryLinear linear(CoordinateSystem::Image);
    linear.setDepth(54.0);
    linear.setWidth(60.0);
    linear.setOffset(Eigen::Vector2d(0, -26.85));
    expectFirstBoneAlongTheBeams(phantom, pose, linear, true);
    FrameGeometryConvex convex(CoordinateSystem::Image);
    convex.setShortRadius(30.0);
    convex.setLongRadius(80.0);
    convex.setOpeningAngle(30.0);
    convex.setOffset(Eigen::Vector2d(0, -26.5));
    expectFirstBoneAlongTheBeams(phantom, pose, convex, false);
  }
}

// Mean of column x from `from` to `to` rows beneath row y (negative: above), inside the frame.
double columnMean(const TypedImage<uint8_t>& frame, int x, int y, int from, int to) {
  double sum = 0;
  int count = 0;
  for (int r = std::max(0, y + from); r <= std::min(frame.height() - 1, y + to); ++r)
    sum += frame.at(x, r), ++count;
  return count ? sum / count : NAN;
}

TEST(BoneModelTest, SimulatedBoneShadowsAsBoneDoes) {
  if (!ClEnvironment::hasOpenCL())
    VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
  struct Kernels {
    Kernels() { Resource::addRepository(&repository); }
    ~Kernels() { Resource::removeRepository(&repository); }
    Repository_VelkaronUS repository;
  } kernels;
  // Three phantoms the hybrid simulation images on linear probes: behind bone almost nothing
  // comes back. Beneath the labelled surface (3 to 15 mm) the frames are darker than a third
  // of the tissue 2 to 10 mm above it at most places, as a bone's shadow is.
  BoneTrainingFrames::Options options;
  options.framesPerPhantom = 2;  // the fewest a sweep has
  options.noiseVolumeSize = 64;
  std::vector<double> ratios;
  for (uint64_t seed : {700001u, 700003u, 700005u}) {
    const auto samples = BoneTrainingFrames::simulate(seed, BoneTrainingFrames::Simulator::Hybrid, options);
    ASSERT_EQ(samples.size(), 2u);
    ASSERT_FALSE(samples[0].convex) << seed;
    const TypedImage<uint8_t>& frame = *samples[0].frame;
    const TypedImage<uint8_t>& labels = *samples[0].labels;
    const int mm = int(std::lround(1.0 / frame.descriptor().spacing().y()));
    for (int x = 0; x < labels.width(); ++x)
      for (int y = 0; y < labels.height(); ++y)
        if (labels.at(x, y) == 1 && y + 15 * mm < frame.height() && y >= 10 * mm) {
          const double above = columnMean(frame, x, y, -10 * mm, -2 * mm);
          if (above > 0)
            ratios.push_back(columnMean(frame, x, y, 3 * mm, 15 * mm) / above);
        }
  }
  ASSERT_GT(ratios.size(), 100u);
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  EXPECT_LE(ratios[ratios.size() / 2], 0.33);
}

class BoneTrainingFramesProgramTest : public Velkaron::Test::FolderTest {
protected:
  BoneTrainingFramesProgramTest() : FolderTest("bone_training_frames") {}
};

TEST_F(BoneTrainingFramesProgramTest, TheGeneratorWritesHybridAndGlFramesWithTheirSurfaces) {
  if (!ClEnvironment::hasOpenCL())
    VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
  // Phantom 3 by the hybrid simulation, phantom 4 by the GL simulation (every fourth).
  const std::string file = path("frames.bin");
  const auto outcome = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("VELKARON_BONE_TRAINING_FRAMES") +
                                                  "' '" + file + "' 3 2 --frames 2");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::string data = Velkaron::Test::readTextFile(file);
  ASSERT_GT(data.size(), 16u);
  ASSERT_EQ(data.substr(0, 8), "VKBONE01");
  float spacing = 0;
  int32_t count = 0;
  std::memcpy(&spacing, data.data() + 8, 4);
  std::memcpy(&count, data.data() + 12, 4);
  EXPECT_FLOAT_EQ(spacing, 0.3f);
  ASSERT_EQ(count, 4);
  size_t at = 16;
  int glFrames = 0;
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    int32_t size[2];
    ASSERT_LE(at + 10, data.size());
    std::memcpy(size, data.data() + at, 8);
    glFrames += data[at + 8];
    at += 10;
    const size_t pixels = size_t(size[0]) * size_t(size[1]);
    ASSERT_GT(size[0], 90);
    ASSERT_LE(at + 2 * pixels, data.size());
    size_t bright = 0, surface = 0, fan = 0;
    for (size_t p = 0; p < pixels; ++p) {
      bright += uint8_t(data[at + p]) > 30;
      surface += data[at + pixels + p] == 1;
      fan += data[at + pixels + p] != 3;
    }
    // Of the fan: a convex fan leaves much of the frame black, and bone near the probe may
    // shadow most of what lies beneath it.
    EXPECT_GT(bright, fan / 10) << "the frame shows echoes";
    EXPECT_GT(surface, 20u) << "the phantom's bone is seen";
    at += 2 * pixels;
  }
  EXPECT_EQ(at, data.size());
  EXPECT_EQ(glFrames, 2);
}

// The phantom's seed seeds the hybrid simulation too: the training frames can be made again,
// byte for byte.
TEST_F(BoneTrainingFramesProgramTest, TwoRunsOfOnePhantomWriteTheSameFile) {
  if (!ClEnvironment::hasOpenCL())
    VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
  std::vector<std::string> files;
  for (const char* name : {"first.bin", "second.bin"}) {
    files.push_back(path(name));
    const auto outcome = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("VELKARON_BONE_TRAINING_FRAMES") +
                                                    "' '" + files.back() + "' 5 1 --frames 2");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  }
  const std::string first = Velkaron::Test::readTextFile(files[0]);
  ASSERT_GT(first.size(), 1000u);
  EXPECT_TRUE(first == Velkaron::Test::readTextFile(files[1]));
}

}  // namespace
