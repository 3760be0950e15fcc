#include "sdk/reg/OptimizerNL.h"

#include "sdk/reg/CostFunction.h"

#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

constexpr int kNloptDirect = 0;

struct NloptCallbackContext {
  std::function<bool(const double*, double&, double*)> evaluate;
};

double nloptObjective(unsigned n, const double* x, double* gradient, void* data) {
  if (gradient)
    std::fill(gradient, gradient + n, 0.0);
  double value = 0.0;
  if (!static_cast<NloptCallbackContext*>(data)->evaluate(x, value, gradient))
    throw nlopt::forced_stop();
  return value;
}

/// A plain function of an Eigen vector as a cost function object.
class FunctionCost : public CostFunction {
public:
  explicit FunctionCost(const OptimizerNL::CostFunction& f) : m_f(f) {}
  double evaluate(int n, const double* x, double*) override { return m_f(Eigen::Map<const Eigen::VectorXd>(x, n)); }

private:
  const OptimizerNL::CostFunction& m_f;
};

bool allFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

OptimizerNL::OptimizerNL(int dimension, int algorithm, ::Velkaron::CostFunction* cost, std::vector<std::string> names)
    : Optimizer(dimension, cost, std::move(names)), m_algorithm(algorithm) {
  if (dimension < 1)
    throw std::invalid_argument("OptimizerNL: the dimension must be at least 1");
  if (algorithm < 0 || algorithm >= static_cast<int>(nlopt::NUM_ALGORITHMS))
    throw std::invalid_argument("OptimizerNL: unknown algorithm code " + std::to_string(algorithm));
  setTolerance(1e-4);
  setStepSize(1.0);
  setMaxEval(2000);
}

Eigen::VectorXd OptimizerNL::minimize(const CostFunction& cost, const Eigen::VectorXd& start) {
  if (start.size() != dimension())
    throw std::invalid_argument("OptimizerNL: the start has the wrong number of parameters");
  m_succeeded = false;
  m_startValue = cost(start);
  m_optimumValue = m_startValue;
  if (numberOfFreeParameters() == 0)
    return start;
  FunctionCost adapter(cost);
  ::Velkaron::CostFunction* previous = costFunction();
  setCostFunction(&adapter);
  std::vector<double> x(start.data(), start.data() + start.size());
  try {
    optimize(x);
  } catch (const std::exception&) {
    m_succeeded = false;
  }
  setCostFunction(previous);
  if (!m_succeeded || !(bestValue() <= m_startValue))
    return start;
  m_optimumValue = bestValue();
  return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
}

void OptimizerNL::runMethod(std::vector<double>& free) {
  m_succeeded = false;
  const auto n = static_cast<unsigned>(free.size());
  nlopt::opt opt(static_cast<nlopt::algorithm>(m_algorithm), n);
  const std::vector<double> lower = freeLowerBounds();
  const std::vector<double> upper = freeUpperBounds();
  if (m_algorithm == kNloptDirect && (!allFinite(lower) || !allFinite(upper)))
    throw std::invalid_argument("OptimizerNL: the DIRECT search needs finite bounds on every free parameter");
  opt.set_lower_bounds(lower);
  opt.set_upper_bounds(upper);
  // The start must lie within the bounds, or the library refuses to run.
  for (size_t i = 0; i < free.size(); ++i)
    free[i] = std::clamp(free[i], lower[i], upper[i]);
  std::vector<double> steps(free.size(), stepSize());
  for (size_t i = 0; i < free.size(); ++i)
    if (std::isfinite(lower[i]) && std::isfinite(upper[i]))
      steps[i] = std::min(steps[i], std::max((upper[i] - lower[i]) / 2.0, tolerance()));
  opt.set_initial_step(steps);
  opt.set_xtol_abs(tolerance());
  if (maxEval() > 0)
    opt.set_maxeval(maxEval());
  NloptCallbackContext context{
      [this](const double* x, double& value, double* gradient) { return evaluateFree(x, value, gradient); }};
  if (minimize())
    opt.set_min_objective(nloptObjective, &context);
  else
    opt.set_max_objective(nloptObjective, &context);
  double value = 0.0;
  try {
    m_succeeded = opt.optimize(free, value) > 0;
  } catch (const nlopt::forced_stop&) {
    // Aborted: the best vector so far stands.
  } catch (const nlopt::roundoff_limited&) {
    // Limited by rounding: the best vector so far is as good as it gets.
  }
}

}  // namespace Velkaron
