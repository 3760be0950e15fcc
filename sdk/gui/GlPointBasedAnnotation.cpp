/*
 * Draws the outline that a subclass derives from the stored points, as dots, lines or both. draw()
 * asks outline() for vertices, places them by matrix() and lets drawsDots(), dotsAreTheShape() and
 * closedOutline() choose the form. Both passes share one vertex buffer, so the dots must be drawn
 * before it is refilled for the lines.
 */
#include "sdk/gui/GlPointBasedAnnotation.h"

#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gui/GlView.h"

namespace Velkaron {

GlPointBasedAnnotation::GlPointBasedAnnotation() = default;
GlPointBasedAnnotation::~GlPointBasedAnnotation() = default;

// The points are stored before the signal goes out, so a listener that reads them back gets the
// new ones.
void GlPointBasedAnnotation::setPoints(std::vector<Eigen::Vector3d> points) {
  m_points = std::move(points);
  requestRedraw();
  signalPointsChanged(this);
}

void GlPointBasedAnnotation::setShowHandles(bool show) {
  m_showHandles = show;
  requestRedraw();
}

void GlPointBasedAnnotation::setPointSize(double pixels) {
  m_pointSize = pixels;
  requestRedraw();
}

// Covers the stored points, not the outline, and leaves matrix() out.
Geometry::AlignedBox GlPointBasedAnnotation::bounds() const {
  Geometry::AlignedBox box;
  for (const Eigen::Vector3d& p : m_points)
    box.addPoint(p);
  return box;
}

void GlPointBasedAnnotation::draw(const GlView& view) {
  const std::vector<Eigen::Vector3d> vertices = outline();
  if (!isVisible() || vertices.empty())
    return;
  const GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::DepthTest) |
                             GL::StateGuard::State::Blend | GL::StateGuard::State::Program);
  // Without the depth test the annotation is not hidden by anything drawn before it.
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  if (!m_vertexBuffer)
    m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL_DYNAMIC_DRAW);
  const Eigen::Matrix4d& pose = matrix();
  const auto placed = [&pose](const std::vector<Eigen::Vector3d>& points) {
    std::vector<Eigen::Vector3f> positions;
    for (const Eigen::Vector3d& v : points)
      positions.push_back((pose.topLeftCorner<3, 3>() * v + pose.topRightCorner<3, 1>()).cast<float>());
    return positions;
  };
  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(view.viewState(), 0);
  pipeline.setColor(color());
  if (dotsAreTheShape() || m_showHandles) {
    // With drawsDots() false the handles sit on the stored points: those of a GlInfiniteLine mark
    // the points that define it, not the far ends of its outline.
    m_vertexBuffer->setData(placed(drawsDots() ? vertices : m_points));
    pipeline.setPointSize(static_cast<float>(m_pointSize));
    pipeline.setPointSmooth(true);
    m_vertexBuffer->draw(GL::Primitive::Points);
  }
  const std::vector<Eigen::Vector3f> positions = placed(vertices);
  m_vertexBuffer->setData(positions);
  // A single vertex makes no line and stays a dot at most. A loop also joins the last vertex to
  // the first, so a GlBox gets four edges from four points.
  if (positions.size() >= 2) {
    pipeline.enable(view.viewState(), 1);
    pipeline.setColor(color());
    pipeline.setLineWidth(static_cast<float>(lineWidth()));
    m_vertexBuffer->draw(closedOutline() ? GL::Primitive::LineLoop : GL::Primitive::LineStrip);
  }
  pipeline.disable();
}

}  // namespace Velkaron
