#pragma once

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace Velkaron {

/// A local optimiser over NLopt, minimising a cost function of `dimension` parameters of which
/// a selection is free (the others stay at their start value). `algorithm` is an NLopt
/// algorithm code (34: BOBYQA, derivative-free with quadratic models).
///
/// The cost function's value at the start and at the optimum are recorded, so callers can
/// report how much the optimisation gained. Not thread-safe; one run at a time.
class OptimizerNL {
public:
  using CostFunction = std::function<double(const Eigen::VectorXd&)>;

  OptimizerNL(int dimension, int algorithm);

  int dimension() const { return m_dimension; }
  int algorithm() const { return m_algorithm; }
  /// Which parameters are optimised; a selection of another size than the dimension is
  /// ignored (all stay free).
  void setSelection(const std::vector<bool>& selection);
  const std::vector<bool>& selection() const { return m_selection; }
  /// The optimisation stops when a step changes every free parameter by less than this
  /// (in the parameters' own units). Default 1e-4.
  void setParameterTolerance(double tolerance) { m_parameterTolerance = tolerance; }
  /// First step size of every free parameter. Default 1.
  void setInitialStep(double step) { m_initialStep = step; }
  /// Upper bound on the cost evaluations of one run. Default 2000.
  void setMaxEvaluations(int count) { m_maxEvaluations = count; }

  /// Minimises `cost` from `start` (of the dimension). Returns the best parameters found; the
  /// start itself when nothing is free or the optimiser failed (see succeeded()).
  Eigen::VectorXd minimize(const CostFunction& cost, const Eigen::VectorXd& start);

  /// Cost at the start of the last run, and at the best parameters it found.
  double startValue() const { return m_startValue; }
  double optimumValue() const { return m_optimumValue; }
  /// Whether the last run ended by a stopping criterion rather than an error.
  bool succeeded() const { return m_succeeded; }
  int evaluations() const { return m_evaluations; }

private:
  std::vector<int> freeIndices() const;

  int m_dimension;
  int m_algorithm;
  std::vector<bool> m_selection;
  double m_parameterTolerance = 1e-4;
  double m_initialStep = 1.0;
  int m_maxEvaluations = 2000;
  double m_startValue = 0.0;
  double m_optimumValue = 0.0;
  bool m_succeeded = false;
  int m_evaluations = 0;
};

}  // namespace Velkaron
