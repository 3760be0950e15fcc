/*
 * Converts the fan of a simplex movie to degrees and millimetres and hands it to an image set in
 * two forms: keys in the "MetaData" sub-block and a FrameGeometry3D with a convex part. The units
 * are converted once, in fromParameters(); the two writers copy the fields as they are, so a
 * caller that fills them itself has to use the same units.
 */
#include "us/dicom/BeamSpaceGeometry.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/GEMSParams.h"
#include "us/geometry/FrameGeometry3D.h"

#include <cmath>

namespace Velkaron::Dicom {

BeamSpaceGeometry BeamSpaceGeometry::fromParameters(const GEMSParams& simplex, double width, double elevationWidth,
                                                    double depthStart, double depthEnd) {
  constexpr double toDegrees = 180.0 / M_PI;
  double tilt = 0, elevationTilt = 0;
  simplex.param("Tilt", tilt);
  simplex.param("ElevationTilt", elevationTilt);
  BeamSpaceGeometry beams;
  beams.lateralSpan = width * toDegrees;
  beams.elevationSpan = elevationWidth * toDegrees;
  // A width of 90 degrees without tilt starts at -45; a tilt of 10 degrees moves the start to -55
  // and leaves the span at 90.
  beams.lateralMin = -0.5 * beams.lateralSpan - tilt * toDegrees;
  beams.elevationMin = -0.5 * beams.elevationSpan - elevationTilt * toDegrees;
  beams.axialSpan = (depthEnd - depthStart) * 1000.0;
  beams.axialMin = depthStart * 1000.0;
  // lateralMin is in degrees by now and goes back to radians for the cosine: -60 degrees at 10 mm
  // gives 5 mm.
  beams.zAxialMin = std::cos(beams.lateralMin / toDegrees) * beams.axialMin;
  return beams;
}

void BeamSpaceGeometry::writeMetaData(Properties& properties) const {
  Properties* meta = properties.subProperties("MetaData");
  if (!meta)
    meta = properties.addSubProperties("MetaData");
  meta->setParam("beamLateralSpan", lateralSpan);
  meta->setParam("beamLateralMin", lateralMin);
  meta->setParam("zLateralSpan", elevationSpan);
  meta->setParam("zLateralMin", elevationMin);
  meta->setParam("beamAxialSpan", axialSpan);
  meta->setParam("beamAxialMin", axialMin);
  meta->setParam("zAxialMin", zAxialMin);
}

void BeamSpaceGeometry::attachTo(SharedImageSet& set) const {
  // Goes first because it creates the "MetaData" block that the next line looks up.
  writeMetaData(set.properties());
  set.properties().subProperties("MetaData")->setParam("pyramidMode", pyramidMode);

  auto* geometry = set.components().getOrCreate<US::FrameGeometry3D>();
  geometry->beamStartDepth = axialMin;
  geometry->beamEndDepth = axialMin + axialSpan;
  US::FrameGeometryConvex3D convex;
  convex.steeringLateralMin = lateralMin;
  convex.steeringLateralSpan = lateralSpan;
  convex.steeringElevationalMin = elevationMin;
  convex.steeringElevationalSpan = elevationSpan;
  convex.zAxialMin = zAxialMin;
  convex.pyramidMode = pyramidMode;
  geometry->convex = convex;
}

}  // namespace Velkaron::Dicom
