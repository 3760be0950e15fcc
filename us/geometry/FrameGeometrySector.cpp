/*
 * Models a fan with a flat top and a flat or curved bottom, maps points between prescan and frame,
 * and reshapes the fan when its outline is dragged. Angles are measured at the apex from the
 * central axis, and openingAngle is the half angle, from the axis to a side. The apex is derived
 * from offset and short radius, so changing either moves it. depthFactor() links the long radius,
 * which reaches the bottom corners, to the depth along the axis, on which the mapping, setDepth
 * and the outline rely. Drag handlers check their result before storing it, so a refused drag
 * changes nothing.
 */
#include "us/geometry/FrameGeometrySector.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "us/geometry/Angles.h"
#include "us/geometry/GlScanConversionSectorGeometricTransform.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

FrameGeometrySector::FrameGeometrySector(CoordinateSystem coordinateSystem) : FrameGeometry(coordinateSystem) {}

void FrameGeometrySector::configure(const Properties* p) {
  if (!p)
    return;
  FrameGeometry::configure(p);
  p->getParam("shortRadius", m_shortRadius);
  p->getParam("longRadius", m_longRadius);
  p->getParam("openingAngle", m_openingAngle);
  p->getParam("bottomCurvature", m_bottomCurvature);
}

void FrameGeometrySector::configuration(Properties* p) const {
  if (!p)
    return;
  FrameGeometry::configuration(p);
  p->setParam("shortRadius", m_shortRadius);
  p->setParam("longRadius", m_longRadius);
  p->setParam("openingAngle", m_openingAngle);
  p->setParam("bottomCurvature", m_bottomCurvature);
}

bool FrameGeometrySector::operator==(const FrameGeometry& other) const {
  // Radii must match exactly, while angle and curvature may differ by rounding: near 45 degrees
  // neighbouring doubles lie about 7e-15 apart, so one step passes and two do not.
  return equalAs<FrameGeometrySector>(other, [this](const FrameGeometrySector& o) {
    return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius &&
           std::abs(m_openingAngle - o.m_openingAngle) < 1e-14 &&
           std::abs(m_bottomCurvature - o.m_bottomCurvature) < 1e-14;
  });
}

std::unique_ptr<FrameGeometry> FrameGeometrySector::convertTo(CoordinateSystem target) const {
  if (target == coordinateSystem())
    return clone();
  std::unique_ptr<FrameGeometry> converted = FrameGeometry::convertTo(target);
  FrameGeometrySector* g = converted->asSector();
  const Eigen::Vector2d c = g->conversionSpacing();
  g->m_shortRadius *= c.y();
  g->m_longRadius *= c.y();
  // Unequal spacing changes the slope of the sides, so the tangent is scaled, not the angle: 45
  // degrees with factors (1, 2) becomes atan(1 / 2), about 26.6 degrees. Equal factors keep the
  // angle.
  g->m_openingAngle = radiansToDegrees(std::atan2(std::tan(degreesToRadians(m_openingAngle)), c.y() / c.x()));
  return converted;
}

std::unique_ptr<FrameGeometry> FrameGeometrySector::clone() const {
  return std::make_unique<FrameGeometrySector>(*this);
}

Eigen::Vector2d FrameGeometrySector::apex() const {
  // The flat top lies m_shortRadius from the apex along the axis; only at the axis is that also
  // the distance along a scan line.
  return offset() - Eigen::Vector2d(0.0, depthSign() * m_shortRadius);
}

bool FrameGeometrySector::hasCurvedBottom() const {
  // Guards the divisions by the sine of curvature times opening angle in depthFactor, contains and
  // createFanImpl. No curvature or no opening means a flat bottom.
  return m_bottomCurvature > 0.0 && std::sin(m_bottomCurvature * degreesToRadians(m_openingAngle)) != 0.0;
}

double FrameGeometrySector::depthFactor() const {
  const double a = degreesToRadians(m_openingAngle);
  if (!hasCurvedBottom())
    return std::cos(a);
  const double ka = m_bottomCurvature * a;
  // The axis depth of the bottom per unit of long radius: the row of the corners plus the bulge of
  // the arc. At 60 degrees it is 0.5 for a flat bottom and 0.5 + 0.5 = 1 for curvature 1, where
  // the arc is centred on the apex.
  return std::cos(a) + std::sin(a) * (1.0 - std::cos(ka)) / std::sin(ka);
}

// With radii 20 and 100 at 60 degrees this gives 30 for a flat bottom and 80 for curvature 1.
double FrameGeometrySector::depth() const { return m_longRadius * depthFactor() - m_shortRadius; }

void FrameGeometrySector::setDepth(double depth) {
  const double b = depthFactor();
  if (b == 0.0) {
    Log::logf(Log::Error, "", "FrameGeometrySector::setDepth: opening angle {} leaves no depth along the axis",
              m_openingAngle);
    return;
  }
  // Inverts depth() by changing the long radius alone; short radius, angle and curvature stay. The
  // flat example above with depth 30 gives (20 + 30) / 0.5 = 100.
  m_longRadius = (m_shortRadius + depth) / b;
}

Eigen::Vector2d FrameGeometrySector::transformPoint(const Eigen::Vector2d& p, TransformationMode mode) const {
  const double s = depthSign();
  const double a = degreesToRadians(m_openingAngle);
  const double D = depth();
  const Eigen::Vector2d A = apex();
  switch (mode) {
    case PrescanToFrame: {
      const double theta = (p.x() - 0.5) * 2.0 * a;
      // Dividing by the cosine starts the scan lines on the flat top. With short radius 20 and 60
      // degrees, the outermost line starts 40 from the apex, which is 20 along the axis. From
      // there the lines all run the same length D.
      const double rho = p.y() * D + m_shortRadius / std::cos(theta);
      return A + rho * Eigen::Vector2d(std::sin(theta), s * std::cos(theta));
    }
    case FrameToPrescan: {
      if (a == 0.0 || D == 0.0) {
        Log::logf(Log::Error, "",
                  "FrameGeometrySector::transformPoint: geometry of opening angle {} and depth {} has no prescan "
                  "coordinates",
                  m_openingAngle, D);
        return p;
      }
      const Eigen::Vector2d q = p - A;
      // Measured from the axis, hence x before y; the sign makes the angle 0 along the axis for
      // both orientations.
      const double theta = std::atan2(q.x(), s * q.y());
      return {theta / (2.0 * a) + 0.5, (q.norm() - m_shortRadius / std::cos(theta)) / D};
    }
  }
  Log::logf(Log::Error, "", "FrameGeometrySector::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
  return p;
}

std::unique_ptr<GlGeometricTransform> FrameGeometrySector::glGeometricTransform() const {
  if (!imgDescPrescan().isValid()) {
    Log::log(Log::Error, "", "FrameGeometrySector::glGeometricTransform: invalid prescan image descriptor");
    return nullptr;
  }
  // Takes the apex, not the offset, and the depth along the axis, not the long radius.
  return std::make_unique<GlScanConversionSectorGeometricTransform>(
      isTopDown(), m_openingAngle, apex(), depth(), m_shortRadius,
      Eigen::Vector2i(imgDescPrescan().width(), imgDescPrescan().height()));
}

// Tests against the drawn outline, not the prescan range. The top line and the sides count as
// inside.
bool FrameGeometrySector::contains(Eigen::Vector2d p) const {
  const double s = depthSign();
  const Eigen::Vector2d& o = offset();
  const Eigen::Vector2d A = apex();
  const double a = degreesToRadians(m_openingAngle);
  const double R = m_longRadius;
  if (s * (p.y() - o.y()) < 0.0)
    return false;
  // The apex shares its x with the offset, so either may be used here.
  const double phi = std::atan2(p.x() - o.x(), s * (p.y() - A.y()));
  if (std::abs(phi) > a)
    return false;
  const double g = A.y() + s * R * std::cos(a);  // row of the bottom corners
  // A flat bottom line itself counts as outside, while the arc below counts as inside.
  if (!hasCurvedBottom())
    return s * (p.y() - g) < 0.0;
  const double ka = m_bottomCurvature * a;
  const double rho = R * std::sin(a) / std::sin(ka);
  // Centre of the circle through both bottom corners. At curvature 1 it falls on the apex: for
  // long radius 100 and 60 degrees, 50 + 50 - 100 = 0 from the apex, with rho = 100.
  const Eigen::Vector2d C(o.x(), g + s * (R * std::sin(a) * std::tan(ka / 2.0) - rho));
  return (p - C).norm() <= rho;
}

bool FrameGeometrySector::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const {
  const FrameGeometrySector* o = other ? other->asSector() : nullptr;
  if (!o || o->coordinateSystem() != coordinateSystem())
    return false;
  if (!ignoreOffset && (offset() - o->offset()).norm() > tolerance)
    return false;
  // The same tolerance applies to degrees, lengths and the curvature. As a dragged curvature stays
  // within 0 and 1, a tolerance of 1 would no longer tell two such values apart.
  return std::abs(m_openingAngle - o->m_openingAngle) <= tolerance &&
         std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
         std::abs(m_longRadius - o->m_longRadius) <= tolerance &&
         std::abs(m_bottomCurvature - o->m_bottomCurvature) <= tolerance;
}

FrameGeometry::Fan FrameGeometrySector::createFanImpl() {
  const double a = degreesToRadians(m_openingAngle);
  const double r = m_shortRadius;
  const double R = m_longRadius;
  const double e = outlineInset;
  const double topHalf = r * std::tan(a);
  // Relative to the centre of the flat top, hence the short radius taken off the distance from the
  // apex.
  const Eigen::Vector2d bottomRight(R * std::sin(a), R * std::cos(a) - r);
  const Eigen::Vector2d bottomLeft(-R * std::sin(a), R * std::cos(a) - r);
  auto cb = [this](void (FrameGeometrySector::*handler)(const Eigen::Vector2d&)) {
    return DragCallback([this, handler](const Eigen::Vector2d& d) { (this->*handler)(d); });
  };
  using V = std::vector<Eigen::Vector2d>;

  Fan fan;
  fan.edges.emplace_back(V{{-topHalf, e}, {topHalf, e}}, true, cb(&FrameGeometrySector::onTopEdgeChanged));
  if (!hasCurvedBottom()) {
    fan.edges.emplace_back(V{bottomRight + Eigen::Vector2d(-e, -e), bottomLeft + Eigen::Vector2d(e, -e)}, true,
                           cb(&FrameGeometrySector::onBottomEdgeChanged));
  } else {
    const double ka = m_bottomCurvature * a;
    const Eigen::Vector2d centre(0.0, depth() - R * std::sin(a) / std::sin(ka));
    const Eigen::Vector3d o(offset().x(), offset().y(), 0.0);
    std::vector<Eigen::Vector3d> arc;
    Eigen::Vector2d q = bottomRight - centre;
    for (int i = 0; i < outlineArcSamples; ++i) {
      const Eigen::Vector2d local = centre + q;
      const Eigen::Vector3d p(local.x(), local.y(), 1.0);
      const Eigen::Vector3d toOffset = o - p;
      const double n = toOffset.norm();
      arc.push_back(n > 0.0 ? Eigen::Vector3d(p + e * toOffset / n) : p);
      // The arc spans twice ka, walked from the right corner to the left. N samples leave N - 1
      // steps between them, so the last one lands on the left corner; at least two samples are
      // needed.
      q = turnedFromAxis(q, -2.0 * ka / (outlineArcSamples - 1));
    }
    fan.edges.emplace_back(std::move(arc), true, cb(&FrameGeometrySector::onBottomEdgeChanged));
  }
  fan.edges.emplace_back(V{bottomLeft + Eigen::Vector2d(e, -e), {-topHalf, e}}, false,
                         cb(&FrameGeometrySector::onLeftEdgeChanged));
  fan.edges.emplace_back(V{{topHalf, e}, bottomRight + Eigen::Vector2d(-e, -e)}, false,
                         cb(&FrameGeometrySector::onRightEdgeChanged));

  // Height of the arc over the line between the corners. It is 0 without curvature, so the last
  // control point sits at depth() on the axis for both shapes.
  const double bulge = R * std::sin(a) * std::tan(m_bottomCurvature * a / 2.0);
  fan.controlPoints.push_back({{-topHalf, 0, 1}, cb(&FrameGeometrySector::onTopLeftChanged)});
  fan.controlPoints.push_back({{topHalf, 0, 1}, cb(&FrameGeometrySector::onTopRightChanged)});
  fan.controlPoints.push_back({{bottomRight.x(), bottomRight.y(), 1}, cb(&FrameGeometrySector::onBottomRightChanged)});
  fan.controlPoints.push_back({{bottomLeft.x(), bottomLeft.y(), 1}, cb(&FrameGeometrySector::onBottomLeftChanged)});
  fan.controlPoints.push_back({{0, R * std::cos(a) + bulge - r, 1}, cb(&FrameGeometrySector::onBottomCurvatureChanged)});
  return fan;
}

double FrameGeometrySector::fitBottomCurvatureToUniformScanlines() {
  const double a = degreesToRadians(m_openingAngle);
  const double r = m_shortRadius;
  const double R = m_longRadius;
  if (a == 0.0 || R * std::sin(a) == 0.0) {
    Log::logf(Log::Error, "",
              "FrameGeometrySector::fitBottomCurvatureToUniformScanlines: sector of opening angle {} and long radius "
              "{} has no bottom arc; curvature kept",
              m_openingAngle, R);
    return m_bottomCurvature;
  }
  // Chooses the arc whose axis depth equals the length of a side, R - r / cos(a), so that scan
  // lines of equal length end at the corners. Radii 20 and 100 at 60 degrees give 2 * atan(30 /
  // 86.6) / 60 degrees, about 0.637, and a depth of 60. While the top corners are nearer the apex
  // than the bottom ones, the result stays between 0 and 1.
  m_bottomCurvature = 2.0 * std::atan((r + R - r / std::cos(a) - R * std::cos(a)) / (R * std::sin(a))) / a;
  return m_bottomCurvature;
}

void FrameGeometrySector::onTopEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double r = m_shortRadius + dl.y();
  const double a = degreesToRadians(m_openingAngle);
  // The top corners lie r / cos(a) from the apex and must stay nearer than the bottom corners: at
  // 60 degrees and long radius 100, r has to stay below 50. The negated form refuses NaN as well.
  if (!(std::abs(r) / std::cos(a) < m_longRadius && r > 0.0 && r < m_longRadius))
    return;
  m_shortRadius = r;
  onCenterChanged({0.0, d.y()});
}

void FrameGeometrySector::onBottomEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double R = std::max(m_longRadius + dl.y(), 0.0);
  // The bottom corners must stay farther from the apex than the top corners.
  if (R > m_shortRadius / std::cos(degreesToRadians(m_openingAngle)))
    m_longRadius = R;
}

void FrameGeometrySector::onSideEdgeChanged(const Eigen::Vector2d& d, bool right) {
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double sigma = right ? 1.0 : -1.0;
  const double a = degreesToRadians(m_openingAngle);
  // The centre takes half the movement and the half widths change by the same amount, which pins
  // the opposite side. The opening angle is kept, so both radii are scaled instead.
  const double h = dl.x() / 2.0;
  const double t = m_shortRadius * std::tan(a);
  const double w = t + sigma * h;
  if (w < 0.0)
    return;
  // At 45 degrees with short radius 20, dragging the right side by 10 gives w = 25 and r = 25.
  // With the centre moved by 5, the left top corner stays at 5 - 25 = -20.
  const double r = t > 0.0 ? m_shortRadius * w / t : w;
  const double bottomHalf = m_longRadius * std::sin(a);
  // Without a bottom width there is nothing to scale the long radius by.
  if (!(m_longRadius > r) || bottomHalf == 0.0)
    return;
  m_shortRadius = r;
  m_longRadius = m_longRadius * (bottomHalf + sigma * h) / bottomHalf;
  setOffset(offset() + Eigen::Vector2d(h, 0.0));
}

void FrameGeometrySector::onLeftEdgeChanged(const Eigen::Vector2d& d) { onSideEdgeChanged(d, false); }

void FrameGeometrySector::onRightEdgeChanged(const Eigen::Vector2d& d) { onSideEdgeChanged(d, true); }

void FrameGeometrySector::onTopLeftChanged(const Eigen::Vector2d& d) { onTopVertexChanged(d); }

// The fan is symmetric about its axis, so a right corner is handled as its mirror image on the
// left, and both top corners move together.
void FrameGeometrySector::onTopRightChanged(const Eigen::Vector2d& d) { onTopVertexChanged({-d.x(), d.y()}); }

void FrameGeometrySector::onTopVertexChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double a = degreesToRadians(m_openingAngle);
  // T is the dragged top corner and B the bottom corner that stays put, both relative to the old
  // centre of the top.
  const Eigen::Vector2d T(-m_shortRadius * std::tan(a) + dl.x(), dl.y());
  const Eigen::Vector2d B(-m_longRadius * std::sin(a), m_longRadius * std::cos(a) - m_shortRadius);
  double phi = 0.0;
  if (!sideAngleFromAxis(T, B, phi, "FrameGeometrySector"))
    return;
  phi = std::abs(phi);
  const double degrees = radiansToDegrees(phi);
  // T.x() may not pass 0, or the corner would cross the axis.
  if (!(degrees > minimumDragOpening && degrees < maximumDragOpening && T.x() <= 0.0))
    return;
  // The new apex is where the line through T and B meets the axis. For T = (-35, 0) and B = (-80,
  // 60) the tangent is 45 / 60, so r = 35 / 0.75 = 46.7 and the long radius is 80 / 0.6 = 133.3.
  const double r = std::abs(T.x()) / std::tan(phi);
  if (!(r < m_longRadius))
    return;
  m_shortRadius = r;
  m_longRadius = std::abs(B.x()) / std::sin(phi);
  m_openingAngle = degrees;
  onCenterChanged({0.0, d.y()});
}

void FrameGeometrySector::onBottomRightChanged(const Eigen::Vector2d& d) { onBottomLeftChanged({-d.x(), d.y()}); }

void FrameGeometrySector::onBottomLeftChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double a = degreesToRadians(m_openingAngle);
  // Measured from the apex here, unlike in onTopVertexChanged; T uses the same origin, and only
  // their difference sets the angle.
  const Eigen::Vector2d Bn = Eigen::Vector2d(-m_longRadius * std::sin(a), m_longRadius * std::cos(a)) + dl;
  const Eigen::Vector2d T(-m_shortRadius * std::tan(a), m_shortRadius);
  double phi = 0.0;
  if (!sideAngleFromAxis(T, Bn, phi, "FrameGeometrySector"))
    return;
  phi = std::abs(phi);
  const double degrees = radiansToDegrees(phi);
  if (!(degrees > minimumDragOpening && degrees < maximumDragOpening))
    return;
  // With T = (-20, 20) and the corner dragged to (-65, 80), the tangent is 0.75: R = 65 / 0.6 =
  // 108.3 and the short radius becomes 20 / 0.75 = 26.7. The offset is untouched, so the apex
  // moves instead of the top.
  const double R = std::abs(Bn.x()) / std::sin(phi);
  if (!(R > m_shortRadius))
    return;
  // Keeps the width of the flat top.
  m_shortRadius = m_shortRadius * std::tan(a) / std::tan(phi);
  m_longRadius = R;
  m_openingAngle = degrees;
}

void FrameGeometrySector::onBottomCurvatureChanged(const Eigen::Vector2d& d) {
  const double a = degreesToRadians(m_openingAngle);
  if (a == 0.0)
    return;  // a sector without opening has no bottom arc to bend
  const Eigen::Vector2d dl = localCoordinateFrame() * d;
  const double chordHalf = m_longRadius * std::sin(a);
  const double y = dl.y() + chordHalf * std::tan(m_bottomCurvature * a / 2.0);
  // Turns the dragged bulge back into a curvature. For long radius 100 at 60 degrees, a bulge of
  // 50 over a half chord of 86.6 gives 2 * 30 / 60 = 1. The clamp stops the arc from bending
  // inward or beyond the circle around the apex.
  m_bottomCurvature = std::clamp(2.0 * std::atan2(y, chordHalf) / a, 0.0, 1.0);
}

}  // namespace Velkaron::US
