/*
 * Maps a curved-array fan between prescan coordinates and the frame, and lets its outline be
 * dragged. Everything is measured from apex(), which is derived from the offset and the short
 * radius, so code that changes the short radius also decides where the apex goes. createFanImpl()
 * builds the outline in local coordinates and ties its edges and corners to the drag handlers. The
 * corner handlers work out the complete new shape and check it before they write radii, angle and
 * offset; right-hand corners are treated as mirrored left-hand ones.
 */
#include "us/geometry/FrameGeometryConvex.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "us/geometry/Angles.h"
#include "us/geometry/GlScanConversionConvexGeometricTransform.h"

#include <cmath>

namespace Velkaron::US {

namespace {
constexpr double minimumShortRadius = 5.0;
}  // namespace

FrameGeometryConvex::FrameGeometryConvex(CoordinateSystem coordinateSystem) : FrameGeometry(coordinateSystem) {}

void FrameGeometryConvex::configure(const Properties* p) {
  if (!p)
    return;
  FrameGeometry::configure(p);
  p->getParam("shortRadius", m_shortRadius);
  p->getParam("longRadius", m_longRadius);
  p->getParam("openingAngle", m_openingAngle);
}

void FrameGeometryConvex::configuration(Properties* p) const {
  if (!p)
    return;
  FrameGeometry::configuration(p);
  p->setParam("shortRadius", m_shortRadius);
  p->setParam("longRadius", m_longRadius);
  p->setParam("openingAngle", m_openingAngle);
}

bool FrameGeometryConvex::operator==(const FrameGeometry& other) const {
  return equalAs<FrameGeometryConvex>(other, [this](const FrameGeometryConvex& o) {
    // The radii have to match exactly; the angle may be off by less than 1e-14 degrees, about two
    // rounding steps at 30 degrees.
    return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius &&
           std::abs(m_openingAngle - o.m_openingAngle) < 1e-14;
  });
}

std::unique_ptr<FrameGeometry> FrameGeometryConvex::convertTo(CoordinateSystem target) const {
  if (target == coordinateSystem())
    return clone();
  std::unique_ptr<FrameGeometry> converted = FrameGeometry::convertTo(target);
  FrameGeometryConvex* g = converted->asConvex();
  const Eigen::Vector2d c = g->conversionSpacing();
  // Both radii follow the vertical scale; the lateral spread follows the horizontal one.
  g->m_shortRadius *= c.y();
  g->m_longRadius *= c.y();
  // The tangent of the half angle is width over depth, so it scales by c.x / c.y: 45 degrees with
  // c = (1, 2) becomes atan(1 / 2) = 26.6 degrees. Equal factors keep the angle.
  g->m_openingAngle = radiansToDegrees(std::atan2(std::tan(degreesToRadians(m_openingAngle)), c.y() / c.x()));
  return converted;
}

std::unique_ptr<FrameGeometry> FrameGeometryConvex::clone() const {
  return std::make_unique<FrameGeometryConvex>(*this);
}

Eigen::Vector2d FrameGeometryConvex::apex() const {
  return offset() - Eigen::Vector2d(0.0, depthSign() * m_shortRadius);
}

Eigen::Vector2d FrameGeometryConvex::transformPoint(const Eigen::Vector2d& p, TransformationMode mode) const {
  const double s = depthSign();
  const double a = degreesToRadians(m_openingAngle);
  const Eigen::Vector2d A = apex();
  switch (mode) {
    case PrescanToFrame: {
      // With radii 10 and 110 and a half angle of 30 degrees, (1, 0.5) gives b = 30 degrees and r
      // = 60, so the point lies 30 to the side of the apex and 51.96 along the depth direction.
      const double b = (p.x() - 0.5) * 2.0 * a;
      const double r = m_shortRadius + p.y() * depth();
      return A + r * Eigen::Vector2d(std::sin(b), s * std::cos(b));
    }
    case FrameToPrescan: {
      // Both values are divisors in the inverse below.
      if (a == 0.0 || depth() == 0.0) {
        Log::logf(Log::Error, "",
                  "FrameGeometryConvex::transformPoint: geometry of opening angle {} and depth {} has no prescan "
                  "coordinates",
                  m_openingAngle, depth());
        return p;
      }
      const Eigen::Vector2d q = p - A;
      // Multiplying y by the depth sign undoes the factor of the forward mapping, so b is measured
      // from the depth direction. The example above comes back: 30 / 60 + 0.5 = 1 and (60 - 10) /
      // 100 = 0.5.
      const double b = std::atan2(q.x(), s * q.y());
      return {b / (2.0 * a) + 0.5, (q.norm() - m_shortRadius) / depth()};
    }
  }
  Log::logf(Log::Error, "", "FrameGeometryConvex::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
  return p;
}

std::unique_ptr<GlGeometricTransform> FrameGeometryConvex::glGeometricTransform() const {
  if (!imgDescPrescan().isValid()) {
    Log::log(Log::Error, "", "FrameGeometryConvex::glGeometricTransform: invalid prescan image descriptor");
    return nullptr;
  }
  // The final 0.0 is the steering angle; the steered geometry passes its own value to the same
  // transform.
  return std::make_unique<GlScanConversionConvexGeometricTransform>(
      isTopDown(), m_openingAngle, apex(), depth(), m_shortRadius,
      Eigen::Vector2i(imgDescPrescan().width(), imgDescPrescan().height()), 0.0);
}

bool FrameGeometryConvex::contains(Eigen::Vector2d p) const {
  const Eigen::Vector2d q = p - apex();
  const double d = q.norm();
  if (d < m_shortRadius || d > m_longRadius)
    return false;
  const double b = std::atan2(q.x(), depthSign() * q.y());
  return std::abs(b) <= degreesToRadians(m_openingAngle);
}

bool FrameGeometryConvex::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const {
  const FrameGeometryConvex* o = other ? other->asConvex() : nullptr;
  if (!o || o->coordinateSystem() != coordinateSystem())
    return false;
  if (!ignoreOffset && (offset() - o->offset()).norm() > tolerance)
    return false;
  // One tolerance covers both degrees and lengths.
  return std::abs(m_openingAngle - o->m_openingAngle) <= tolerance &&
         std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
         std::abs(m_longRadius - o->m_longRadius) <= tolerance;
}

FrameGeometry::Fan FrameGeometryConvex::createFanImpl() {
  const double a = degreesToRadians(m_openingAngle);
  const double r = m_shortRadius;
  const double L = m_longRadius;
  const double e = outlineInset;
  // Local coordinates have their origin at the offset and y growing with depth, which puts the
  // apex at -r. With r = 10, L = 110 and 30 degrees, topLeft is (-5, -1.34) and bottomRight is
  // (55, 85.26).
  const Eigen::Vector2d apexLocal(0.0, -r);
  const Eigen::Vector2d topLeft(-r * std::sin(a), r * std::cos(a) - r);
  const Eigen::Vector2d topRight(r * std::sin(a), r * std::cos(a) - r);
  const Eigen::Vector2d bottomRight(L * std::sin(a), L * std::cos(a) - r);
  const Eigen::Vector2d bottomLeft(-L * std::sin(a), L * std::cos(a) - r);
  // One step fewer than samples, so that the last sample lands on the opposite corner.
  const double step = 2.0 * a / (outlineArcSamples - 1);
  // The callbacks hold a bare pointer to this geometry: they change this object, not a copy of it,
  // and must not be called once it is gone.
  auto cb = [this](void (FrameGeometryConvex::*handler)(const Eigen::Vector2d&)) {
    return DragCallback([this, handler](const Eigen::Vector2d& d) { (this->*handler)(d); });
  };

  std::vector<Eigen::Vector2d> topArc;
  Eigen::Vector2d q = topLeft - apexLocal;
  for (int i = 0; i < outlineArcSamples; ++i) {
    topArc.push_back(apexLocal + q + Eigen::Vector2d(e, e));
    q = turnedFromAxis(q, step);
  }

  // The bottom arc is pulled towards the offset through the weight, so that it stays
  // inside the fan whatever the offset is.
  const Eigen::Vector3d o(offset().x(), offset().y(), 0.0);
  std::vector<Eigen::Vector3d> bottomArc;
  // This arc starts at the right corner, hence the negative step when turning.
  q = bottomRight - apexLocal;
  for (int i = 0; i < outlineArcSamples; ++i) {
    const Eigen::Vector2d local = apexLocal + q;
    const Eigen::Vector3d p(local.x(), local.y(), 1.0);
    const Eigen::Vector3d toOffset = o - p;
    // At least 1, since the weights of the two points differ by 1.
    const double n = toOffset.norm();
    bottomArc.push_back(n > 0.0 ? Eigen::Vector3d(p + e * toOffset / n) : p);
    q = turnedFromAxis(q, -step);
  }

  Fan fan;
  fan.edges.emplace_back(topArc, true, cb(&FrameGeometryConvex::onTopEdgeChanged));
  fan.edges.emplace_back(std::move(bottomArc), true, cb(&FrameGeometryConvex::onBottomEdgeChanged));
  using V = std::vector<Eigen::Vector2d>;
  // The horizontal insets point towards the axis: the left side shifts right and the right side
  // shifts left.
  fan.edges.emplace_back(V{bottomLeft + Eigen::Vector2d(e, e), topLeft + Eigen::Vector2d(e, e)}, false,
                         cb(&FrameGeometryConvex::onLeftEdgeChanged));
  fan.edges.emplace_back(V{topRight + Eigen::Vector2d(-e, e), bottomRight + Eigen::Vector2d(-e, e)}, false,
                         cb(&FrameGeometryConvex::onRightEdgeChanged));

  // Corners keep their exact position, without an inset; weight 1 marks them as relative to the
  // offset.
  auto corner = [](const Eigen::Vector2d& c) { return Eigen::Vector3d(c.x(), c.y(), 1.0); };
  fan.controlPoints.push_back({corner(topLeft), cb(&FrameGeometryConvex::onTopLeftChanged)});
  fan.controlPoints.push_back({corner(topRight), cb(&FrameGeometryConvex::onTopRightChanged)});
  fan.controlPoints.push_back({corner(bottomRight), cb(&FrameGeometryConvex::onBottomRightChanged)});
  fan.controlPoints.push_back({corner(bottomLeft), cb(&FrameGeometryConvex::onBottomLeftChanged)});
  return fan;
}

void FrameGeometryConvex::onTopEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double r = m_shortRadius + l.y();
  // The negated form of the test rejects NaN as well.
  if (!(r > minimumShortRadius && r < m_longRadius))
    return;
  m_shortRadius = r;
  // Moving the offset with the top arc keeps the apex and the bottom arc in place.
  onCenterChanged({0.0, d.y()});
}

void FrameGeometryConvex::onBottomEdgeChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  // A step past the short radius is clamped here rather than ignored, which leaves a depth of 0.
  m_longRadius += l.y();
  if (m_longRadius < m_shortRadius)
    m_longRadius = m_shortRadius;
}

void FrameGeometryConvex::onSideChanged(const Eigen::Vector2d& d, double sign) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double t = std::tan(degreesToRadians(m_openingAngle));
  // Moving one side by l.x with the angle kept moves the axis by l.x / 2 and the apex
  // along the axis by c / t.
  const double c = l.x() / 2.0;
  // At 45 degrees, pulling the right side by 4 gives c = 2 and t = 1: both radii grow by 2 and the
  // offset moves by 2, so the left side stays on its line and depth() is unchanged. An opening of
  // 0 makes r infinite or NaN, which the test below rejects before anything is written.
  const double r = m_shortRadius + sign * c / t;
  if (!(r > minimumShortRadius && r < m_longRadius))
    return;
  m_shortRadius = r;
  m_longRadius += sign * c / t;
  setOffset(offset() + Eigen::Vector2d(l.x() / 2.0, 0.0));
}

void FrameGeometryConvex::onLeftEdgeChanged(const Eigen::Vector2d& d) { onSideChanged(d, -1.0); }

void FrameGeometryConvex::onRightEdgeChanged(const Eigen::Vector2d& d) { onSideChanged(d, 1.0); }

namespace {
bool openingInRange(double degrees) {
  return degrees > FrameGeometry::minimumDragOpening && degrees < FrameGeometry::maximumDragOpening;
}
}  // namespace

void FrameGeometryConvex::onTopLeftChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double a = degreesToRadians(m_openingAngle);
  const double r = m_shortRadius;
  // Unit vector from the apex along the left side, with y growing with depth.
  const Eigen::Vector2d f(-std::sin(a), std::cos(a));
  const Eigen::Vector2d B = m_longRadius * f;  // fixed bottom-left corner, apex as origin
  const Eigen::Vector2d T = l + r * f;         // moved top-left corner
  double g = 0.0;
  // The new side is the line through both corners, and the point where it meets the axis becomes
  // the new apex.
  if (!sideAngleFromAxis(T, B, g, "FrameGeometryConvex"))
    return;
  const double b = radiansToDegrees(std::abs(g));
  if (!openingInRange(b))
    return;
  // Distance from the new apex to the moved corner along the side. The opening check has to come
  // first, as it keeps the sine away from 0.
  const double newShort = std::abs(T.x()) / std::sin(std::abs(g));
  if (!(newShort > minimumShortRadius && newShort < m_longRadius))
    return;
  Eigen::Vector2d o = offset();
  // The new apex lies newShort * cos(g) before T along the axis, and the new offset newShort
  // beyond that apex; taking away the old offset, at r, gives this shift. For 45 degrees, radii 20
  // and 100 and l = (-10, 0), g is 39.5 degrees, newShort 37.98 and the shift 2.80.
  o.y() += depthSign() * (newShort - newShort * std::cos(g) - (r - std::abs(T.y())));
  setOffset(o);
  m_shortRadius = newShort;
  // B has not moved, but its radius is now counted from the new apex: 111.3 in the example above.
  m_longRadius = std::abs(B.x()) / std::sin(std::abs(g));
  m_openingAngle = b;
}

// The fan is symmetric about its axis, so mirroring x turns a right-corner drag into a left-corner
// one; both sides open or close together.
void FrameGeometryConvex::onTopRightChanged(const Eigen::Vector2d& d) { onTopLeftChanged({-d.x(), d.y()}); }

// Counterpart of onTopLeftChanged() with the roles swapped. The top corner stays fixed, yet the
// short radius is recomputed too, because tilting the side moves the apex.
void FrameGeometryConvex::onBottomLeftChanged(const Eigen::Vector2d& d) {
  const Eigen::Vector2d l = localCoordinateFrame() * d;
  const double a = degreesToRadians(m_openingAngle);
  const double r = m_shortRadius;
  const Eigen::Vector2d f(-std::sin(a), std::cos(a));
  const Eigen::Vector2d T = r * f;                   // fixed top-left corner, apex as origin
  const Eigen::Vector2d B = l + m_longRadius * f;    // moved bottom-left corner
  double g = 0.0;
  if (!sideAngleFromAxis(T, B, g, "FrameGeometryConvex"))
    return;
  const double b = radiansToDegrees(std::abs(g));
  if (!openingInRange(b))
    return;
  // For 45 degrees, radii 20 and 100 and l = (10, 0), g is 39.5 degrees and this gives 95.5;
  // newShort becomes 22.3 and the offset moves back by 0.79.
  const double newLong = std::abs(B.x()) / std::sin(std::abs(g));
  if (!(r < newLong))
    return;
  const double newShort = std::abs(T.x()) / std::sin(std::abs(g));
  Eigen::Vector2d o = offset();
  o.y() += depthSign() * (newShort - newShort * std::cos(g) - (r - std::abs(T.y())));
  setOffset(o);
  m_shortRadius = newShort;
  m_longRadius = newLong;
  m_openingAngle = b;
}

void FrameGeometryConvex::onBottomRightChanged(const Eigen::Vector2d& d) { onBottomLeftChanged({-d.x(), d.y()}); }

}  // namespace Velkaron::US
