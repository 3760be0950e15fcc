/*
 * Implements what all fan kinds share: offset, depth direction, coordinate system and image
 * descriptors, with their storage, comparison, conversion and editing. A kind supplies its shape
 * through virtual calls such as clone, depth and createFanImpl, and the code here adds the offset
 * and the direction sign to it. Conversions and drags take the pixel spacing from the frame
 * descriptor, so a valid one must be set before a geometry changes system or is dragged. The
 * prescan descriptor is only copied and serialised here.
 */
#include "us/geometry/FrameGeometry.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "us/geometry/GlGeometricTransform.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

namespace Velkaron::US {

FrameGeometry::Fan::FanEdge::FanEdge(std::vector<Eigen::Vector3d> points, bool verticalDrag, DragCallback onDrag)
    : points(std::move(points)), verticalDrag(verticalDrag), onDrag(std::move(onDrag)) {}

FrameGeometry::Fan::FanEdge::FanEdge(const std::vector<Eigen::Vector2d>& points2d, bool verticalDrag,
                                     DragCallback onDrag)
    : verticalDrag(verticalDrag), onDrag(std::move(onDrag)) {
  // The weight 1 makes createFan add the full offset to these points, so they move along with the
  // fan.
  points.reserve(points2d.size());
  for (const Eigen::Vector2d& p : points2d)
    points.emplace_back(p.x(), p.y(), 1.0);
}

FrameGeometry::FrameGeometry(CoordinateSystem coordinateSystem) : m_coordinateSystem(coordinateSystem) {}

FrameGeometry::~FrameGeometry() = default;

// The Configurable base is default-constructed and not copied. A field added to the class must be
// listed both here and in the assignment operator, or clones lose it silently.
FrameGeometry::FrameGeometry(const FrameGeometry& other)
    : Configurable(),
      m_offset(other.m_offset),
      m_isTopDown(other.m_isTopDown),
      m_indicatorPosition(other.m_indicatorPosition),
      m_coordinateSystem(other.m_coordinateSystem),
      m_imgDesc(other.m_imgDesc),
      m_imgDescPrescan(other.m_imgDescPrescan) {}

FrameGeometry& FrameGeometry::operator=(const FrameGeometry& other) {
  m_offset = other.m_offset;
  m_isTopDown = other.m_isTopDown;
  m_indicatorPosition = other.m_indicatorPosition;
  m_coordinateSystem = other.m_coordinateSystem;
  m_imgDesc = other.m_imgDesc;
  m_imgDescPrescan = other.m_imgDescPrescan;
  return *this;
}

void FrameGeometry::configure(const Properties* p) {
  if (!p)
    return;
  Configurable::configure(p);

  // Validate before changing anything so that a bad block leaves the geometry as it was.
  int coordinateSystem = 0;
  const bool hasCoordinateSystem = p->getParam("coordinateSystem", coordinateSystem);
  if (hasCoordinateSystem && coordinateSystem != static_cast<int>(CoordinateSystem::Pixels) &&
      coordinateSystem != static_cast<int>(CoordinateSystem::Image))
    throw std::runtime_error("FrameGeometry::configure: Invalid coordinate system " +
                             std::to_string(coordinateSystem) + ".");

  p->getParam("offset", m_offset);
  p->getParam("isTopDown", m_isTopDown);
  int indicatorPosition = 0;
  if (p->getParam("indicatorPosition", indicatorPosition))
    m_indicatorPosition = static_cast<OrientationIndicatorPosition>(indicatorPosition);
  // Only relabels the geometry: the values are taken to be in the stored system already.
  if (hasCoordinateSystem)
    m_coordinateSystem = static_cast<CoordinateSystem>(coordinateSystem);

  // A missing descriptor block leaves the current descriptor in force, so configuring a geometry
  // that is already in use can keep its old image size and spacing.
  if (const Properties* sub = p->subProperties("imgDesc"))
    m_imgDesc.configure(sub);
  if (const Properties* sub = p->subProperties("imgDescPrescan"))
    m_imgDescPrescan.configure(sub);
}

void FrameGeometry::configuration(Properties* p) const {
  if (!p)
    return;
  Configurable::configuration(p);
  p->setParam("offset", m_offset);
  p->setParam("isTopDown", m_isTopDown);
  p->setParam("indicatorPosition", static_cast<int>(m_indicatorPosition));
  p->setParam("coordinateSystem", static_cast<int>(m_coordinateSystem));
  if (m_imgDesc.isValid())
    m_imgDesc.configuration(p->addSubProperties("imgDesc"));
  if (m_imgDescPrescan.isValid())
    m_imgDescPrescan.configuration(p->addSubProperties("imgDescPrescan"));
}

std::string FrameGeometry::nonFiniteValue() const {
  // The stored form lists every number of every kind under its key, in one place.
  Properties stored;
  // The call is virtual, so the keys a kind adds in its override are examined too. Only doubles
  // and types starting with "vec" are looked at, and the first offending key ends the search.
  configuration(&stored);
  for (const std::string& key : stored.paramNames()) {
    const std::string type = stored.paramType(key);
    if (type != "double" && type.rfind("vec", 0) != 0)
      continue;
    const std::string text = stored.paramText(key).value_or("");
    if (Detail::holdsNonFiniteNumber(text))
      return "the " + key + " is not finite (" + text + ")";
  }
  return {};
}

bool FrameGeometry::operator==(const FrameGeometry& other) const {
  // Equal dynamic types are what allows equalAs to cast `other` to the kind afterwards. The
  // coordinate systems are not compared here; equalAs brings both geometries into one system
  // first.
  if (typeid(*this) != typeid(other))
    return false;
  // Relative comparison: an offset of exactly zero only equals zero.
  const double a2 = m_offset.squaredNorm();
  const double b2 = other.m_offset.squaredNorm();
  // Both sides are squared, so 1e-14 stands for a relative 1e-7: offsets of length 100 may differ
  // by about 1e-5.
  if ((m_offset - other.m_offset).squaredNorm() > 1e-14 * std::min(a2, b2))
    return false;
  return m_isTopDown == other.m_isTopDown && m_indicatorPosition == other.m_indicatorPosition &&
         m_imgDesc == other.m_imgDesc;
}

std::unique_ptr<FrameGeometry> FrameGeometry::convertTo(CoordinateSystem target) const {
  if (target == m_coordinateSystem)
    return clone();
  if (!m_imgDesc.isValid())
    throw std::runtime_error("FrameGeometry::convertTo: Invalid image descriptor.");

  // The clone keeps the dynamic kind. Only the label and the offset are converted here; radii,
  // widths and depths stay as cloned, so a kind with such lengths has to convert them itself.
  std::unique_ptr<FrameGeometry> converted = clone();
  converted->m_coordinateSystem = target;
  const Eigen::Vector2d dims = converted->m_imgDesc.dimensions().head<2>().cast<double>();
  const Eigen::Vector2d spacing = converted->m_imgDesc.spacing().head<2>();
  const Eigen::Vector2d half = Eigen::Vector2d::Constant(0.5);
  // Pixel coordinates start at the centre of the first pixel, image coordinates at the centre of
  // the image, hence the half pixel. With 100 columns and spacing 0.5, pixel 49.5 becomes 0.5 *
  // (49.5 - 50 + 0.5) = 0 mm, and the other branch turns 0 back into 0 - 0.5 + 50 = 49.5.
  if (target != CoordinateSystem::Pixels)
    converted->m_offset = spacing.cwiseProduct(m_offset - dims / 2.0 + half);
  else
    converted->m_offset = m_offset.cwiseQuotient(spacing) - half + dims / 2.0;
  return converted;
}

std::unique_ptr<GlGeometricTransform> FrameGeometry::glGeometricTransform() const {
  return nullptr;
}

Eigen::Vector2d FrameGeometry::frameCenter() const {
  return m_offset + Eigen::Vector2d(0.0, depthSign() * depth() / 2.0);
}

void FrameGeometry::setImgDesc(const ImageDescriptor& desc) {
  if (m_coordinateSystem == CoordinateSystem::Image && !desc.isMetric())
    Log::log(Log::Warning, "FrameGeometry", "Setting image coordinate frame but image is not metric");
  m_imgDesc = desc;
}

Eigen::Matrix4d FrameGeometry::transformation() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  const double s = depthSign();
  // The sign is applied to z as well as y, which keeps the determinant at +1: a bottom-up fan is
  // turned half way round the x axis, not mirrored.
  m.diagonal() << 1.0, s, s, 1.0;
  m(0, 3) = m_offset.x();
  m(1, 3) = m_offset.y();
  return m;
}

Geometry::AlignedBox FrameGeometry::bounds() const {
  // Building an outline changes nothing; only its callbacks would, and this one is dropped
  // before any of them can run.
  return const_cast<FrameGeometry*>(this)->createFan().bounds;
}

Eigen::Vector2d FrameGeometry::conversionSpacing() const {
  if (!m_imgDesc.isValid())
    throw std::runtime_error("FrameGeometry::conversionSpacing: Invalid image descriptor.");
  const Eigen::Vector2d spacing = m_imgDesc.spacing().head<2>();
  // With spacing 0.5, a drag of 6 pixels moves a geometry in millimetres by 3, and a drag of 3 mm
  // moves one in pixels by 6.
  if (m_coordinateSystem == CoordinateSystem::Pixels)
    return spacing.cwiseInverse();
  return spacing;
}

Eigen::Matrix2d FrameGeometry::localCoordinateFrame() const {
  const Eigen::Vector2d c = conversionSpacing();
  Eigen::Matrix2d m = Eigen::Matrix2d::Zero();
  m(0, 0) = c.x();
  m(1, 1) = depthSign() * c.y();
  return m;
}

void FrameGeometry::onCenterChanged(const Eigen::Vector2d& displacement) {
  // The offset is a frame point, so the depth sign must not be applied here, unlike in
  // localCoordinateFrame.
  m_offset += displacement.cwiseProduct(conversionSpacing());
}

FrameGeometry::Fan FrameGeometry::createFan() {
  Fan fan = createFanImpl();
  const double s = depthSign();
  const double ox = m_offset.x();
  const double oy = m_offset.y();
  auto place = [&](Eigen::Vector3d& p) {
    // The weight is read before the point is overwritten, since z ends up as 0. For a bottom-up
    // fan at offset (10, 20), the local point (3, 5, 1) becomes (13, 15, 0); with weight 0 it
    // would become (3, -5, 0).
    const double w = p.z();
    p = Eigen::Vector3d(p.x() + w * ox, s * p.y() + w * oy, 0.0);
  };
  for (Fan::FanEdge& edge : fan.edges)
    for (Eigen::Vector3d& p : edge.points) {
      place(p);
      fan.bounds.addPoint(p);
    }
  for (Fan::ControlPoint& cp : fan.controlPoints)
    place(cp.position);
  // Added after the placing loop because it is already in frame coordinates and would otherwise be
  // shifted twice.
  fan.controlPoints.push_back({Eigen::Vector3d(ox, oy, 0.0), [this](const Eigen::Vector2d& d) { onCenterChanged(d); }});
  return fan;
}

Eigen::Vector2d FrameGeometry::turnedFromAxis(const Eigen::Vector2d& point, double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // A quarter turn takes (0, 10) to (10, 0).
  return {point.x() * c + point.y() * s, -point.x() * s + point.y() * c};
}

bool FrameGeometry::sideAngleFromAxis(const Eigen::Vector2d& from, const Eigen::Vector2d& to, double& angle,
                                      const char* logCategory) {
  angle = Math::angleBetweenVectors((to - from).normalized(), Eigen::Vector2d(0.0, 1.0));
  // Only an exact zero is rejected, and `angle` has been overwritten by then, so callers must
  // check the result before using it.
  if (angle == 0.0) {
    Log::log(Log::Warning, logCategory, "Can't compute angle for zero width");
    return false;
  }
  return true;
}

}  // namespace Velkaron::US
