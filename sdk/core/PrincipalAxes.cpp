#include "sdk/core/PrincipalAxes.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Velkaron::Geometry {

void fitAxesPCA(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centroid,
                std::array<Eigen::Vector3d, 3>& axes, Eigen::Vector3d* values) {
  centroid.setZero();
  axes = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ()};
  if (values)
    values->setZero();
  if (points.empty())
    return;

  for (const Eigen::Vector3d& p : points)
    centroid += p;
  centroid /= static_cast<double>(points.size());
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (const Eigen::Vector3d& p : points) {
    const Eigen::Vector3d d = p - centroid;
    covariance += d * d.transpose();
  }
  covariance /= static_cast<double>(points.size());

  // The solver returns ascending eigenvalues; callers want the largest spread first.
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
  const Eigen::Vector3d ascending = solver.eigenvalues();
  const Eigen::Matrix3d vectors = solver.eigenvectors();
  for (int k = 0; k < 3; ++k)
    axes[static_cast<size_t>(k)] = vectors.col(2 - k).normalized();
  axes[2] = axes[0].cross(axes[1]);
  if (values)
    *values = Eigen::Vector3d(std::max(0.0, ascending(2)), std::max(0.0, ascending(1)), std::max(0.0, ascending(0)));
}

// The eigenvectors of [[a, b], [b, c]] lie at the angle t with tan(2t) = 2b / (a - c); atan2
// picks the one of the larger eigenvalue and stays accurate where b is small. (Eigen's
// iterative solver, compiled for 2 x 2 matrices, cost nine seconds of compilation.)
Eigen::Vector2d principalDirection(const Eigen::Matrix2d& scatter) {
  const double angle = 0.5 * std::atan2(scatter(0, 1) + scatter(1, 0), scatter(0, 0) - scatter(1, 1));
  return {std::cos(angle), std::sin(angle)};
}

}  // namespace Velkaron::Geometry
