#include "sdk/core/Math.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Velkaron::Math {

double angleBetweenVectors(const Eigen::Vector2d& from, const Eigen::Vector2d& to) {
  // atan2 of cross and dot products stays accurate near 0 and pi, unlike acos of the dot product.
  const double cross = from.x() * to.y() - from.y() * to.x();
  const double dot = from.dot(to);
  return std::atan2(cross, dot);
}

Eigen::Matrix3d rotationMatrix(const Eigen::Vector3d& axis, double angle) {
  const double length = axis.norm();
  if (!(length > 0.0))
    return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, axis / length).toRotationMatrix();
}

}  // namespace Velkaron::Math

namespace Velkaron::Math {

Eigen::Vector3d transformPointAffine(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) {
  return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

}  // namespace Velkaron::Math
