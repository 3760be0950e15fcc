/*
 * Fits a circle in two stages: a linear least-squares solve gives a start, and optional
 * Gauss-Newton steps then reduce the true point-to-circle distances. The work happens on local
 * values, and centre, radius and residual are written only once the fit has succeeded.
 */
#include "sdk/core/CircleFit.h"

#include "sdk/core/SingularValueDecomposition.h"

#include <cmath>

namespace Velkaron::Geometry {

namespace CircleFitDetail {

double rootMeanSquareDistance(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector2d& centre,
                              double radius) {
  double sum = 0.0;
  for (const Eigen::Vector2d& p : points) {
    const double d = (p - centre).norm() - radius;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(points.size()));
}

// One Gauss-Newton step on the geometric distances; false when the step cannot be taken.
bool geometricStep(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius) {
  Eigen::MatrixXd jacobian(points.size(), 3);
  Eigen::VectorXd distances(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector2d d = points[i] - centre;
    const double length = d.norm();
    // A point on the centre gives no direction to differentiate along; the negated test also
    // refuses NaN.
    if (!(length > 0.0))
      return false;
    // Derivatives of |p - centre| - radius by centre x, centre y and radius.
    jacobian.row(static_cast<Eigen::Index>(i)) << -d.x() / length, -d.y() / length, -1.0;
    distances(static_cast<Eigen::Index>(i)) = length - radius;
  }
  const Eigen::Vector3d step = Math::singularValueDecomposition(jacobian).solve(-distances);
  if (!step.allFinite())
    return false;
  centre += step.head<2>();
  radius += step.z();
  return true;
}

}  // namespace CircleFitDetail

void fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius, bool& ok,
               double& residual, bool refine) {
  ok = false;
  if (points.size() < 3)
    return;
  // Centred coordinates keep the algebraic system well conditioned far from the origin.
  Eigen::Vector2d mean = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& p : points)
    mean += p;
  mean /= static_cast<double>(points.size());
  Eigen::MatrixXd a(points.size(), 3);
  Eigen::VectorXd b(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector2d p = points[i] - mean;
    a.row(static_cast<Eigen::Index>(i)) << p.x(), p.y(), 1.0;
    b(static_cast<Eigen::Index>(i)) = -p.squaredNorm();
  }
  const Math::SingularValueDecomposition svd = Math::singularValueDecomposition(a);
  if (svd.rank() < 3)
    return;
  const Eigen::Vector3d def = svd.solve(b);
  Eigen::Vector2d fittedCentre(-def.x() / 2.0, -def.y() / 2.0);
  // Completing the square gives the centre (-D/2, -E/2) and radius² = |centre|² - F. The points
  // (1,0), (-1,0), (0,1) and (0,-1) give D = E = 0 and F = -1, hence radius 1.
  const double squaredRadius = fittedCentre.squaredNorm() - def.z();
  if (!(squaredRadius > 0.0) || !std::isfinite(squaredRadius))
    return;
  double fittedRadius = std::sqrt(squaredRadius);
  // Moved back only now, because the radius formula above needs the centre in centred coordinates.
  fittedCentre += mean;
  if (refine) {
    for (int i = 0; i < 20; ++i) {
      Eigen::Vector2d nextCentre = fittedCentre;
      double nextRadius = fittedRadius;
      // A refused step ends the refinement but not the fit: the last estimate stands.
      if (!CircleFitDetail::geometricStep(points, nextCentre, nextRadius))
        break;
      const double change = (nextCentre - fittedCentre).norm() + std::abs(nextRadius - fittedRadius);
      fittedCentre = nextCentre;
      fittedRadius = nextRadius;
      // The tolerance grows with the radius, and the added 1 keeps it from vanishing for tiny
      // circles.
      if (change < 1e-10 * (1.0 + fittedRadius))
        break;
    }
  }
  centre = fittedCentre;
  // An unconstrained step can carry the radius below zero, so its sign is dropped before the
  // residual is measured.
  radius = std::abs(fittedRadius);
  residual = CircleFitDetail::rootMeanSquareDistance(points, centre, radius);
  ok = true;
}

}  // namespace Velkaron::Geometry
