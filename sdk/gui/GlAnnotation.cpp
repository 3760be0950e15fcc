/*
 * Holds an annotation's colour and line width and asks for a redraw when either is set; the RGB
 * and alpha setters fill in the remaining channels from m_color and go through the RGBA overload.
 */
#include "sdk/gui/GlAnnotation.h"

namespace Velkaron {

GlAnnotation::GlAnnotation() = default;

GlAnnotation::~GlAnnotation() = default;

void GlAnnotation::setColor(const Eigen::Vector4d& rgba) {
  m_color = rgba;
  requestRedraw();
}

void GlAnnotation::setColor(const Eigen::Vector3d& rgb) {
  setColor(Eigen::Vector4d(rgb.x(), rgb.y(), rgb.z(), m_color[3]));
}

void GlAnnotation::setAlpha(double alpha) {
  Eigen::Vector4d color = m_color;
  color[3] = alpha;
  setColor(color);
}

void GlAnnotation::setLineWidth(double width) {
  m_lineWidth = width;
  requestRedraw();
}

std::string GlAnnotation::typeName() const {
  return "GlAnnotation";
}

}  // namespace Velkaron
