/*
 * Converts points between prescan and frame coordinates for a rectangle sheared by the steering
 * angle, and lets that rectangle be reshaped by dragging its outline. Mapping, hit test, centre
 * and outline share one rule: at depth y the scan line has moved sideways by y *
 * tan(steeringAngle), and depthSign() turns depth into a direction of frame y. createFanImpl binds
 * edges and corners to drag handlers through `this`, so the fan must not outlive the geometry, and
 * a copy needs a fan of its own.
 */
#include "us/geometry/FrameGeometryLinear.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/Angles.h"
#include "us/geometry/GlScanConversionLinearGeometricTransform.h"

#include <cmath>

namespace Velkaron::US {

namespace {
// Width and depth must stay above this (in the geometry's unit) while dragging.
constexpr double minimumExtent = 5.0;
}  // namespace

FrameGeometryLinear::FrameGeometryLinear(CoordinateSystem coordinateSystem) : FrameGeometry(coordinateSystem) {}

void FrameGeometryLinear::configure(const Properties* p) {
  if (!p)
    return;
  FrameGeometry::configure(p);
  p->getParam("width", m_width);
  p->getParam("depth", m_depth);
  p->getParam("steeringAngle", m_steeringAngle);
}

void FrameGeometryLinear::configuration(Properties* p) const {
  if (!p)
    return;
  FrameGeometry::configuration(p);
  p->setParam("width", m_width);
  p->setParam("depth", m_depth);
  p->setParam("steeringAngle", m_steeringAngle);
}

bool FrameGeometryLinear::operator==(const FrameGeometry& other) const {
  return equalAs<FrameGeometryLinear>(other, [this](const FrameGeometryLinear& o) {
    // Exact comparison: a geometry converted to another system and back may differ by rounding.
    // isSimilar is the test with a tolerance.
    return m_width == o.m_width && m_depth == o.m_depth && m_steeringAngle == o.m_steeringAngle;
  });
}

std::unique_ptr<FrameGeometry> FrameGeometryLinear::convertTo(CoordinateSystem target) const {
  if (target == coordinateSystem())
    return clone();
  std::unique_ptr<FrameGeometry> converted = FrameGeometry::convertTo(target);
  FrameGeometryLinear* g = converted->asLinear();
  // The factors come from the converted geometry, not from this one. With factors (0.5, 0.25) a
  // width of 100 becomes 50 and a depth of 200 becomes 50.
  const Eigen::Vector2d c = g->conversionSpacing();
  g->m_width *= c.x();
  g->m_depth *= c.y();
  return converted;
}

std::unique_ptr<FrameGeometry> FrameGeometryLinear::clone() const {
  return std::make_unique<FrameGeometryLinear>(*this);
}

Eigen::Vector2d FrameGeometryLinear::transformPoint(const Eigen::Vector2d& p, TransformationMode mode) const {
  const double s = depthSign();
  const double t = std::tan(degreesToRadians(m_steeringAngle));
  const Eigen::Vector2d& o = offset();
  switch (mode) {
    case PrescanToFrame: {
      double x = (p.x() - 0.5) * m_width;
      const double y = p.y() * m_depth;
      // The shear grows with depth. For width 40, depth 100, 45 degrees and offset (0, 0),
      // top-down, prescan (0, 0.5) gives x = -20 + 50 = 30 and y = 50.
      x += t * y;
      return {o.x() + x, o.y() + s * y};
    }
    case FrameToPrescan: {
      if (m_width == 0.0 || m_depth == 0.0) {
        Log::logf(Log::Error, "",
                  "FrameGeometryLinear::transformPoint: geometry of width {} and depth {} has no prescan coordinates",
                  m_width, m_depth);
        return p;
      }
      double dx = p.x() - o.x();
      const double dy = s * (p.y() - o.y());
      // The shear must come off before dividing by the width. Frame point (30, 50) of the example
      // above gives 30 - 50 = -20, hence prescan (0, 0.5) again.
      dx -= dy * t;
      return {dx / m_width + 0.5, dy / m_depth};
    }
  }
  Log::logf(Log::Error, "", "FrameGeometryLinear::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
  return p;
}

std::unique_ptr<GlGeometricTransform> FrameGeometryLinear::glGeometricTransform() const {
  if (!imgDescPrescan().isValid()) {
    Log::log(Log::Error, "", "FrameGeometryLinear::glGeometricTransform: invalid prescan image descriptor");
    return nullptr;
  }
  return std::make_unique<GlScanConversionLinearGeometricTransform>(
      isTopDown(), m_steeringAngle, offset(), Eigen::Vector2d(m_width, m_depth),
      Eigen::Vector2i(imgDescPrescan().width(), imgDescPrescan().height()));
}

bool FrameGeometryLinear::contains(Eigen::Vector2d p) const {
  const double dy = depthSign() * (p.y() - offset().y());
  // A NaN in y slips through this test, but the width comparison below then fails, so the point
  // counts as outside.
  if (dy < 0.0 || dy > m_depth)
    return false;
  // Measured from the steered centre line at the point's own depth: at 45 degrees, width 40 and
  // depth 50, the inside runs from 30 to 70 right of the offset.
  const double dx = (p.x() - offset().x()) - dy * std::tan(degreesToRadians(m_steeringAngle));
  return std::abs(dx) < m_width / 2.0;
}

Eigen::Vector2d FrameGeometryLinear::frameCenter() const {
  const double t = std::tan(degreesToRadians(m_steeringAngle));
  // Halfway down, the centre line has made half of the bottom edge's shift.
  return offset() + Eigen::Vector2d(t * m_depth / 2.0, depthSign() * m_depth / 2.0);
}

bool FrameGeometryLinear::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const {
  const FrameGeometryLinear* o = other ? other->asLinear() : nullptr;
  if (!o || o->coordinateSystem() != coordinateSystem())
    return false;
  if (!ignoreOffset && (offset() - o->offset()).norm() > tolerance)
    return false;
  // One tolerance serves lengths here and degrees below, so it has to suit both.
  if (std::abs(m_width - o->m_width) > tolerance || std::abs(depth() - o->depth()) > tolerance)
    return false;
  return std::abs(m_steeringAngle - o->m_steeringAngle) <= tolerance;
}

FrameGeometry::Fan FrameGeometryLinear::createFanImpl() {
  const double w = m_width;
  const double D = m_depth;
  // The outline is built in local coordinates: origin at the centre of the top edge, y growing
  // with depth whichever way the frame's y runs. Edges are drawn inward by outlineInset, while
  // control points sit on the exact corners.
  const double shift = D * std::tan(degreesToRadians(m_steeringAngle));
  const double e = outlineInset;
  auto cb = [this](void (FrameGeometryLinear::*handler)(const Eigen::Vector2d&)) {
    return DragCallback([this, handler](const Eigen::Vector2d& d) { (this->*handler)(d); });
  };

  Fan fan;
  using V = std::vector<Eigen::Vector2d>;
  fan.edges.emplace_back(V{{-w / 2 + e, e}, {w / 2 - e, e}}, true, cb(&FrameGeometryLinear::onTopEdgeChanged));
  fan.edges.emplace_back(V{{w / 2 + shift - e, D - e}, {-w / 2 + shift + e, D - e}}, true,
                         cb(&FrameGeometryLinear::onBottomEdgeChanged));
  fan.edges.emplace_back(V{{-w / 2 + shift + e, D - e}, {-w / 2 + e, e}}, false,
                         cb(&FrameGeometryLinear::onLeftEdgeChanged));
  fan.edges.emplace_back(V{{w / 2 - e, e}, {w / 2 + shift - e, D - e}}, false,
                         cb(&FrameGeometryLinear::onRightEdgeChanged));

  fan.controlPoints.push_back({{-w / 2, 0, 1}, cb(&FrameGeometryLinear::onTopLeftChanged)});
  fan.controlPoints.push_back({{w / 2, 0, 1}, cb(&FrameGeometryLinear::onTopRightChanged)});
  fan.controlPoints.push_back({{w / 2 + shift, D, 1}, cb(&FrameGeometryLinear::onBottomRightChanged)});
  fan.controlPoints.push_back({{-w / 2 + shift, D, 1}, cb(&FrameGeometryLinear::onBottomLeftChanged)});
  // The fifth point, in the middle of the bottom edge, steers the beam; the four before it resize
  // the rectangle.
  fan.controlPoints.push_back({{shift, D, 1}, cb(&FrameGeometryLinear::onSteeringAngleChanged)});
  return fan;
}

void FrameGeometryLinear::keepBottomShift(double oldDepth, double oldTan) {
  // m_depth must already hold the new depth. Going from depth 100 at 45 degrees to depth 200 keeps
  // the shift of 100, so the angle becomes atan(100 / 200), about 26.6 degrees.
  const double a = radiansToDegrees(std::atan2(oldDepth * oldTan, m_depth));
  if (std::abs(a) < 90.0)
    m_steeringAngle = a;
}

void FrameGeometryLinear::onTopEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double newDepth = m_depth - l.y();
  // Written as a negated comparison so that a NaN displacement is refused too. Nothing has been
  // changed at this point, so a refused drag leaves the geometry whole.
  if (!(newDepth > minimumExtent))
    return;
  // Taken before m_depth is overwritten, since keepBottomShift needs the shift as it was.
  const double oldDepth = m_depth;
  const double oldTan = std::tan(degreesToRadians(m_steeringAngle));
  m_depth = newDepth;
  // Receives the displacement as it came in, not the local one.
  onCenterChanged({0.0, d.y()});
  keepBottomShift(oldDepth, oldTan);
}

void FrameGeometryLinear::onBottomEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double newDepth = m_depth + l.y();
  if (!(newDepth > minimumExtent))
    return;
  const double oldDepth = m_depth;
  const double oldTan = std::tan(degreesToRadians(m_steeringAngle));
  m_depth = newDepth;
  keepBottomShift(oldDepth, oldTan);
}

void FrameGeometryLinear::onLeftEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double newWidth = m_width - l.x();
  if (!(newWidth > minimumExtent))
    return;
  m_width = newWidth;
  // Half the movement goes to the offset, which pins the right edge: width 40 dragged by 10
  // becomes 30, the centre moves by 5, and 5 + 15 is still 20.
  setOffset(offset() + Eigen::Vector2d(l.x() / 2.0, 0.0));
}

void FrameGeometryLinear::onRightEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double newWidth = m_width + l.x();
  if (!(newWidth > minimumExtent))
    return;
  m_width = newWidth;
  // Pins the left edge: width 40 dragged by 10 becomes 50, and the new centre 5 less 25 is still
  // -20.
  setOffset(offset() + Eigen::Vector2d(l.x() / 2.0, 0.0));
}

// A corner drag is split into two edge drags. Both check their own limit, so one direction can
// take effect while the other is refused.
void FrameGeometryLinear::onTopLeftChanged(const Eigen::Vector2d& d) {
  onTopEdgeChanged({0.0, d.y()});
  onLeftEdgeChanged({d.x(), 0.0});
}

void FrameGeometryLinear::onTopRightChanged(const Eigen::Vector2d& d) {
  onRightEdgeChanged({d.x(), 0.0});
  onTopEdgeChanged({0.0, d.y()});
}

void FrameGeometryLinear::onBottomRightChanged(const Eigen::Vector2d& d) {
  onRightEdgeChanged({d.x(), 0.0});
  onBottomEdgeChanged({0.0, d.y()});
}

void FrameGeometryLinear::onBottomLeftChanged(const Eigen::Vector2d& d) {
  onLeftEdgeChanged({d.x(), 0.0});
  onBottomEdgeChanged({0.0, d.y()});
}

void FrameGeometryLinear::onSteeringAngleChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  // Adds the sideways movement to the present bottom shift and takes the angle of the sum; the
  // vertical part of the drag is ignored. From 0 degrees at depth 100, a movement of 100 gives 45
  // degrees.
  const double a =
      radiansToDegrees(std::atan2(l.x() + m_depth * std::tan(degreesToRadians(m_steeringAngle)), m_depth));
  if (a < 90.0)
    m_steeringAngle = a;
}

}  // namespace Velkaron::US
