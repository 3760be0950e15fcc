/*
 * Turns a centre and extent into four outline points for setPoints(), which stores them and asks
 * for the redraw.
 */
#include "sdk/gui/GlBox.h"

namespace Velkaron {

GlBox::GlBox() = default;
GlBox::~GlBox() = default;

void GlBox::setBox(const Eigen::Vector3d& center, const Eigen::Vector3d& extent) {
  m_center = center;
  m_extent = extent.cwiseAbs();
  const double x0 = center.x() - m_extent.x() / 2, x1 = center.x() + m_extent.x() / 2;
  const double y0 = center.y() - m_extent.y() / 2, y1 = center.y() + m_extent.y() / 2;
  setPoints({{x0, y0, center.z()}, {x1, y0, center.z()}, {x1, y1, center.z()}, {x0, y1, center.z()}});
}

// Corners (4, 0, 0) and (0, 2, 0) give centre (2, 1, 0) and, after setBox() drops the sign, extent
// (4, 2, 0).
void GlBox::setCorners(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  setBox((a + b) / 2.0, b - a);
}

}  // namespace Velkaron
