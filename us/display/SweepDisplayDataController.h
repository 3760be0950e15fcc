#pragma once

#include <Eigen/Core>

namespace Velkaron::US {

class UltrasoundSweep;

/// The sweep display panel. Its pose helpers below give the planes of MPR views linked to a
/// sweep their default poses (through the focus frame's centre) and tell whether a moved
/// plane still passes through the fan apex; they keep no state.
class SweepDisplayDataController {
public:
  /// The default pose of linked plane `index` (1 the focus frame itself, 2 at right angles
  /// along the depth axis, or across it when `secondPlaneSagittal`, 3 across the frame at
  /// right angles; any other index as 1): the orthonormalised focus-frame pose, moved to
  /// the fan's centre, times the plane's rotation. Identity for a sweep without frames.
  static Eigen::Matrix4d getLinkedMprViewMatrix(const UltrasoundSweep& sweep, int index, bool secondPlaneSagittal);
  /// Whether the plane of `pose` (normal along its third column, through its translation)
  /// passes within the focus frame's x spacing of the fan apex. Always true for fans without
  /// an apex (linear); false for a sweep without frames, whose planes have nothing to follow.
  static bool isLinkedMprViewMatrixAllowed(const UltrasoundSweep& sweep, const Eigen::Matrix4d& pose);
};

}  // namespace Velkaron::US
