#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

namespace Velkaron::Math {

/// The thin singular value decomposition a = u * diag(singularValues) * v^T of a matrix with k =
/// min(rows, cols): u is rows x k, v is cols x k, the singular values descend. Every least-squares
/// solve and rank test of dynamic size goes through this one compiled decomposition (Eigen's
/// JacobiSVD, after a column-pivoting QR step): instantiated in a unit of its own, such a
/// decomposition costs seconds of compilation each time.
struct VELKARON_CORE_EXPORT SingularValueDecomposition {
  Eigen::MatrixXd u;
  Eigen::VectorXd singularValues;
  Eigen::MatrixXd v;

  /// min(rows, cols) times the machine epsilon: singular values below this fraction of the
  /// largest count as zero unless a threshold is given.
  double defaultThreshold = 0.0;

  /// Number of singular values not below `threshold` times the largest.
  Eigen::Index rank(double threshold) const;
  Eigen::Index rank() const { return rank(defaultThreshold); }
  /// The least-squares solution of least norm of a x = b (one column of x per column of b),
  /// with the singular values below `threshold` times the largest taken as zero.
  Eigen::MatrixXd solve(const Eigen::MatrixXd& b, double threshold) const;
  Eigen::MatrixXd solve(const Eigen::MatrixXd& b) const { return solve(b, defaultThreshold); }
};
/// The thin singular value decomposition of `a`.
VELKARON_CORE_EXPORT SingularValueDecomposition singularValueDecomposition(const Eigen::MatrixXd& a);

}  // namespace Velkaron::Math
