#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Velkaron::Geometry {

/// Robust fit of a 2D line to points with outliers (RANSAC, then least squares on the inliers).
///
/// `line` receives (a, b, c) with a x + b y + c = 0 and a² + b² = 1; `inliers` the indices of
/// the points within `threshold` (Euclidean distance) of that line, in ascending order. The
/// result is the fit value: the root mean square distance of the inliers to the line (0 for
/// a perfect fit). With fewer than two distinct points there is no line: the result is
/// infinity, `line` is (0, 0, 0) and `inliers` is empty.
///
/// The candidate lines are drawn with a pseudo-random generator started from `seed`, so the
/// same points and seed always give the same line.
VELKARON_CORE_EXPORT double fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, Eigen::Vector3d& line,
                                          std::vector<int>& inliers,
                                          double threshold, uint32_t seed = 1);

/// Least-squares fit of a 3D line to points: the line through their centroid along their
/// direction of largest spread. `point` receives the centroid and `direction` the unit
/// direction. The result is the fit error: the root mean square distance of the points to
/// the line (0 for points on one line). Fewer than two points, or all on one spot, leave
/// the direction open: it is (0, 0, 0) and the error 0. A point with a coordinate that is
/// not finite gives no line: the error is infinity and both outputs are (0, 0, 0).
VELKARON_CORE_EXPORT double fitLine(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& point,
                                    Eigen::Vector3d& direction);

}  // namespace Velkaron::Geometry
