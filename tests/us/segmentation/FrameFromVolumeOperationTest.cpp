/*
 * Tests how planar frames are cut out of a 3D volume, at given or random angles. Most tests build
 * the same small cube volume and run the operation on it; the linear phantom supplies the expected
 * pixel values and framePose the expected matrices. The others cover refused inputs and creation
 * by name through the operation factory, which works only after the plug-in has been initialised.
 */
#include "tests/support/GlTestContext.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/DataLogger.h"
#include "sdk/ml/OperationError.h"
#include "sdk/ml/OperationFactory.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/geometry/FrameGeometryConvex3D.h"
#include "us/plugin/USPlugin.h"
#include "us/segmentation/FrameFromVolumeOperation.h"
#include "us/segmentation/RandomFrameFromVolumeOperation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// A linear phantom: trilinear reslicing reproduces it exactly inside the volume.
double phantom(const Eigen::Vector3d& p) { return 100.0 + 0.2 * p.x() + 0.3 * p.y() + 0.1 * p.z(); }

// A CT volume of 200 mm along z (and x, y), centred at the world origin.
std::shared_ptr<SharedImageSet> ctVolume(Data::Modality modality = Data::Modality::CT) {
  const int n = 40;
  // 200 / 40 = 5 mm voxels, which puts the outermost voxel centres at -97.5 and 97.5 mm.
  const double s = 200.0 / n;
  auto image = std::make_unique<TypedImage<float>>(n, n, n);
  image->setSpacing(Eigen::Vector3d(s, s, s), true);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const Eigen::Vector3d p = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        // Labels split the cube at x = 0 into 1 and 2, so blending across that border would show
        // up as a fraction.
        image->at(x, y, z) = modality == Data::Modality::Label ? (p.x() < 0 ? 1.0f : 2.0f)
                                                               : static_cast<float>(phantom(p));
      }
  auto volume = std::make_shared<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setModality(modality);
  return volume;
}

Eigen::Matrix4d framePose(double degrees) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // The right-hand rotation acts first and stands the frame upright: image y then points along
  // world -z and the normal along world y. The turn about z follows, so at 60 degrees image x
  // becomes (0.5, 0.866, 0) while image y stays vertical.
  pose.block<3, 3>(0, 0) = Math::rotationMatrix(Eigen::Vector3d::UnitZ(), degrees * M_PI / 180.0) *
                           Math::rotationMatrix(Eigen::Vector3d::UnitX(), -M_PI / 2);
  return pose;
}

class FrameFromVolumeOperationTest : public Velkaron::Testing::GlTestContext {};

}  // namespace

TEST_F(FrameFromVolumeOperationTest, CtVolumeGivesOneFrameMatchingTheSampledPhantom) {
  FrameFromVolumeOperation operation;
  // Logging is on for this one call only, as the check further down expects exactly one entry.
  ML::DataLogger::setEnabled(true);
  auto frames = operation.processImages(ctVolume());
  ML::DataLogger::setEnabled(false);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1);
  const SharedImage& frame = *frames->get(0);
  EXPECT_EQ(frame.width(), 256);
  EXPECT_EQ(frame.height(), 256);
  EXPECT_NEAR(frame.descriptor().spacing().x(), 200.0 / 256, 1e-9);
  EXPECT_NEAR(frame.descriptor().spacing().y(), 200.0 / 256, 1e-9);
  const Eigen::Matrix4d pose = framePose(60);
  EXPECT_TRUE(frames->matrix(0).isApprox(pose, 1e-9)) << frames->matrix(0);

  // Inside the volume the frame holds the phantom where its pixels lie.
  int compared = 0;
  for (int y = 20; y < 236; y += 17)
    for (int x = 20; x < 236; x += 17) {
      const Eigen::Vector3d image = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
      const Eigen::Vector3d world = (pose * image.homogeneous()).head<3>();
      // Beyond the outermost voxel centres at 97.5 mm there are no neighbours on both sides to
      // interpolate between, so the linear phantom need not be reproduced there; 95 mm keeps clear
      // of that rim.
      if (world.cwiseAbs().maxCoeff() > 95.0)
        continue;
      EXPECT_NEAR(frame.mem()->valueAsDouble(x, y), phantom(world), 0.05) << x << ", " << y;
      ++compared;
    }
  // Keeps the test from passing with nearly every pixel skipped. The loops visit 13 * 13 = 169
  // pixels.
  EXPECT_GT(compared, 50);
  auto logged = ML::DataLogger::entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].name, "RefSweep");
  ML::DataLogger::clear();
}

TEST_F(FrameFromVolumeOperationTest, TwoAnglesGivePerpendicularPlanesThroughTheAxis) {
  FrameFromVolumeOperation operation({0.0, 90.0});
  auto frames = operation.processImages(ctVolume());
  ASSERT_EQ(frames->size(), 2);
  // The third column of a pose is the plane's normal. Normals at right angles to each other mean
  // perpendicular planes, and normals at right angles to z mean that both planes run parallel to
  // the z axis.
  const Eigen::Vector3d n0 = frames->matrix(0).block<3, 1>(0, 2);
  const Eigen::Vector3d n1 = frames->matrix(1).block<3, 1>(0, 2);
  EXPECT_NEAR(n0.dot(n1), 0.0, 1e-9);
  EXPECT_NEAR(n0.dot(Eigen::Vector3d::UnitZ()), 0.0, 1e-9);
  EXPECT_NEAR(n1.dot(Eigen::Vector3d::UnitZ()), 0.0, 1e-9);
}

TEST_F(FrameFromVolumeOperationTest, LabelsStayLabels) {
  FrameFromVolumeOperation operation({0.0});
  auto frames = operation.processImages(ctVolume(Data::Modality::Label));
  ASSERT_EQ(frames->size(), 1);
  const MemImage& frame = *frames->mem(0);
  for (int y = 0; y < frame.height(); y += 5)
    for (int x = 0; x < frame.width(); x += 5) {
      const double v = frame.valueAsDouble(x, y);
      EXPECT_TRUE(v == 0.0 || v == 1.0 || v == 2.0) << v;  // nearest neighbour: no blend
    }
}

TEST_F(FrameFromVolumeOperationTest, ConvexFanGivesFramesAsHighAsTheFanIsDeep) {
  auto volume = ctVolume();
  // Has to come before the geometry is attached: without a fan the transform is the identity and
  // the height is the volume's full 200 mm.
  EXPECT_TRUE(FrameFromVolumeOperation::computeParameters(*volume).first.isIdentity());
  EXPECT_DOUBLE_EQ(FrameFromVolumeOperation::computeParameters(*volume).second, 200.0);
  auto* geometry = volume->components().getOrCreate<FrameGeometry3D>();
  geometry->beamStartDepth = 20.0;
  geometry->beamEndDepth = 120.0;
  geometry->convex.emplace();
  // The height is now the depth range of the beams, 120 - 20 = 100 mm, instead of the volume's
  // extent.
  const auto [transform, height] = FrameFromVolumeOperation::computeParameters(*volume);
  EXPECT_DOUBLE_EQ(height, 100.0);
  EXPECT_TRUE((transform.block<3, 3>(0, 0).isIdentity()));
  // Symmetric steering (-35 .. 35 degrees) centres the box laterally and elevationally.
  EXPECT_NEAR(transform(0, 3), 0.0, 1e-9);
  EXPECT_NEAR(transform(1, 3), 0.0, 1e-9);
  FrameFromVolumeOperation operation;
  auto frames = operation.processImages(volume);
  EXPECT_NEAR(frames->get(0)->descriptor().spacing().y(), 100.0 / 256, 1e-9);
}

TEST_F(FrameFromVolumeOperationTest, RandomAnglesComeFromTheRange) {
  // A range with equal ends leaves a single possible angle, which makes the draw predictable here
  // and for the pose check at the end of the test.
  RandomFrameFromVolumeOperation fixed(Eigen::Vector2d(30, 30), 1.0);
  for (int i = 0; i < 3; ++i) {
    fixed.randomizeOperation(ML::DataElement());
    EXPECT_EQ(fixed.innerOperation().angles.value(), std::vector<double>{30.0});
  }
  RandomFrameFromVolumeOperation wide(Eigen::Vector2d(0, 180), 1.0);
  std::vector<double> drawn;
  for (int i = 0; i < 4; ++i) {
    wide.randomizeOperation(ML::DataElement());
    drawn.push_back(wide.innerOperation().angles.value().at(0));
    EXPECT_GE(drawn.back(), 0.0);
    // The upper end is excluded; a plane turned by 180 degrees would cover the same cut as one at
    // 0, only mirrored.
    EXPECT_LT(drawn.back(), 180.0);
  }
  EXPECT_NE(drawn[0], drawn[1]);
  ML::DataElement element;
  element.set("image", ctVolume());
  fixed.process(element);
  // The frame set has replaced the volume under the same element name, so matrix 0 is the pose of
  // the cut.
  EXPECT_TRUE(element.image("image")->matrix(0).isApprox(framePose(30), 1e-9));
}

TEST_F(FrameFromVolumeOperationTest, BoxesAndPointsAreRefused) {
  FrameFromVolumeOperation operation;
  ML::DataElement element;
  element.set("boxes", std::make_shared<ML::BoundingBoxSet>());
  try {
    operation.process(element);
    // Reached only if nothing was thrown; without it a missing refusal would pass unnoticed.
    ADD_FAILURE();
  } catch (const ML::OperationError& e) {
    EXPECT_STREQ(e.what(), "FrameFromVolumeOperation: This operation does not support bounding boxes yet.");
  }
  ML::KeypointSet points;
  EXPECT_THROW(operation.processPoints(points), ML::OperationError);
  // A null input is not an error, unlike boxes and points: it gives a null result.
  EXPECT_EQ(operation.processImages(nullptr), nullptr);
}

TEST_F(FrameFromVolumeOperationTest, CutsOnAThreadWithoutAContext) {
  auto volume = ctVolume();
  std::shared_ptr<SharedImageSet> frames;
  std::thread worker([&] {
    // A fatal assertion leaves only the lambda, not the test. In that case frames stays null and
    // the check after the join fails.
    ASSERT_FALSE(GL::ContextManager::hasCurrentContext());
    FrameFromVolumeOperation operation;
    frames = operation.processImages(volume);
  });
  // The worker writes frames through a reference, so it may be read only after the join.
  worker.join();
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 1);
}

TEST_F(FrameFromVolumeOperationTest, ThePluginRegistersBothMakersByName) {
  USPlugin plugin;
  ASSERT_EQ(plugin.init(), 0);
  Properties p;
  p.setParam("output_size", Eigen::Vector2i(64, 32));
  p.setParam("angles", std::vector<double>{10.0, 20.0});
  p.setParam("rotation_axis", Eigen::Vector3d(1, 0, 0));
  auto made = ML::OperationFactory::create("FrameFromVolume", &p);
  ASSERT_TRUE(made);
  // The cast to a reference throws if the factory made another type, so the settings below are
  // read from the right class.
  auto& operation = dynamic_cast<FrameFromVolumeOperation&>(*made);
  EXPECT_EQ(operation.outputSize.value(), Eigen::Vector2i(64, 32));
  EXPECT_EQ(operation.angles.value(), (std::vector<double>{10.0, 20.0}));
  auto random = ML::OperationFactory::create("RandomFrameFromVolume");
  ASSERT_TRUE(random);
  EXPECT_EQ(dynamic_cast<RandomFrameFromVolumeOperation&>(*random).anglesRange.value(), Eigen::Vector2d(0, 0));
  // Must exist before the failing create call, or the message would be logged without being
  // captured.
  Log::Capture log;
  Properties incomplete;
  // Angles alone, without output_size and rotation_axis, are refused with a null result and a log
  // message, whereas creating the random operation with no properties at all succeeds above.
  incomplete.setParam("angles", std::vector<double>{10.0});
  EXPECT_FALSE(ML::OperationFactory::create("FrameFromVolume", &incomplete));
  EXPECT_TRUE(log.contains("Failed to configure operation with the given properties."));
}
