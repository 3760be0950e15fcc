/*
 * Reduces the different fan shapes to one centre with two radii in frame millimetres and places
 * that centre in the world with a frame's pose.
 */
#include "us/registration/ProbeGeometry.h"

#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/sweep/UltrasoundSweep.h"

#include <memory>

namespace Velkaron::US {

ProbeGeometry ProbeGeometry::ofSweep(const UltrasoundSweep& sweep) {
  const FrameGeometry& stored = sweep.frameGeometry();
  // Owns the converted geometry until the function ends, since the reference and the fan pointers
  // below may point into it.
  std::unique_ptr<FrameGeometry> converted;
  if (stored.coordinateSystem() != CoordinateSystem::Image)
    converted = stored.convertTo(CoordinateSystem::Image);
  const FrameGeometry& geometry = converted ? *converted : stored;
  const Eigen::Vector2d offset = geometry.offset();
  ProbeGeometry probe;
  if (const FrameGeometryConvex* convex = geometry.asConvex()) {
    probe.minRadius = convex->shortRadius();
    probe.maxRadius = convex->longRadius();
    probe.openingAngle = convex->openingAngle();
    probe.centre = Eigen::Vector2d(offset.x(), offset.y() - convex->shortRadius());
  } else if (const FrameGeometrySector* sector = geometry.asSector()) {
    // Radii of 10 and 90 give a face at 30, an outer radius of 110 and a centre 30 mm above the
    // offset.
    const double effective = 0.75 * sector->shortRadius() + 0.25 * sector->longRadius();
    probe.minRadius = effective;
    probe.maxRadius = effective + (sector->longRadius() - sector->shortRadius());
    probe.openingAngle = sector->openingAngle();
    probe.centre = Eigen::Vector2d(offset.x(), offset.y() - effective);
  } else {
    const double w = sweep.sizeX();
    const double h = sweep.sizeY();
    // A frame 40 mm wide and 60 mm high gives radii of 80 and 140 and a centre at y = -110, so the
    // face touches the top edge at -30.
    probe.minRadius = 2.0 * w;
    probe.maxRadius = 2.0 * w + h;
    probe.centre = Eigen::Vector2d(0.0, -0.5 * h - 2.0 * w);
  }
  return probe;
}

Eigen::Vector3d ProbeGeometry::worldCentre(const Eigen::Matrix4d& frameToWorld) const {
  return (frameToWorld * Eigen::Vector4d(centre.x(), centre.y(), 0.0, 1.0)).head<3>();
}

}  // namespace Velkaron::US
