#include "sdk/gui/GlObject.h"

#include "sdk/gui/GlView.h"

namespace Velkaron {

GlObject::GlObject() = default;

GlObject::~GlObject() {
  // The views keep plain pointers; take this one out of each before it dangles.
  const std::vector<GlView*> views = m_views;
  for (GlView* view : views)
    view->removeObject(this);
}

Geometry::AlignedBox GlObject::bounds() const {
  return {};
}

std::string GlObject::typeName() const {
  return "GlObject";
}

void GlObject::setVisible(bool visible) {
  if (m_visible == visible)
    return;
  m_visible = visible;
  requestRedraw();
}

void GlObject::setMatrix(const Eigen::Matrix4d& matrix) {
  m_matrix = matrix;
  requestRedraw();
}

void GlObject::requestRedraw() const {
  for (GlView* view : m_views)
    view->requestRender();
}

void GlObject::drawOnImage(QImage&, const GlView&) const {}

}  // namespace Velkaron
