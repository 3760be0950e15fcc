#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron::Geometry {

/// Least-squares circle through 2D points.
///
/// First the algebraic fit (x² + y² + D x + E y + F = 0 solved in the least-squares sense);
/// with `refine` the centre and radius are then improved by Gauss-Newton steps on the
/// geometric distances |p - centre| - radius. `residual` is the root mean square of those
/// distances. `ok` is false, and `centre`, `radius` and `residual` are left as they were, when
/// there is no circle: fewer than three points, or points on one line (the algebraic system
/// is singular).
VELKARON_CORE_EXPORT void fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre,
                                    double& radius, bool& ok,
                                    double& residual, bool refine);

}  // namespace Velkaron::Geometry
