/*
 * Keeps a box as two corners that only grow as points and boxes are added, until setEmpty() resets
 * them. Emptiness has no flag of its own: it is a minimum above the maximum.
 */
#include "sdk/core/AlignedBox.h"

#include <limits>

namespace Velkaron::Geometry {

AlignedBox::AlignedBox() { setEmpty(); }

AlignedBox::AlignedBox(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
    : m_min(a.cwiseMin(b)), m_max(a.cwiseMax(b)) {}

// A box around a single point has equal corners and is not empty.
bool AlignedBox::isEmpty() const { return (m_min.array() > m_max.array()).any(); }

void AlignedBox::setEmpty() {
  // Inverted infinite corners make the first added point both corners without a special case.
  m_min.setConstant(std::numeric_limits<double>::infinity());
  m_max.setConstant(-std::numeric_limits<double>::infinity());
}

void AlignedBox::addPoint(const Eigen::Vector3d& point) {
  m_min = m_min.cwiseMin(point);
  m_max = m_max.cwiseMax(point);
}

void AlignedBox::addBox(const AlignedBox& other) {
  if (other.isEmpty())
    return;
  m_min = m_min.cwiseMin(other.m_min);
  m_max = m_max.cwiseMax(other.m_max);
}

// Needs no test for emptiness, as no point is both above +infinity and below -infinity.
bool AlignedBox::contains(const Eigen::Vector3d& point) const {
  return (point.array() >= m_min.array()).all() && (point.array() <= m_max.array()).all();
}

bool AlignedBox::intersects(const AlignedBox& other) const {
  if (isEmpty() || other.isEmpty())
    return false;
  // Touching counts: boxes spanning 0 to 1 and 1 to 2 on an axis overlap there.
  return (m_min.array() <= other.m_max.array()).all() && (other.m_min.array() <= m_max.array()).all();
}

Eigen::Vector3d AlignedBox::center() const {
  // The infinite corners of an empty box would add up to NaN.
  if (isEmpty())
    return Eigen::Vector3d::Zero();
  return (m_min + m_max) / 2.0;
}

Eigen::Vector3d AlignedBox::extent() const {
  if (isEmpty())
    return Eigen::Vector3d::Zero();
  return m_max - m_min;
}

bool AlignedBox::operator==(const AlignedBox& other) const {
  if (isEmpty() || other.isEmpty())
    return isEmpty() && other.isEmpty();
  return m_min == other.m_min && m_max == other.m_max;
}

}  // namespace Velkaron::Geometry
