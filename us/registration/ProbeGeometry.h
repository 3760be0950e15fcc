#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

class UltrasoundSweep;

/// The virtual sphere of a sweep's probe in frame millimetres (origin at the image centre, y
/// down the depth): its centre, the radius of the probe face and that radius plus the imaging
/// depth, and the fan's half opening angle in degrees (0 for linear probes).
/// - convex fans: the centre of curvature, radii short and long radius;
/// - sector fans: a face between the virtual apex and the top, at 3/4 short + 1/4 long radius;
/// - other (linear) frames: a wide sphere 2 w above the top edge, radii 2 w and 2 w + h (w, h
///   the frame's width and height).
struct VELKARON_US_EXPORT ProbeGeometry {
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();
  double minRadius = 0.0;
  double maxRadius = 0.0;
  double openingAngle = 0.0;

  /// Throws what UltrasoundSweep::frameGeometry throws on a sweep without frames and fan.
  static ProbeGeometry ofSweep(const UltrasoundSweep& sweep);
  /// The centre placed by a frame pose.
  Eigen::Vector3d worldCentre(const Eigen::Matrix4d& frameToWorld) const;
};

}  // namespace Velkaron::US
