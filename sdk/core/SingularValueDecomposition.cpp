/*
 * Wraps Eigen's Jacobi decomposition and answers rank and least-squares questions from the stored
 * factors, so one decomposition serves many right-hand sides. Solving uses the rank to decide how
 * many singular triplets take part.
 */
#include "sdk/core/SingularValueDecomposition.h"

#include <Eigen/SVD>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace Velkaron::Math {

SingularValueDecomposition singularValueDecomposition(const Eigen::MatrixXd& a) {
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  SingularValueDecomposition result;
  result.u = svd.matrixU();
  result.singularValues = svd.singularValues();
  result.v = svd.matrixV();
  // A 100 x 3 matrix gets 3 * 2.2e-16, about 6.7e-16.
  result.defaultThreshold = static_cast<double>(std::min(a.rows(), a.cols())) * std::numeric_limits<double>::epsilon();
  return result;
}

// As Eigen's JacobiSVD counts the rank and solves, so that results stay as they were.
Eigen::Index SingularValueDecomposition::rank(double threshold) const {
  if (singularValues.size() == 0)
    return 0;
  // The floor gives an all-zero matrix rank 0: with a cutoff of 0, no value would lie below it.
  const double cutoff = std::max(singularValues(0) * threshold, std::numeric_limits<double>::min());
  Eigen::Index count = singularValues.size();
  while (count > 0 && singularValues(count - 1) < cutoff)
    --count;
  return count;
}

Eigen::MatrixXd SingularValueDecomposition::solve(const Eigen::MatrixXd& b, double threshold) const {
  if (b.rows() != u.rows())
    throw std::invalid_argument("SingularValueDecomposition::solve: " + std::to_string(b.rows()) +
                                " right-hand side rows for " + std::to_string(u.rows()) + " equations");
  // Cutting to k columns keeps the inverse below from dividing by zero; rank 0 yields a zero
  // solution.
  const Eigen::Index k = rank(threshold);
  const Eigen::MatrixXd projected = u.leftCols(k).transpose() * b;
  return v.leftCols(k) * (singularValues.head(k).cwiseInverse().asDiagonal() * projected);
}

}  // namespace Velkaron::Math
