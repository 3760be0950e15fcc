#include "sdk/reg/PointDistanceReg.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Velkaron {
namespace {

constexpr double radius = 15.0;

/// The distance to a sphere of radius 15 mm about the centre of a 41^3 map of 1 mm pixels.
std::shared_ptr<SharedImage> sphereDistanceMap() {
  auto map = std::make_unique<TypedImage<float>>(41, 41, 41);
  map->setSpacing(Eigen::Vector3d::Ones(), true);
  for (int z = 0; z < 41; ++z)
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 41; ++x)
        map->at(x, y, z) = static_cast<float>(std::abs(Eigen::Vector3d(x - 20, y - 20, z - 20).norm() - radius));
  return std::make_shared<SharedImage>(std::move(map));
}

Eigen::Vector3d onSphere(double theta, double phi, double r = radius) {
  return r * Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
}

TEST(PointDistanceRegTest, MeasuresTheMeanDistanceOfWorldPointsThroughTheMapPose) {
  PointDistanceReg measure(sphereDistanceMap(), Eigen::Vector3d::Zero());
  EXPECT_EQ(measure.evaluate(0, nullptr, nullptr), 0.0) << "no points, no distance";

  // The map lies at world (100, 0, 0): world points on the sphere about that centre read ~0.
  Eigen::Matrix4d mapToWorld = Eigen::Matrix4d::Identity();
  mapToWorld(0, 3) = 100.0;
  measure.setMatrixFromWorld(mapToWorld.inverse());
  for (double theta : {0.3, 1.2, 2.0, 2.9})
    for (double phi : {0.0, 1.5, 3.5})
      measure.points().push_back(Eigen::Vector3d(100, 0, 0) + onSphere(theta, phi));
  // Interpolating |r - R| between pixel centres rounds the V at the surface off by up to half a pixel.
  EXPECT_NEAR(measure.evaluate(0, nullptr, nullptr), 0.0, 0.5);

  // Moved 4 mm outwards along z, the points at the poles are 4 mm off, those at the equator less.
  measure.points() = {Eigen::Vector3d(100, 0, 0) + onSphere(0, 0, radius + 4)};
  EXPECT_NEAR(measure.evaluate(0, nullptr, nullptr), 4.0, 0.05);
  const double back[3] = {0, 0, -4};
  double gradient[3] = {0, 0, 0};
  EXPECT_NEAR(measure.evaluate(3, back, gradient), 0.0, 0.5) << "the translation is applied in world";
  const double off[3] = {0, 0, 2};
  measure.evaluate(3, off, gradient);
  EXPECT_NEAR(gradient[2], 1.0, 0.05) << "moving out along z grows the distance one to one";

  // The offset moves the points in the map's coordinates.
  PointDistanceReg shifted(sphereDistanceMap(), Eigen::Vector3d(0, 0, -4));
  shifted.setMatrixFromWorld(mapToWorld.inverse());
  shifted.points() = measure.points();
  EXPECT_NEAR(shifted.evaluate(0, nullptr, nullptr), 0.0, 0.5);
}

TEST(PointDistanceRegTest, PointsBeyondTheMapKeepGrowingAndBadInputIsRefused) {
  PointDistanceReg measure(sphereDistanceMap(), Eigen::Vector3d::Zero());
  // The border of the map at x = +20 holds |20 - 15| = 5 on the x axis; 30 mm further out adds 30.
  measure.points() = {Eigen::Vector3d(50, 0, 0)};
  EXPECT_NEAR(measure.evaluate(0, nullptr, nullptr), 35.0, 1e-6);
  measure.points() = {Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 0)};
  EXPECT_FALSE(std::isfinite(measure.evaluate(0, nullptr, nullptr))) << "a NaN point never reads memory";

  const double x[2] = {0, 0};
  EXPECT_THROW(measure.evaluate(2, x, nullptr), std::invalid_argument);
  EXPECT_THROW(PointDistanceReg(nullptr, Eigen::Vector3d::Zero()), std::invalid_argument);
  auto bytes = std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4, 4));
  EXPECT_THROW(PointDistanceReg(bytes, Eigen::Vector3d::Zero()), std::invalid_argument);
  auto twoChannels = std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4, 2));
  EXPECT_THROW(PointDistanceReg(twoChannels, Eigen::Vector3d::Zero()), std::invalid_argument);
}

}  // namespace
}  // namespace Velkaron
