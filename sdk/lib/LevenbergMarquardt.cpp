/*
 * Minimises the norm of a residual vector by damped least-squares steps. init() fixes the problem
 * size and must succeed before run(), which then alternates between solving for a step and testing
 * it. Accepted steps lower the damping and refresh the Jacobian; rejected ones raise the damping
 * and try again from the same point.
 */
#include "sdk/lib/LevenbergMarquardt.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"

#include <Eigen/Cholesky>

#include <cmath>
#include <memory>

namespace Velkaron {

namespace {
constexpr const char* kLevenbergMarquardtCategory = "Base.LevenbergMarquardt";
}  // namespace

bool LevenbergMarquardt::init(int parameterCount, int residualCount) {
  // Reset first, so a failed init() does not leave an earlier size in force.
  m_parameters = 0;
  m_residuals = 0;
  if (parameterCount < 1) {
    Log::log(4, kLevenbergMarquardtCategory, "Invalid number of Parameters");
    return false;
  }
  if (residualCount < 1) {
    Log::log(4, kLevenbergMarquardtCategory, "Invalid number of measurements");
    return false;
  }
  m_parameters = parameterCount;
  m_residuals = residualCount;
  return true;
}

int LevenbergMarquardt::run(Eigen::VectorXd& x, const Points& points, const ResidualFunction& residual,
                            const JacobianFunction& jacobian, int maxIterations, double changeTolerance,
                            double residualTolerance, Progress* progress, double initialDamping) {
  m_iterations = 0;
  if (!isInitialized())
    return NotANumber;
  std::unique_ptr<ProgressTask> task;
  if (progress)
    task = progress->addTask(maxIterations, "Optimizing (LM)");

  Eigen::VectorXd eps(m_residuals), trialEps(m_residuals);
  Eigen::MatrixXd jac(m_residuals, m_parameters);
  residual(x, points, eps);
  jacobian(x, points, jac);
  double norm = eps.norm();
  double lambda = initialDamping;
  // Starts above the tolerance so that the first iteration is not skipped.
  double change = changeTolerance + 1.0;
  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(m_parameters, m_parameters);

  while (change > changeTolerance && norm > residualTolerance && m_iterations < maxIterations) {
    if (task && task->wasCanceled()) {
      m_residualNorm = norm;
      return Canceled;
    }
    ++m_iterations;
    const Eigen::MatrixXd normal = jac.transpose() * jac + lambda * identity;
    // The step is subtracted below, so `jac` must be the derivative of the residual itself, not of
    // its negative.
    const Eigen::VectorXd delta = normal.ldlt().solve(jac.transpose() * eps);
    const Eigen::VectorXd trial = x - delta;
    residual(trial, points, trialEps);
    const double trialNorm = trialEps.norm();
    // Beyond a damping of 1e10 even a worse step is taken, which ends a long run of rejections.
    if (trialNorm < norm || lambda > 1e10) {
      lambda *= 0.1;
      // Uses the damping already lowered: from 0.1 it drops to 0.01, so a norm going from 5 to 3
      // gives 1.01 * 2 = 2.02.
      change = (lambda + 1.0) * std::abs(norm - trialNorm);
      x = trial;
      eps = trialEps;
      norm = trialNorm;
      jacobian(x, points, jac);
    } else {
      // `change` and `jac` stay as they are; the rejected trial still uses up an iteration.
      lambda *= 10.0;
    }
    if (task)
      task->setProgress(m_iterations);
  }
  m_residualNorm = norm;
  if (change <= changeTolerance)
    return Converged;
  if (norm <= residualTolerance)
    return ResidualReached;
  if (m_iterations >= maxIterations)
    return IterationsUsedUp;
  // Reached when a NaN made the loop condition false, since it fails the comparisons above too.
  return NotANumber;
}

}  // namespace Velkaron
