#pragma once

namespace Velkaron {
class Properties;
}

namespace Velkaron::Dicom {

class GEMSParams;

/// The fan of a 3D scan-line acquisition of the private movie tree, in degrees and
/// millimetres, as its simplex movie's parameters give it: spans from "Width" and
/// "ElevationWidth" (radians), minima centred and shifted by "Tilt" and "ElevationTilt"
/// (radians, 0 when missing), depths from "DepthStart" and "DepthEnd" (metres).
struct BeamSpaceGeometry {
  double lateralSpan = 0, lateralMin = 0;
  double elevationSpan = 0, elevationMin = 0;
  double axialSpan = 0, axialMin = 0;
  /// The depth of the first samples on the elevational axis: cos(lateralMin) * axialMin.
  double zAxialMin = 0;

  /// From the given width, elevation width and depths; the tilts are read from `simplex`.
  static BeamSpaceGeometry fromParameters(const GEMSParams& simplex, double width, double elevationWidth,
                                          double depthStart, double depthEnd);
  /// Writes the legacy keys into the sub-block "MetaData" of `properties` (created when
  /// missing): beamLateralSpan, beamLateralMin, zLateralSpan, zLateralMin, beamAxialSpan,
  /// beamAxialMin, zAxialMin.
  void writeMetaData(Properties& properties) const;
};

}  // namespace Velkaron::Dicom
