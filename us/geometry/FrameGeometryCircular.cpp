/*
 * Models a ring-shaped ultrasound frame by two radii around the offset: it stores them, scales
 * them between coordinate systems, tests points against them and builds the draggable outline.
 * createFanImpl() samples both circles as quarter arcs and binds each arc to onEdgeChanged(),
 * which writes the radii back into the same object. The outline is a snapshot, so after a drag it
 * has to be built again to show the new radii.
 */
#include "us/geometry/FrameGeometryCircular.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Velkaron::US {

namespace {
// 50 steps of pi / 100 make up the quarter turn in createFanImpl(), so this count and that step
// have to change together.
constexpr int circleArcSamples = 51;  // per quarter arc
}  // namespace

FrameGeometryCircular::FrameGeometryCircular(CoordinateSystem coordinateSystem) : FrameGeometry(coordinateSystem) {}

void FrameGeometryCircular::configure(const Properties* p) {
  if (!p)
    return;
  FrameGeometry::configure(p);
  p->getParam("shortRadius", m_shortRadius);
  p->getParam("longRadius", m_longRadius);
}

void FrameGeometryCircular::configuration(Properties* p) const {
  if (!p)
    return;
  FrameGeometry::configuration(p);
  p->setParam("shortRadius", m_shortRadius);
  p->setParam("longRadius", m_longRadius);
}

bool FrameGeometryCircular::operator==(const FrameGeometry& other) const {
  return equalAs<FrameGeometryCircular>(other, [this](const FrameGeometryCircular& o) {
    return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius;
  });
}

std::unique_ptr<FrameGeometry> FrameGeometryCircular::convertTo(CoordinateSystem target) const {
  if (target == coordinateSystem())
    return clone();
  std::unique_ptr<FrameGeometry> converted = FrameGeometry::convertTo(target);
  FrameGeometryCircular* g = converted->asCircular();
  // One factor serves both radii, so the ring stays a circle; where horizontal and vertical
  // spacing differ, the vertical one decides.
  const double cy = g->conversionSpacing().y();
  g->m_shortRadius *= cy;
  g->m_longRadius *= cy;
  return converted;
}

std::unique_ptr<FrameGeometry> FrameGeometryCircular::clone() const {
  return std::make_unique<FrameGeometryCircular>(*this);
}

Eigen::Vector2d FrameGeometryCircular::transformPoint(const Eigen::Vector2d& p, TransformationMode) const {
  Log::log(Log::Error, "", "FrameGeometryCircular::transformPoint() not yet implemented.");
  return p;
}

bool FrameGeometryCircular::contains(Eigen::Vector2d p) const {
  const double d = (p - offset()).norm();
  return d >= m_shortRadius && d <= m_longRadius;
}

bool FrameGeometryCircular::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const {
  const FrameGeometryCircular* o = other ? other->asCircular() : nullptr;
  if (!o || o->coordinateSystem() != coordinateSystem())
    return false;
  if (!ignoreOffset && (offset() - o->offset()).norm() > tolerance)
    return false;
  return std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
         std::abs(m_longRadius - o->m_longRadius) <= tolerance;
}

FrameGeometry::Fan FrameGeometryCircular::createFanImpl() {
  const double pi = std::numbers::pi;
  const double s = depthSign();
  const Eigen::Vector2d o = offset();
  Fan fan;
  for (const bool outer : {true, false}) {
    const double rho = outer ? m_longRadius : m_shortRadius;
    for (int i = 0; i < 4; ++i) {
      std::vector<Eigen::Vector3d> points;
      for (int j = 0; j < circleArcSamples; ++j) {
        // The arcs are centred on the axes: i = 0 runs from 45 down to -45 degrees around +x, i =
        // 1 from 135 to 45 around +y, then follow -x and -y.
        const double theta = (0.25 + 0.5 * i) * pi - j * pi / 100.0;
        Eigen::Vector2d q(o.x() + rho * std::cos(theta), o.y() + rho * std::sin(theta));
        if (outer) {
          // Pulls the outer circle a hair inwards so that it tests as inside.
          const Eigen::Vector2d toCentre = o - q;
          const double n = toCentre.norm();
          // A radius of 0 puts q on the centre, where there is no direction to normalise.
          if (n > 0.0)
            q += outlineInset * toCentre / n;
        }
        // Weight 0 and y times s: placing the point in the frame gives q itself.
        points.emplace_back(q.x(), s * q.y(), 0.0);
      }
      // Even arcs react to x, odd ones to y. The sign makes an outward pull count as growth; for
      // the y arcs it includes the depth sign, because onEdgeChanged() works on the displacement
      // in the local frame.
      const int index = (i % 2 == 0) ? 0 : 1;
      const int sign = i == 0 ? 1 : i == 2 ? -1 : i == 1 ? static_cast<int>(s) : -static_cast<int>(s);
      DragCallback onDrag = [this, outer, index, sign](const Eigen::Vector2d& d) { onEdgeChanged(d, outer, index, sign); };
      fan.edges.emplace_back(std::move(points), i % 2 == 1, std::move(onDrag));
    }
  }
  return fan;
}

void FrameGeometryCircular::onEdgeChanged(const Eigen::Vector2d& d, bool outer, int index, int sign) {
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double growth = dl[index] * sign;
  if (outer) {
    // With radii 20 and 60, a growth of -50 stops the outer radius at 20, and a growth of +50
    // stops the inner one at 60.
    m_longRadius = std::max(m_longRadius + growth, m_shortRadius);
  } else {
    m_shortRadius = std::max(std::min(m_shortRadius + growth, m_longRadius), 0.0);
  }
}

}  // namespace Velkaron::US
