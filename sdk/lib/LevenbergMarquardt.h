#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace Velkaron {

class Progress;

/// Damped Gauss-Newton minimisation of a sum of squared residuals over points.
///
/// Each iteration solves (J^T J + lambda I) delta = J^T eps (LDLT) and tries x - delta. The
/// trial is accepted when its residual norm is below the current one, or when lambda has
/// grown beyond 1e10 (so a stuck solver still moves); on acceptance lambda shrinks tenfold
/// and the change measure becomes (lambda + 1) |norm_old - norm_new|, otherwise lambda grows
/// tenfold and x stays. The Jacobian is recomputed only after an accepted step.
///
/// The loop runs while the change measure exceeds the change tolerance, the residual norm
/// exceeds the residual tolerance and iterations remain. run() returns a code: 0 converged
/// (change within tolerance), 1 residual within tolerance, 2 iterations used up, 3 the
/// progress task was cancelled, -1 a residual norm that is not a number or a solver that
/// was not initialised. A result counts as a success when the code is 0 or 1.
class VELKARON_LIB_EXPORT LevenbergMarquardt {
public:
  using Points = std::vector<Eigen::Vector3d>;
  /// Fills the residual vector (one entry per residual) for the parameters x.
  using ResidualFunction = std::function<void(const Eigen::VectorXd& x, const Points& points, Eigen::VectorXd& eps)>;
  /// Fills the Jacobian (residuals x parameters) for the parameters x.
  using JacobianFunction = std::function<void(const Eigen::VectorXd& x, const Points& points, Eigen::MatrixXd& jac)>;

  enum Code : int { NotANumber = -1, Converged = 0, ResidualReached = 1, IterationsUsedUp = 2, Canceled = 3 };

  /// Sizes the problem. Fewer than one parameter or one residual leaves the solver
  /// uninitialised and logs an error (category "Base.LevenbergMarquardt"); returns whether
  /// it is initialised.
  bool init(int parameterCount, int residualCount);
  bool isInitialized() const { return m_parameters > 0; }

  /// Minimises from x (updated in place). `progress` may be null.
  int run(Eigen::VectorXd& x, const Points& points, const ResidualFunction& residual, const JacobianFunction& jacobian,
          int maxIterations, double changeTolerance, double residualTolerance, Progress* progress = nullptr,
          double initialDamping = 0.01);

  /// Whether a code of run() means a usable result.
  static bool succeeded(int code) { return code >= 0 && code != IterationsUsedUp && code != Canceled; }

  int iterations() const { return m_iterations; }
  double residualNorm() const { return m_residualNorm; }

private:
  int m_parameters = 0;
  int m_residuals = 0;
  int m_iterations = 0;
  double m_residualNorm = 0.0;
};

}  // namespace Velkaron
