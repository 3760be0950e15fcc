/*
 * Estimates calibration candidates from cone matches by RANSAC over a linear least-squares fit.
 * estimate() hands fit() to the RANSAC engine twice, with a residual limit for samples and without
 * one for refinement, and uses matchResidual() to tell inliers from outliers. An empty result
 * means that no usable hypothesis was found.
 */
#include "us/calibration/ConeCalibrationRansac.h"

#include "sdk/core/Log.h"
#include "sdk/core/RANSAC.h"
#include "sdk/core/SingularValueDecomposition.h"
#include "sdk/core/Timer.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

namespace Velkaron::US::Cones {

namespace {

constexpr const char* category = "UltrasoundConeCalibrationAlgorithm";

using Ransac = RANSAC<Matches, EstimatedCalibration>;

// The rotation nearest to [c0 c1 c0 x c1] (orthonormal polar factor). A reflection, possible
// only when c0 and c1 are parallel, is turned into the nearest proper rotation.
Eigen::Matrix3d nearestRotation(const Eigen::Vector3d& c0, const Eigen::Vector3d& c1) {
  // Unit length keeps the scale of the inputs out of the third column: (2,0,0) and (0,2,0) give
  // (0,0,4), which becomes (0,0,1). Parallel inputs leave it zero, hence the guard against
  // dividing by zero.
  Eigen::Vector3d c2 = c0.cross(c1);
  if (c2.squaredNorm() > 0.0)
    c2 /= c2.norm();
  Eigen::Matrix3d m;
  m << c0, c1, c2;
  // JacobiSVD: what BDCSVD runs below 16 columns anyway, without compiling its divide and conquer.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  // The singular values are sorted in decreasing order, so the last column belongs to the smallest
  // and flipping it changes the fit least.
  if ((u * svd.matrixV().transpose()).determinant() < 0.0)
    u.col(2) = -u.col(2);
  return u * svd.matrixV().transpose();
}

}  // namespace

// Each match adds three equations in nine unknowns: two rotation columns, then the translation.
// Three matches therefore give the minimum of 9 equations, and four give 12.
std::optional<double> ConeCalibrationRansac::fit(const Matches& matches, const std::vector<int>& indices,
                                                 EstimatedCalibration& model) {
  const auto k = static_cast<Eigen::Index>(indices.size());
  if (k < 3) {
    Log::error(category, "Could not compute calibration with less than 3 indices");
    return std::nullopt;
  }
  Eigen::MatrixXd a(3 * k, 9);
  Eigen::VectorXd b(3 * k);
  for (Eigen::Index i = 0; i < k; ++i) {
    a.middleRows<3>(3 * i) = matches.blocks.at(static_cast<size_t>(indices[i]));
    b.segment<3>(3 * i) = matches.rightHandSides.at(static_cast<size_t>(indices[i]));
  }
  const Eigen::VectorXd u = Math::singularValueDecomposition(a).solve(b, 0.0002);
  if (!u.allFinite())
    return std::nullopt;

  const Eigen::Matrix3d r = nearestRotation(u.segment<3>(0), u.segment<3>(3));
  Eigen::VectorXd rotationColumns(6);
  rotationColumns << r.col(0), r.col(1);
  // Projecting onto a rotation moved the first six unknowns, so the translation is solved again
  // with them held fixed.
  const Eigen::Vector3d t =
      Math::singularValueDecomposition(a.rightCols<3>()).solve(b - a.leftCols<6>() * rotationColumns, 0.01);
  if (!t.allFinite())
    return std::nullopt;

  model.matrix.setIdentity();
  model.matrix.topLeftCorner<3, 3>() = r;
  model.matrix.topRightCorner<3, 1>() = t;
  // The same pose as the matrix, without its third rotation column; matchResidual() reads this
  // form, so both must change together.
  model.parameters << r.col(0), r.col(1), t;
  // This norm runs over all 3k rows and so tends to grow with the number of matches, unlike the
  // per-match residual compared with eps.
  return (a * model.parameters - b).norm();
}

double ConeCalibrationRansac::matchResidual(const Matches& matches, int index, const EstimatedCalibration& model) {
  const auto i = static_cast<size_t>(index);
  return (matches.blocks.at(i) * model.parameters - matches.rightHandSides.at(i)).norm();
}

std::vector<EstimatedCalibration> ConeCalibrationRansac::estimate(const Matches& matches) const {
  const Timer timer;
  const double threshold = m_settings.optimizationThreshold;
  // A hypothesis must fit its own sample; a re-fit on many inliers only needs to give a model.
  const auto sampleFit = [threshold](const Matches& m, const std::vector<int>& indices, EstimatedCalibration& model) {
    const std::optional<double> residual = fit(m, indices, model);
    return residual && *residual <= threshold;
  };
  const auto refit = [](const Matches& m, const std::vector<int>& indices, EstimatedCalibration& model) {
    return fit(m, indices, model).has_value();
  };
  const auto score = [](const Matches& m, int index, const EstimatedCalibration& model, double eps) {
    return matchResidual(m, index, model) <= eps ? 1.0 : 0.0;
  };

  Ransac ransac(matches, sampleFit, score);
  ransac.setEvaluationCap(-1);
  ransac.setEps(m_settings.eps);
  ransac.setIterations(m_settings.iterations);
  ransac.setSeed(m_settings.seed);
  ransac.setTargetScore(-1.0);
  ransac.setEarlyTermination(true);
  if (!ransac.compute(4, m_settings.keepBest))
    return {};

  ransac.computeScores(0, 0);
  int inliers = 0;
  for (double s : ransac.results().front().scores)
    inliers += s > 0.5 ? 1 : 0;
  // fit() refuses fewer than three indices, so two inliers could not be refined. Scores of 1, 1,
  // 0, 1 count as three and pass.
  if (inliers <= 2) {
    Log::error(category, "Can't run ransac refinement, not enough inliers");
    return {};
  }
  ransac.computeScores(0, -1);
  // The cutoff of 0.5 lies between the two values `score` can give, as in the count above.
  ransac.refine(0.5, refit);
  Log::logf(Log::Info, category, "Ransac took {}", timer.elapsedText());

  std::vector<EstimatedCalibration> candidates;
  for (const Ransac::Result& result : ransac.results()) {
    candidates.push_back(result.model);
    candidates.back().ransacScore = result.score;
  }
  return candidates;
}

}  // namespace Velkaron::US::Cones
