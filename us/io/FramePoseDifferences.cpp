#include "us/io/FramePoseDifferences.h"

#include <Eigen/Geometry>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Velkaron::US {

namespace {

/// Frames a text names at most; the rest it counts.
constexpr size_t kMaxFramesNamed = 10;

/// The angle (degrees) of the rotation that takes the rotation of `a` to that of `b`.
double angleBetweenRotations(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d turn = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  // The trace of a rotation is 1 + 2 cos(angle), its skew part holds sin(angle) times the axis:
  // unlike acos of the cosine alone, this keeps small angles exact (acos(1 - 1e-16) is 1e-8).
  const Eigen::Vector3d sine(turn(2, 1) - turn(1, 2), turn(0, 2) - turn(2, 0), turn(1, 0) - turn(0, 1));
  return std::atan2(sine.norm() / 2.0, (turn.trace() - 1.0) / 2.0) * 180.0 / std::numbers::pi;
}

}  // namespace

FramePoseDifferences::FramePoseDifferences(const std::vector<Eigen::Matrix4d>& a, const std::vector<Eigen::Matrix4d>& b) {
  const size_t frames = std::min(a.size(), b.size());
  for (size_t i = 0; i < frames; ++i) {
    const double distance = (a[i].topRightCorner<3, 1>() - b[i].topRightCorner<3, 1>()).norm();
    const double angle = angleBetweenRotations(a[i], b[i]);
    // Not finite: a pose that is no number differs from every other.
    const bool same = distance <= kToleranceMm && angle <= kToleranceDegrees;
    if (same)
      continue;
    if (m_listed.size() < kMaxFramesNamed)
      m_listed.push_back(static_cast<int>(i));
    ++m_count;
    m_largestDistanceMm = std::max(m_largestDistanceMm, std::isfinite(distance) ? distance : INFINITY);
    m_largestAngleDegrees = std::max(m_largestAngleDegrees, std::isfinite(angle) ? angle : INFINITY);
  }
}

std::string FramePoseDifferences::framesText() const {
  if (m_listed.empty())
    return "no frame";
  if (m_count == 1)
    return fmt::format("frame {} (counted from 0)", m_listed.front());
  const int more = m_count - static_cast<int>(m_listed.size());
  if (more > 0)
    return fmt::format("frames {} and {} more (counted from 0)", fmt::join(m_listed, ", "), more);
  const std::vector<int> head(m_listed.begin(), m_listed.end() - 1);
  return fmt::format("frames {} and {} (counted from 0)", fmt::join(head, ", "), m_listed.back());
}

}  // namespace Velkaron::US
