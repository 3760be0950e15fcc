/*
 * Maps a curved-array fan whose scan lines leave the start arc at a fixed angle to the radial
 * direction. contains() and the outline both rest on transformPoint(): the first tests its prescan
 * result against the unit square, the second samples it, so a change to the mapping reaches both.
 * Steering too small for the inverse is handed to a temporary convex geometry. createFan()
 * completes the edges from createFanImpl() with bounds and an apex marker, and none of the
 * callbacks set here changes the geometry.
 */
#include "us/geometry/FrameGeometryConvexSteered.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/GlScanConversionConvexGeometricTransform.h"

#include <cmath>

namespace Velkaron::US {

namespace {
// Below this steering (degrees) the convex mapping is used: the steered inverse divides by sin(steering).
constexpr double unsteeredLimit = 0.001;
}  // namespace

FrameGeometryConvexSteered::FrameGeometryConvexSteered(CoordinateSystem coordinateSystem)
    : FrameGeometry(coordinateSystem) {}

void FrameGeometryConvexSteered::configure(const Properties* p) {
  if (!p)
    return;
  FrameGeometry::configure(p);
  // The keys have to be the ones configuration() writes, or stored values are not read back.
  p->getParam("shortRadius", m_shortRadius);
  p->getParam("longRadius", m_longRadius);
  p->getParam("openingAngle", m_openingAngle);
  p->getParam("steeringAngle", m_steeringAngle);
}

void FrameGeometryConvexSteered::configuration(Properties* p) const {
  if (!p)
    return;
  FrameGeometry::configuration(p);
  p->setParam("shortRadius", m_shortRadius);
  p->setParam("longRadius", m_longRadius);
  p->setParam("openingAngle", m_openingAngle);
  p->setParam("steeringAngle", m_steeringAngle);
}

bool FrameGeometryConvexSteered::operator==(const FrameGeometry& other) const {
  return equalAs<FrameGeometryConvexSteered>(other, [this](const FrameGeometryConvexSteered& o) {
    return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius &&
           std::abs(m_openingAngle - o.m_openingAngle) < 1e-14 && std::abs(m_steeringAngle - o.m_steeringAngle) < 1e-14;
  });
}

std::unique_ptr<FrameGeometry> FrameGeometryConvexSteered::convertTo(CoordinateSystem target) const {
  if (target == coordinateSystem())
    return clone();
  std::unique_ptr<FrameGeometry> converted = FrameGeometry::convertTo(target);
  FrameGeometryConvexSteered* g = converted->asConvexSteered();
  const Eigen::Vector2d c = g->conversionSpacing();
  // Tangents scale by c.x / c.y. The sign survives: with c = (1, 2) a steering of -45 degrees
  // becomes -26.6 degrees.
  auto scaleAngle = [&](double degrees) {
    return radiansToDegrees(std::atan2(std::tan(degreesToRadians(degrees)), c.y() / c.x()));
  };
  g->m_shortRadius *= c.y();
  g->m_longRadius *= c.y();
  g->m_openingAngle = scaleAngle(m_openingAngle);
  g->m_steeringAngle = scaleAngle(m_steeringAngle);
  return converted;
}

std::unique_ptr<FrameGeometry> FrameGeometryConvexSteered::clone() const {
  return std::make_unique<FrameGeometryConvexSteered>(*this);
}

Eigen::Vector2d FrameGeometryConvexSteered::apex() const {
  return offset() - Eigen::Vector2d(0.0, depthSign() * m_shortRadius);
}

Eigen::Vector2d FrameGeometryConvexSteered::transformPoint(const Eigen::Vector2d& p, TransformationMode mode) const {
  if (mode != PrescanToFrame && mode != FrameToPrescan) {
    Log::logf(Log::Error, "", "FrameGeometryConvexSteered::transformPoint: unknown transformation mode {}",
              static_cast<int>(mode));
    return p;
  }
  const double a = degreesToRadians(m_openingAngle);
  const double D = depth();
  // Comes before the unsteered branch, because the convex inverse divides by the same two values.
  if (mode == FrameToPrescan && (a == 0.0 || D == 0.0)) {
    Log::logf(Log::Error, "",
              "FrameGeometryConvexSteered::transformPoint: geometry of opening angle {} and depth {} has no prescan "
              "coordinates",
              m_openingAngle, D);
    return p;
  }
  if (std::abs(m_steeringAngle) < unsteeredLimit) {
    // Only what the convex mapping reads is handed over; the image descriptors are left out.
    FrameGeometryConvex convex(coordinateSystem());
    convex.setOffset(offset());
    convex.setTopDown(isTopDown());
    convex.setShortRadius(m_shortRadius);
    convex.setLongRadius(m_longRadius);
    convex.setOpeningAngle(m_openingAngle);
    return convex.transformPoint(p, mode);
  }

  const double s = depthSign();
  const double sigma = degreesToRadians(m_steeringAngle);
  const double r = m_shortRadius;
  const Eigen::Vector2d A = apex();
  if (mode == PrescanToFrame) {
    const double b = (p.x() - 0.5) * 2.0 * a;
    // Goes r from the apex in direction b to the start arc, then p.y * D in direction b + sigma.
    // With r = 10, D = 100 and sigma = 30 degrees, (0.5, 0.1) gives P = (5, 18.66).
    const Eigen::Vector2d P =
        r * Eigen::Vector2d(std::sin(b), std::cos(b)) + p.y() * D * Eigen::Vector2d(std::sin(b + sigma), std::cos(b + sigma));
    return A + Eigen::Vector2d(P.x(), s * P.y());
  }
  const Eigen::Vector2d q = p - A;
  const double R = q.norm();
  const double phi = std::atan2(q.x(), s * q.y());
  // Angle at the apex between the start radius of the scan line through q and q itself.
  const double delta = sigma - std::asin(r * std::sin(sigma) / R);
  // Law of sines in the triangle of apex, start point and q. For P = (5, 18.66), R is 19.32 and
  // phi 15 degrees; the arcsine is 15 degrees, so delta is 15 degrees too. That returns 0.5 and a
  // length of 19.32 * 0.2588 / 0.5 = 10, hence 0.1. Where r * sin(sigma) exceeds R in magnitude,
  // no scan line passes through q and the arcsine is NaN.
  return {(phi - delta) / (2.0 * a) + 0.5, R * std::sin(delta) / (std::sin(sigma) * D)};
}

std::unique_ptr<GlGeometricTransform> FrameGeometryConvexSteered::glGeometricTransform() const {
  if (!imgDescPrescan().isValid()) {
    Log::log(Log::Error, "", "FrameGeometryConvexSteered::glGeometricTransform: invalid prescan image descriptor");
    return nullptr;
  }
  // Same transform as for the convex geometry, with the steering as its last argument.
  return std::make_unique<GlScanConversionConvexGeometricTransform>(
      isTopDown(), m_openingAngle, apex(), depth(), m_shortRadius,
      Eigen::Vector2i(imgDescPrescan().width(), imgDescPrescan().height()), m_steeringAngle);
}

bool FrameGeometryConvexSteered::contains(Eigen::Vector2d p) const {
  // A NaN from the inverse fails the comparisons below and so counts as outside.
  const Eigen::Vector2d uv = transformPoint(p, FrameToPrescan);
  return uv.x() >= 0.0 && uv.x() <= 1.0 && uv.y() >= 0.0 && uv.y() <= 1.0;
}

bool FrameGeometryConvexSteered::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const {
  const FrameGeometryConvexSteered* o = other ? other->asConvexSteered() : nullptr;
  if (!o || o->coordinateSystem() != coordinateSystem())
    return false;
  if (!ignoreOffset && (offset() - o->offset()).norm() > tolerance)
    return false;
  return std::abs(m_openingAngle - o->m_openingAngle) <= tolerance &&
         std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
         std::abs(m_longRadius - o->m_longRadius) <= tolerance &&
         std::abs(m_steeringAngle - o->m_steeringAngle) <= tolerance;
}

FrameGeometry::Fan FrameGeometryConvexSteered::createFanImpl() {
  auto T = [this](double u, double v) { return transformPoint({u, v}, PrescanToFrame); };
  const Eigen::Vector2d o = offset();
  auto towardsOffset = [&](const Eigen::Vector2d& p) -> Eigen::Vector2d {
    const Eigen::Vector2d d = o - p;
    const double n = d.norm();
    // The middle of the start arc is the offset itself, which leaves no direction to move in.
    return n > 0.0 ? Eigen::Vector2d(p + outlineInset * d / n) : p;
  };
  const Eigen::Vector2d TL = T(0, 0), BL = T(0, 1), TR = T(1, 0), BR = T(1, 1);
  std::vector<Eigen::Vector2d> top, bottom;
  for (int i = 0; i < outlineArcSamples; ++i) {
    // Dividing by the count minus 1 lets w reach both 0 and 1, so the arcs end on the corners.
    const double w = static_cast<double>(i) / (outlineArcSamples - 1);
    top.push_back(towardsOffset(T(w, 0)));
    bottom.push_back(towardsOffset(T(w, 1)));
  }
  const DragCallback inert = [](const Eigen::Vector2d&) {};
  const Eigen::Vector2d e(outlineInset, outlineInset);
  const Eigen::Vector2d eMirrored(-outlineInset, outlineInset);
  Fan fan;
  fan.edges.emplace_back(top, false, inert);
  fan.edges.emplace_back(bottom, false, inert);
  // Two points are enough for a side: at a fixed first coordinate the mapping is linear in the
  // second.
  fan.edges.emplace_back(std::vector<Eigen::Vector2d>{BL + e, TL + e}, false, inert);
  fan.edges.emplace_back(std::vector<Eigen::Vector2d>{TR + eMirrored, BR + eMirrored}, false, inert);
  return fan;
}

FrameGeometry::Fan FrameGeometryConvexSteered::createFan() {
  Fan fan = createFanImpl();
  for (Fan::FanEdge& edge : fan.edges)
    for (Eigen::Vector3d& p : edge.points) {
      // The points come from transformPoint() and are frame coordinates already, so they get
      // weight 0 and take no further offset.
      p.z() = 0.0;
      fan.bounds.addPoint(p);
    }
  const Eigen::Vector2d A = apex();
  // Added after the loop, so the apex does not widen the bounds.
  fan.controlPoints.push_back({Eigen::Vector3d(A.x(), A.y(), 0.0), [](const Eigen::Vector2d&) {}});
  return fan;
}

}  // namespace Velkaron::US
