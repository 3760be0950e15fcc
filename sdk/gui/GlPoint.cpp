/*
 * Shows a marker's first point as a dot with optional text. outline() hands that point to the base
 * class for drawing with GL; drawOnImage() later projects the same point and paints the label on
 * the picture.
 */
#include "sdk/gui/GlPoint.h"

#include "sdk/gui/GlView.h"

#include <Eigen/Geometry>

#include <QPainter>

namespace Velkaron {

std::vector<Eigen::Vector3d> GlPoint::outline() const {
  if (points().empty())
    return {};
  return {points().front()};
}

void GlPoint::setLabel(const std::string& label) {
  m_label = label;
  requestRedraw();
}

void GlPoint::drawOnImage(QImage& image, const GlView& view) const {
  if (m_label.empty() || !isVisible() || points().empty() || image.isNull())
    return;
  const Eigen::Vector3d world = (matrix() * points().front().homogeneous()).head<3>();
  const Eigen::Vector3d window = view.viewState().project(world);
  // A depth outside 0..1 lies before the near plane or beyond the far one, so the label is left
  // out.
  if (window.z() < 0.0 || window.z() > 1.0)
    return;
  QPainter painter(&image);
  const Eigen::Vector4d& rgba = color();
  painter.setPen(QColor::fromRgbF(rgba[0], rgba[1], rgba[2], rgba[3]));
  // Beside the dot (6 pixels across), not over it.
  painter.drawText(QPointF(window.x() + 6.0, window.y() - 6.0), QString::fromStdString(m_label));
}

}  // namespace Velkaron
