#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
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

/// Minimum, maximum, mean and (population) standard deviation of a list of values.
struct VELKARON_CORE_EXPORT Statistics {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double sd = 0.0;
};
/// The statistics of `values`; all zero for an empty list.
VELKARON_CORE_EXPORT Statistics calculateStatistics(const std::vector<double>& values);

/// The rigid transformation (rotation and translation, no scaling) that maps the points
/// `from` onto the points `to` best in the least-squares sense (closed form, by the SVD of
/// the cross-covariance). Empty when the fit is not determined: fewer than three pairs, a
/// non-finite coordinate, or either list with its points on one line or on one spot, where
/// the rotation about that line is left open. Throws std::invalid_argument when the lists
/// differ in length.
VELKARON_CORE_EXPORT std::optional<Eigen::Matrix4d> fitRigidTransform(const std::vector<Eigen::Vector3d>& from,
                                                                      const std::vector<Eigen::Vector3d>& to);

/// One RGB colour (components 0..1) per scalar, for colouring points by a value: the scalar
/// is placed in [min, max] (clamped) and coloured along blue (min), green (the middle) and
/// red (max), each component changing linearly in between. With min equal to max, scalars
/// above it are red and the others blue; a scalar that is not a number is grey. Throws
/// std::invalid_argument when min or max is not finite or min exceeds max.
VELKARON_CORE_EXPORT std::vector<Eigen::Vector3d> convertScalarsToColors(const std::vector<double>& scalars, double min, double max);

/// `value` as a T: clamped to T's range and, for integer types, rounded to nearest (halves
/// away from zero). A value that is not a number gives 0, so no undefined conversion can
/// happen (byte conversion of images, counts read from files).
template <typename T>
T castClampRound(double value) {
  if (std::isnan(value))
    return T(0);
  const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
  const double highest = static_cast<double>(std::numeric_limits<T>::max());
  if (value <= lowest)
    return std::numeric_limits<T>::lowest();
  if (value >= highest)
    return std::numeric_limits<T>::max();
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(std::round(value));
  else
    return static_cast<T>(value);
}

}  // namespace Velkaron::Math
