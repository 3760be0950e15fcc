/*
 * Recasts pivot calibration as one linear least-squares problem: each pose adds three equations in
 * six unknowns, and a singular value decomposition both shows whether the poses determine them and
 * solves for them.
 */
#include "sdk/core/PivotCalibration.h"

#include "sdk/core/SingularValueDecomposition.h"

#include <cmath>

namespace Velkaron::Geometry {

namespace {
// Singular values below this fraction of the largest leave a direction undetermined.
constexpr double kPivotRankTolerance = 1e-9;
}  // namespace

std::optional<PivotFit> fitSpherePivotingPoses(const std::vector<Eigen::Matrix4d>& poses) {
  if (poses.size() < 2)
    return std::nullopt;
  const Eigen::Index rows = static_cast<Eigen::Index>(3 * poses.size());
  Eigen::MatrixXd system(rows, 6);
  Eigen::VectorXd rhs(rows);
  for (size_t i = 0; i < poses.size(); ++i) {
    const Eigen::Index row = static_cast<Eigen::Index>(3 * i);
    system.block<3, 3>(row, 0) = poses[i].topLeftCorner<3, 3>();
    // R * tip + t = centre is rearranged to R * tip - centre = -t, so the tip takes columns 0 to 2
    // and the centre columns 3 to 5.
    system.block<3, 3>(row, 3) = -Eigen::Matrix3d::Identity();
    rhs.segment<3>(row) = -poses[i].block<3, 1>(0, 3);
  }
  if (!system.allFinite() || !rhs.allFinite())
    return std::nullopt;
  const Math::SingularValueDecomposition svd = Math::singularValueDecomposition(system);
  const Eigen::VectorXd& singular = svd.singularValues;
  // The negated comparison also rejects a NaN. With a largest value of 10 the smallest must exceed
  // 1e-8.
  if (!(singular(5) > kPivotRankTolerance * singular(0)))
    return std::nullopt;
  const Eigen::VectorXd solution = svd.solve(rhs);
  PivotFit fit;
  fit.radialTranslation = solution.head<3>();
  fit.center = solution.tail<3>();
  double sum = 0.0;
  for (const Eigen::Matrix4d& pose : poses)
    sum += (pose.topLeftCorner<3, 3>() * fit.radialTranslation + pose.block<3, 1>(0, 3) - fit.center).norm();
  fit.mean = sum / static_cast<double>(poses.size());
  if (!fit.center.allFinite() || !fit.radialTranslation.allFinite() || !std::isfinite(fit.mean))
    return std::nullopt;
  return fit;
}

}  // namespace Velkaron::Geometry
