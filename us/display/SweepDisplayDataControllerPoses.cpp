#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/SVD>

#include <algorithm>

namespace Velkaron::US {

namespace {

/// The pose with its rotation block made orthonormal: tracked poses may carry a calibration
/// scale or shear that a view plane must not inherit. A block that is already a rotation
/// within a relative precision of 0.01 is kept as it is.
Eigen::Matrix4d orthogonalizeMatrix(const Eigen::Matrix4d& m) {
  const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
  const Eigen::Matrix3d g = r * r.transpose();
  if ((g - Eigen::Matrix3d::Identity()).squaredNorm() <= 1e-4 * std::min(g.squaredNorm(), 3.0))
    return m;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix4d result = m;
  result.block<3, 3>(0, 0) = svd.matrixU() * svd.matrixV().transpose();
  return result;
}

/// The focus frame's pose moved to the middle of its fan.
Eigen::Matrix4d linkedFramePose(const UltrasoundSweep& sweep) {
  const Eigen::Vector2d center = sweep.frameGeometry(CoordinateSystem::Image)->frameCenter();
  Eigen::Matrix4d toCenter = Eigen::Matrix4d::Identity();
  toCenter.block<2, 1>(0, 3) = center;
  return orthogonalizeMatrix(sweep.matrix()) * toCenter;
}

Eigen::Vector3d linkedPlaneAngles(int index, bool secondPlaneSagittal) {
  if (index == 2)
    return secondPlaneSagittal ? Eigen::Vector3d(-90, 0, 90) : Eigen::Vector3d(0, -90, 0);
  if (index == 3)
    return {-90, 0, 0};
  return Eigen::Vector3d::Zero();
}

}  // namespace

Eigen::Matrix4d SweepDisplayDataController::getLinkedMprViewMatrix(const UltrasoundSweep& sweep, int index,
                                                                   bool secondPlaneSagittal) {
  if (sweep.size() == 0)
    return Eigen::Matrix4d::Identity();
  const Eigen::Vector3d angles = linkedPlaneAngles(index, secondPlaneSagittal);
  return linkedFramePose(sweep) * Pose::eulerToMat(Eigen::Vector3d::Zero(), angles);
}

bool SweepDisplayDataController::isLinkedMprViewMatrixAllowed(const UltrasoundSweep& sweep,
                                                               const Eigen::Matrix4d& pose) {
  if (sweep.size() == 0)
    return false;
  const auto geometry = sweep.frameGeometry(CoordinateSystem::Image);
  if (!geometry->isConvex() && !geometry->isSector())
    return true;
  const Eigen::Vector2d apex2d = FrameGeometryUtils::apex(*geometry).value_or(Eigen::Vector2d::Zero());
  const Eigen::Vector3d apex = (sweep.matrix() * Eigen::Vector4d(apex2d.x(), apex2d.y(), 0, 1)).head<3>();
  Eigen::Vector3d normal = pose.block<3, 1>(0, 2);
  if (normal.norm() > 0)
    normal.normalize();
  const Eigen::Vector3d origin = pose.block<3, 1>(0, 3);
  const SharedImage* focus = sweep.get(-1);
  if (!focus)
    return true;
  return std::abs((apex - origin).dot(normal)) < focus->descriptor().spacing().x();
}

}  // namespace Velkaron::US
