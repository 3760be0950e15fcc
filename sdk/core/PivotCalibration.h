#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Velkaron::Geometry {

/// Result of a pivot calibration.
struct VELKARON_CORE_EXPORT PivotFit {
  Eigen::Vector3d center;             ///< the fixed pivot point, in the frame the poses map into
  Eigen::Vector3d radialTranslation;  ///< the pivot point in the frame the poses map from (the tool's tip)
  double mean = 0.0;                  ///< mean distance between each pose's tip and the centre
};

/// Least-squares pivot calibration: a tool pivoting about a fixed point has poses (R_i, t_i)
/// with R_i * tip + t_i = centre for all i; solves for tip and centre. Empty when the poses
/// do not determine them (fewer than two distinct rotations about different axes: the
/// system is rank deficient) or a value is not finite.
VELKARON_CORE_EXPORT std::optional<PivotFit> fitSpherePivotingPoses(const std::vector<Eigen::Matrix4d>& poses);

}  // namespace Velkaron::Geometry
