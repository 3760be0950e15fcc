#include "sdk/core/Slice.h"

#include <stdexcept>
#include <string>

namespace Velkaron {

Slice::Slice(const Eigen::Matrix4d& pose, double halfWidth, double halfHeight)
    : m_pose(pose), m_halfWidth(halfWidth), m_halfHeight(halfHeight) {}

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

}  // namespace Velkaron
