#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Velkaron::Geometry {

/// Principal component analysis of a point set.
///
/// `centroid` receives the mean of the points; `axes` the unit eigenvectors of their
/// covariance (normalised by the number of points), ordered by decreasing eigenvalue, so
/// axes[0] is the direction of largest spread; `values`, when given, the matching
/// eigenvalues (variances in squared length units, >= 0). The axes form a right-handed
/// frame. Without points the centroid is 0, the axes are x, y, z and the values 0.
VELKARON_CORE_EXPORT void fitAxesPCA(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centroid,
                                     std::array<Eigen::Vector3d, 3>& axes, Eigen::Vector3d* values = nullptr);

/// The unit direction of largest spread of a symmetric 2 x 2 scatter (or covariance) matrix:
/// the eigenvector of its larger eigenvalue, in closed form, with x >= 0. Where both
/// eigenvalues are equal every direction is one; the result is then the x axis.
VELKARON_CORE_EXPORT Eigen::Vector2d principalDirection(const Eigen::Matrix2d& scatter);

}  // namespace Velkaron::Geometry
