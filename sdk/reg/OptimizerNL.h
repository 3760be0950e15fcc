#pragma once

#include "sdk/reg/Optimizer.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <functional>

namespace Velkaron {

/// An Optimizer over NLopt's methods (Debian libnlopt-cxx-dev). `algorithm` is NLopt's own
/// method code: 0 is the global DIRECT search (needs finite bounds on every free parameter),
/// 34 the local derivative-free BOBYQA; other derivative-free codes work alike, gradient
/// methods get a zero gradient unless the cost function fills it. The constructor refuses a
/// dimension below 1 and an unknown code (std::invalid_argument).
///
/// Besides the Optimizer's run over a CostFunction object, `minimize(cost, start)` minimises
/// a plain function: it returns the best parameters, or the start when nothing is free, NLopt
/// fails or nothing better than the start was found (`succeeded()` false in the failure case).
/// Defaults: tolerance 1e-4, step 1, at most 2000 evaluations.
class VELKARON_REG_EXPORT OptimizerNL : public Optimizer {
public:
  using CostFunction = std::function<double(const Eigen::VectorXd&)>;

  OptimizerNL(int dimension, int algorithm, ::Velkaron::CostFunction* cost = nullptr,
              std::vector<std::string> names = {});
  int algorithm() const { return m_algorithm; }

  using Optimizer::minimize;
  Eigen::VectorXd minimize(const CostFunction& cost, const Eigen::VectorXd& start);
  /// Cost at the start of the last minimize(), and at the parameters it returned.
  double startValue() const { return m_startValue; }
  double optimumValue() const { return m_optimumValue; }
  /// Whether the last run ended by a stopping criterion rather than an error or an abort.
  bool succeeded() const { return m_succeeded; }
  int evaluations() const { return numberOfEvaluations(); }

  void setParameterTolerance(double tolerance) { setTolerance(tolerance); }
  void setInitialStep(double step) { setStepSize(step); }
  void setMaxEvaluations(int count) { setMaxEval(count); }

protected:
  void runMethod(std::vector<double>& free) override;

private:
  int m_algorithm;
  bool m_succeeded = false;
  double m_startValue = 0.0;
  double m_optimumValue = 0.0;
};

}  // namespace Velkaron
