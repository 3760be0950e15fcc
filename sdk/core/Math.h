#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Velkaron::Math {

/// Signed angle in radians that turns `from` onto `to`, in (-pi, pi]; positive is the
/// turn from +x towards +y. Neither vector needs to be normalised. A zero vector has no
/// direction: the result is then 0.
VELKARON_CORE_EXPORT double angleBetweenVectors(const Eigen::Vector2d& from, const Eigen::Vector2d& to);

/// Rotation by `angle` radians about `axis` (right-handed; the axis need not be normalised).
/// A zero axis gives the identity.
VELKARON_CORE_EXPORT Eigen::Matrix3d rotationMatrix(const Eigen::Vector3d& axis, double angle);

/// The point p transformed by the affine 4x4 matrix m (its bottom row is not used).
VELKARON_CORE_EXPORT Eigen::Vector3d transformPointAffine(const Eigen::Matrix4d& m, const Eigen::Vector3d& p);

/// The rigid transformation (rotation and translation, no scaling) that maps the points
/// `from` onto the points `to` best in the least-squares sense (closed form, by the SVD of
/// the cross-covariance). Empty when the fit is not determined: fewer than three pairs, a
/// non-finite coordinate, or either list with its points on one line or on one spot, where
/// the rotation about that line is left open. Throws std::invalid_argument when the lists
/// differ in length.
VELKARON_CORE_EXPORT std::optional<Eigen::Matrix4d> fitRigidTransform(const std::vector<Eigen::Vector3d>& from,
                                                                      const std::vector<Eigen::Vector3d>& to);

}  // namespace Velkaron::Math
