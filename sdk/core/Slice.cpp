/*
 * Answers geometric questions about a rectangle placed by a 4x4 pose. The pose's third column
 * gives normal(), on which both the segment crossing and the nearest world axis rest, and its
 * fourth column gives the centre. A normal without length gets its own answer in each of them.
 */
#include "sdk/core/Slice.h"

#include <stdexcept>
#include <string>

namespace Velkaron {

Slice::Slice(const Eigen::Matrix4d& pose, double halfWidth, double halfHeight)
    : m_pose(pose), m_halfWidth(halfWidth), m_halfHeight(halfHeight) {}

Slice::Slice(AnatomicalPlane plane) : Slice(planePose(plane), 100.0, 100.0) {}

Eigen::Matrix4d Slice::planePose(int plane) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // The comma initialiser fills row by row, so the local axes stand in the columns: sagittal x
  // reads down as (0, 1, 0).
  if (plane == Sagittal)
    pose.block<3, 3>(0, 0) << 0, 0, -1, 1, 0, 0, 0, -1, 0;
  else if (plane == Coronal)
    pose.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  return pose;
}

Eigen::Vector3d Slice::corner(int k) const {
  static constexpr double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  if (k < 0 || k > 3)
    throw std::out_of_range("Slice::corner: corner " + std::to_string(k) + " does not exist (0 to 3)");
  const Eigen::Vector4d local(signs[k][0] * m_halfWidth, signs[k][1] * m_halfHeight, 0.0, 1.0);
  return (m_pose * local).head<3>();
}

Eigen::Vector3d Slice::normal() const {
  const Eigen::Vector3d z = m_pose.block<3, 1>(0, 2);
  const double length = z.norm();
  return length > 0.0 ? Eigen::Vector3d(z / length) : Eigen::Vector3d::Zero();
}

bool Slice::intersect(const Eigen::Vector3d& a, const Eigen::Vector3d& b, Eigen::Vector3d& point, double& t) const {
  const Eigen::Vector3d n = normal();
  const double da = n.dot(a - center());
  const double db = n.dot(b - center());
  // Equal distances mean a parallel segment or a zero normal, and would make the divisor below
  // zero. Distances 2 and -6 give t = 2 / 8 = 0.25.
  if ((da > 0.0 && db > 0.0) || (da < 0.0 && db < 0.0) || da == db)
    return false;
  t = da / (da - db);
  point = a + t * (b - a);
  // Rounding in the interpolation can miss b, so an end on the plane is returned exactly.
  if (t == 0.0)
    point = a;
  else if (t == 1.0)
    point = b;
  return true;
}

int Slice::axisClosest() const {
  const Eigen::Vector3d n = normal().cwiseAbs();
  if (n.isZero())
    return 2;
  int axis = 0;
  for (int i = 1; i < 3; ++i)
    if (n[i] > n[axis])
      axis = i;
  return axis;
}

}  // namespace Velkaron
