#include "us/scanconversion/GlFanGeometry.h"

#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gui/GlView.h"
#include "us/scanconversion/FanOutlineDrawing.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

GlFanGeometry::GlFanGeometry(UltrasoundSweep& sweep) : GlFanGeometry(sweep.frameGeometry()) {}

GlFanGeometry::GlFanGeometry(const FrameGeometry& geometry) {
  setColor(Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
  setLineWidth(2.0);
  updatePoints(geometry);
}

GlFanGeometry::~GlFanGeometry() = default;

void GlFanGeometry::updatePoints(const FrameGeometry& geometry) {
  // Converted before anything is replaced, so a failure leaves the old outline; `geometry`
  // may be our own imageGeometry() and is not used once it is replaced.
  std::unique_ptr<FrameGeometry> converted = geometry.convertTo(CoordinateSystem::Image);
  m_imageGeometry = std::move(converted);
  m_fan = m_imageGeometry->createFan();
  m_controlPointPositions.clear();
  m_controlPointPositions.reserve(m_fan.controlPoints.size());
  for (const FrameGeometry::Fan::ControlPoint& point : m_fan.controlPoints)
    m_controlPointPositions.push_back(point.position.cast<float>());
}

void GlFanGeometry::draw(const GlView& view) {
  if (!isVisible())
    return;
  // The view's depth test and blending are its own; they are put back after the outline.
  const FanOutlineDrawing drawing(view);

  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  if (!m_vertexBuffer)
    m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);

  // Dots and lines go through the same matrix: a posed fan keeps its dots on its lines.
  const Eigen::Matrix4d& pose = matrix();
  const GL::ViewState viewState = drawing.viewStateFor(pose);
  if (m_showControlPoints && !m_controlPointPositions.empty()) {
    pipeline.enable(viewState, 0);
    pipeline.setPointSize(8.0f);
    pipeline.setPointSmooth(true);
    pipeline.setColor(color());
    std::vector<Eigen::Vector3f> dots;
    dots.reserve(m_controlPointPositions.size());
    for (const Eigen::Vector3f& position : m_controlPointPositions)
      dots.push_back(FanOutlineDrawing::placed(pose, position.cast<double>()));
    m_vertexBuffer->setData(dots);
    m_vertexBuffer->draw(GL::Primitive::Points);
  }

  pipeline.enable(viewState, 1);
  pipeline.setColor(color());
  pipeline.setLineWidth(static_cast<float>(lineWidth()));
  for (size_t i = 0; i < m_fan.edges.size(); ++i) {
    const std::vector<Eigen::Vector3d>& points = m_fan.edges[i].points;
    if (points.empty())
      continue;
    const Eigen::Vector4d& rgba =
      m_edgeColors && m_edgeColors->size() > i ? (*m_edgeColors)[i] : color();
    std::vector<Eigen::Vector3f> positions;
    positions.reserve(points.size());
    for (const Eigen::Vector3d& point : points)
      positions.push_back(FanOutlineDrawing::placed(pose, point));
    const std::vector<Eigen::Vector4f> colors(points.size(), rgba.cast<float>());
    m_vertexBuffer->setData(positions, colors);
    m_vertexBuffer->draw(GL::Primitive::LineStrip);
  }
  pipeline.disable();
}

Geometry::AlignedBox GlFanGeometry::bounds() const {
  return m_fan.bounds;
}

std::string GlFanGeometry::typeName() const {
  return "GlFanGeometry";
}

const ImageDescriptor& GlFanGeometry::imgDesc() const {
  return m_imageGeometry->imgDesc();
}

}  // namespace Velkaron::US
