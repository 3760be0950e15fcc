#include "sdk/core/Math.h"

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::Math {

double angleBetweenVectors(const Eigen::Vector2d& from, const Eigen::Vector2d& to) {
  // atan2 of cross and dot products stays accurate near 0 and pi, unlike acos of the dot product.
  const double cross = from.x() * to.y() - from.y() * to.x();
  const double dot = from.dot(to);
  return std::atan2(cross, dot);
}

Eigen::Matrix3d rotationMatrix(const Eigen::Vector3d& axis, double angle) {
  const double length = axis.norm();
  if (!(length > 0.0))
    return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, axis / length).toRotationMatrix();
}

}  // namespace Velkaron::Math

namespace Velkaron::Math {

Eigen::Vector3d transformPointAffine(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) {
  return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

}  // namespace Velkaron::Math

namespace Velkaron::Math {

namespace {

Eigen::Matrix3Xd asColumns(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Matrix3Xd columns(3, static_cast<Eigen::Index>(points.size()));
  for (size_t i = 0; i < points.size(); ++i)
    columns.col(static_cast<Eigen::Index>(i)) = points[i];
  return columns;
}

/// Whether the points span at least a plane: the second principal extent is not negligible
/// next to the first (relative to the points' own size, so millimetres and metres alike).
bool spansAPlane(const Eigen::Matrix3Xd& points) {
  const Eigen::Matrix3Xd centred = points.colwise() - points.rowwise().mean();
  // The singular values of the centred points are those of R in their QR decomposition: a
  // fixed 3 x 3 decomposition (there are at least three points), far cheaper to compile than
  // a dynamic-size SVD.
  const Eigen::HouseholderQR<Eigen::MatrixX3d> qr(centred.transpose());
  const Eigen::Matrix3d r = qr.matrixQR().topRows<3>().triangularView<Eigen::Upper>();
  const Eigen::Vector3d extents = Eigen::JacobiSVD<Eigen::Matrix3d>(r).singularValues();
  return extents(0) > 0.0 && extents(1) > 1e-9 * extents(0);
}

}  // namespace

std::optional<Eigen::Matrix4d> fitRigidTransform(const std::vector<Eigen::Vector3d>& from,
                                                 const std::vector<Eigen::Vector3d>& to) {
  if (from.size() != to.size())
    throw std::invalid_argument("fitRigidTransform: " + std::to_string(from.size()) + " points cannot be fitted onto " +
                                std::to_string(to.size()));
  if (from.size() < 3)
    return std::nullopt;
  const Eigen::Matrix3Xd source = asColumns(from);
  const Eigen::Matrix3Xd target = asColumns(to);
  if (!source.allFinite() || !target.allFinite() || !spansAPlane(source) || !spansAPlane(target))
    return std::nullopt;
  return Eigen::Matrix4d(Eigen::umeyama(source, target, false));
}

Statistics calculateStatistics(const std::vector<double>& values) {
  Statistics s;
  if (values.empty())
    return s;
  s.min = *std::min_element(values.begin(), values.end());
  s.max = *std::max_element(values.begin(), values.end());
  double sum = 0.0;
  for (double v : values)
    sum += v;
  s.mean = sum / static_cast<double>(values.size());
  double squares = 0.0;
  for (double v : values)
    squares += (v - s.mean) * (v - s.mean);
  s.sd = std::sqrt(squares / static_cast<double>(values.size()));
  return s;
}

}  // namespace Velkaron::Math

namespace Velkaron::Math {

std::vector<Eigen::Vector3d> convertScalarsToColors(const std::vector<double>& scalars, double min, double max) {
  if (!std::isfinite(min) || !std::isfinite(max) || min > max)
    throw std::invalid_argument("Math::convertScalarsToColors: the range must be finite and ordered");
  std::vector<Eigen::Vector3d> colors;
  colors.reserve(scalars.size());
  const double span = max - min;
  for (double value : scalars) {
    if (std::isnan(value)) {
      colors.emplace_back(0.5, 0.5, 0.5);
      continue;
    }
    // +-inf clamp to the ends like any value outside the range.
    const double t = span > 0.0 ? std::clamp((value - min) / span, 0.0, 1.0) : (value > max ? 1.0 : 0.0);
    colors.emplace_back(std::clamp(2.0 * t - 1.0, 0.0, 1.0), 1.0 - std::abs(2.0 * t - 1.0),
                        std::clamp(1.0 - 2.0 * t, 0.0, 1.0));
  }
  return colors;
}

}  // namespace Velkaron::Math
