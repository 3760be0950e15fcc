#pragma once

#include "us/UsExport.h"

namespace Velkaron {
class Properties;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::Dicom {

class GEMSParams;

/// The fan of a 3D scan-line acquisition (volumes in beam space), in degrees and millimetres.
/// fromParameters() reads it from a simplex movie of the private movie tree: spans from
/// "Width" and "ElevationWidth" (radians), minima centred and shifted by "Tilt" and
/// "ElevationTilt" (radians, 0 when missing), depths from "DepthStart" and "DepthEnd"
/// (metres). Other readers fill the fields themselves.
struct VELKARON_US_EXPORT BeamSpaceGeometry {
  double lateralSpan = 0, lateralMin = 0;
  double elevationSpan = 0, elevationMin = 0;
  double axialSpan = 0, axialMin = 0;
  /// The depth of the first samples on the elevational axis: cos(lateralMin) * axialMin.
  double zAxialMin = 0;
  /// Whether the lateral and the elevational beams share one apex (a pyramid) rather than
  /// the convex arrangement (see FrameGeometry3D).
  bool pyramidMode = false;

  /// From the given width, elevation width and depths; the tilts are read from `simplex`.
  static BeamSpaceGeometry fromParameters(const GEMSParams& simplex, double width, double elevationWidth,
                                          double depthStart, double depthEnd);
  /// Writes the legacy keys into the sub-block "MetaData" of `properties` (created when
  /// missing): beamLateralSpan, beamLateralMin, zLateralSpan, zLateralMin, beamAxialSpan,
  /// beamAxialMin, zAxialMin.
  void writeMetaData(Properties& properties) const;
  /// Gives the set of beam-space volumes this fan: the legacy keys (writeMetaData, and
  /// "pyramidMode") and a FrameGeometry3D with its convex part.
  void attachTo(SharedImageSet& set) const;
};

}  // namespace Velkaron::Dicom
