#pragma once

#include "sdk/core/AlignedBox.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

/// Everything one 3D scan conversion run needs for each volume: the Cartesian grid (box,
/// spacing and size in millimetres, in the frame of FrameGeometry3D), the scanline layout and
/// the beam geometry with its angles in radians.
struct VELKARON_US_EXPORT ConversionParameters {
  Geometry::AlignedBox box;
  Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
  Eigen::Vector3i dimensions = Eigen::Vector3i::Zero();
  double zdiff = 0.0;
  Eigen::Vector3i scanlineDimensions = Eigen::Vector3i::Zero();
  double steerLateralMin = 0.0;
  double steerLateralSpan = 0.0;
  double steerElevationMin = 0.0;
  double steerElevationSpan = 0.0;
  double beamStartDepth = 0.0;
  double beamEndDepth = 0.0;
  bool pyramidMode = false;
  bool ensureInsideAboveZero = true;
  int interpolationMode = 1;
};

}  // namespace Velkaron::US
