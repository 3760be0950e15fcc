/*
 * Draws one fan outline repeatedly along a sweep, once per chosen frame at that frame's pose.
 * updatePoints() stores the outline in image coordinates, and draw() reads the matrices anew each
 * time, so changed poses show without a rebuild while a changed geometry needs updatePoints().
 * outlineFrames() decides which frames get an outline and where the connecting lines start and
 * end.
 */
#include "us/scanconversion/GlFanWireframe.h"

#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gui/GlView.h"
#include "us/scanconversion/FanOutlineDrawing.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Velkaron::US {

// lastFrame is set once: a sweep of 100 frames gives 99, and frames added later stay undrawn until
// it is raised.
GlFanWireframe::GlFanWireframe(UltrasoundSweep& sweep) : lastFrame(sweep.size() - 1), m_sweep(sweep) {
  setColor(Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
  setLineWidth(2.0);
  updatePoints();
}

GlFanWireframe::~GlFanWireframe() = default;

void GlFanWireframe::updatePoints() {
  // Fetched into a local first, so an exception here leaves the previous geometry and outline in
  // place.
  std::unique_ptr<FrameGeometry> converted = m_sweep.frameGeometry(CoordinateSystem::Image);
  m_imageGeometry = std::move(converted);
  m_fan = m_imageGeometry->createFan();
}

std::vector<int> GlFanWireframe::outlineFrames() const {
  // A skip below 0 would step backwards or not at all; the frame range is the panel's and
  // may outlast frames the sweep has lost since.
  const int step = std::max(skip, 0) + 1;
  const int first = std::max(firstFrame, 0);
  const int last = std::min(lastFrame, m_sweep.size() - 1);
  std::vector<int> frames;
  // With skip 2 and a range of 0 to 9 this gives 0, 3, 6, 9; if the sweep has shrunk to 8 frames,
  // last is 7 and the result is 0, 3, 6. An empty sweep gives no frames.
  for (int f = first; f <= last; f += step)
    frames.push_back(f);
  return frames;
}

void GlFanWireframe::draw(const GlView& view) {
  if (!isVisible())
    return;
  const FanOutlineDrawing drawing(view);
  if (!m_vertexBuffer)
    m_vertexBuffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);

  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  auto enableFor = [&](const GL::ViewState& viewState) {
    pipeline.enable(viewState, 0);
    pipeline.setColor(color());
    pipeline.setLineWidth(static_cast<float>(lineWidth()));
  };

  auto drawStrip = [this](const std::vector<Eigen::Vector3f>& positions) {
    // A strip needs two points to form a line, so a connection across a single frame is dropped
    // here.
    if (positions.size() < 2)
      return;
    m_vertexBuffer->setData(positions);
    m_vertexBuffer->draw(GL::Primitive::LineStrip);
  };

  const std::vector<int> frames = outlineFrames();
  for (int f : frames) {
    const Eigen::Matrix4d pose = m_sweep.matrix(f);
    enableFor(drawing.viewStateFor(pose));
    for (const FrameGeometry::Fan::FanEdge& edge : m_fan.edges) {
      std::vector<Eigen::Vector3f> positions;
      positions.reserve(edge.points.size());
      for (const Eigen::Vector3d& point : edge.points)
        positions.push_back(FanOutlineDrawing::placed(pose, point));
      drawStrip(positions);
    }
  }

  if (connectSlices && !frames.empty()) {
    // A connecting strip runs through many poses, so it takes the view's own state instead of one
    // made for a single pose.
    enableFor(view.viewState());
    const int first = frames.front();
    const int last = frames.back();
    for (const FrameGeometry::Fan::FanEdge& edge : m_fan.edges) {
      if (edge.points.empty())
        continue;
      std::vector<Eigen::Vector3f> positions;
      // Steps through the skipped frames too, so the line follows the sweep's path: outlines at 0,
      // 5 and 10 are joined through 11 points, not 3.
      for (int f = first; f <= last; ++f)
        positions.push_back(FanOutlineDrawing::placed(m_sweep.matrix(f), edge.points.front()));
      drawStrip(positions);
    }
  }
  pipeline.disable();
}

Geometry::AlignedBox GlFanWireframe::bounds() const {
  return m_fan.bounds;
}

std::string GlFanWireframe::typeName() const {
  return "GlFanWireframe";
}

const ImageDescriptor& GlFanWireframe::imgDesc() const {
  return m_imageGeometry->imgDesc();
}

}  // namespace Velkaron::US
