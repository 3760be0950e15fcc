/*
 * Feeds Optimizer's free parameters to an NLopt method and turns the ways NLopt can end into a
 * value, a success flag and a note. runMethod scores the start, then calls runOnce once or, in a
 * multi-start search, several times from shifted starts and keeps the best result. runOnce gives
 * NLopt an objective that goes through evaluateKeepingErrors to the base class, which counts the
 * evaluation and records the best. minimize() wraps a plain function as a cost object for one such
 * run. The stall count starts anew with each runOnce, while the evaluation limit is shared.
 */
#include "sdk/reg/OptimizerNL.h"

#include "sdk/core/Log.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/NloptRun.h"

#include <fmt/format.h>

#include <nlopt.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

constexpr int kNloptDirect = 0;

/// A plain function of an Eigen vector as a cost function object.
class FunctionCost : public CostFunction {
public:
  explicit FunctionCost(const OptimizerNL::CostFunction& f) : m_f(f) {}
  // The gradient argument is left alone, so a gradient method sees the zeros that evaluateFree put
  // there.
  double evaluate(int n, const double* x, double*) override { return m_f(Eigen::Map<const Eigen::VectorXd>(x, n)); }

private:
  // Held by reference: the function must outlive the adapter, as it does within minimize().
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
  // This value stands when no parameter is free; otherwise runMethod replaces it with its own,
  // penalised one, so the comparison after the run sets like against like.
  m_startValue = cost(start);
  m_optimumValue = m_startValue;
  if (numberOfFreeParameters() == 0)
    return start;
  FunctionCost adapter(cost);
  ::Velkaron::CostFunction* previous = costFunction();
  // The adapter lives on this stack frame, so the previous cost function must be back in place
  // before returning; catching std::exception keeps a failed run from skipping that.
  setCostFunction(&adapter);
  std::vector<double> x(start.data(), start.data() + start.size());
  try {
    optimize(x);
  } catch (const std::exception&) {
    m_succeeded = false;
  }
  setCostFunction(previous);
  if (!m_succeeded || WorstScore::ranksAbove(m_startValue, bestValue(), direction()))
    return start;
  m_optimumValue = bestValue();
  return Eigen::Map<const Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
}

void OptimizerNL::setMode(int mode, double spread, int count, bool aroundBest) {
  if (mode != 0 && mode != 1)
    throw std::invalid_argument("OptimizerNL: unknown search mode " + std::to_string(mode));
  m_mode = mode;
  m_spread = spread;
  m_count = count;
  m_aroundBest = aroundBest;
}

void OptimizerNL::setReporting(int summary, int progress) {
  m_reportSummary = summary;
  m_reportProgress = progress;
  if (progress == 0)
    setProgress(nullptr);
}

void OptimizerNL::setStallLimit(int evaluations, double gain) {
  m_stallEvaluations = std::max(0, evaluations);
  m_stallGain = std::max(0.0, gain);
}

bool OptimizerNL::stalled() {
  if (m_stallEvaluations <= 0)
    return false;
  const double best = bestValue();
  const double gain = minimize() ? m_lastGainValue - best : best - m_lastGainValue;
  // The best is compared with the value at the last counted gain, not with the previous best, so
  // small gains add up. With gain 0.01 and a last value of 10, minimising, 9.95 falls short of the
  // 0.1 needed, but a later 9.89 passes and restarts the count. An evaluation number of 0 marks
  // the first call since runOnce reset the count.
  if (m_lastGainEvaluation == 0 || gain > m_stallGain * std::abs(m_lastGainValue)) {
    m_lastGainEvaluation = numberOfEvaluations();
    m_lastGainValue = best;
    return false;
  }
  m_stalled = numberOfEvaluations() - m_lastGainEvaluation >= m_stallEvaluations;
  return m_stalled;
}

double OptimizerNL::error(int i) const {
  return i >= 0 && i < static_cast<int>(m_errors.size()) ? m_errors[static_cast<size_t>(i)] : 0.0;
}

bool OptimizerNL::evaluateKeepingErrors(const double* x, double& value, double* gradient) {
  const int before = numberOfEvaluations();
  const double bestBefore = bestValue();
  // The cost function fills m_pendingErrors through reportErrors while it is evaluated; emptying
  // it first keeps an older evaluation's errors from being credited to this one.
  m_pendingErrors.clear();
  if (!evaluateFree(x, value, gradient))
    return false;
  const bool improved = before == 0 || bestValue() != bestBefore || (numberOfEvaluations() == 1);
  if (improved && value == bestValue())
    m_errors = m_pendingErrors;
  return !stalled();
}

void OptimizerNL::runMethod(std::vector<double>& free) {
  m_succeeded = false;
  m_note.clear();
  m_errors.clear();
  const std::vector<double> lower = freeLowerBounds();
  const std::vector<double> upper = freeUpperBounds();
  if (m_algorithm == kNloptDirect && (!allFinite(lower) || !allFinite(upper)))
    throw std::invalid_argument("OptimizerNL: the DIRECT search needs finite bounds on every free parameter");
  // The start must lie within the bounds, or the library refuses to run.
  for (size_t i = 0; i < free.size(); ++i)
    free[i] = std::clamp(free[i], lower[i], upper[i]);
  if (!evaluateKeepingErrors(free.data(), m_startValue))
    return;
  const int runs = (m_mode == 1 && m_count >= 2 && m_spread > 0.0) ? m_count : 1;
  std::mt19937_64 generator(m_seed);
  std::uniform_real_distribution<double> offset(-m_spread, m_spread);
  const std::vector<double> start = free;
  std::vector<double> best = free;
  double bestValueSoFar = m_startValue;
  bool anySucceeded = false;
  // The start and earlier runs use up the same limit: with 2000 evaluations, 1 for the start and
  // 1500 in the first run, the second gets 499.
  for (int run = 0; run < runs && !wasAborted() && (maxEval() <= 0 || numberOfEvaluations() < maxEval()); ++run) {
    std::vector<double> x = m_aroundBest ? best : start;
    if (run > 0)
      for (size_t i = 0; i < x.size(); ++i)
        x[i] = std::clamp(x[i] + offset(generator), lower[i], upper[i]);
    // runOnce rewrites x and m_succeeded, so success is collected over the runs: one that succeeds
    // is enough.
    const double value = runOnce(x, lower, upper, m_seed + static_cast<unsigned long>(run));
    anySucceeded = anySucceeded || m_succeeded;
    if (WorstScore::ranksAbove(value, bestValueSoFar, direction())) {
      bestValueSoFar = value;
      best = x;
    }
  }
  m_succeeded = anySucceeded;
  free = best;
  m_optimumValue = bestValueSoFar;
  Log::log(m_reportSummary != 0 ? 2 : 1, "OptimizerNL",
             fmt::format("Optimization finished after {} evaluations: start value {:g}, best value {:g}{}",
                         numberOfEvaluations(), m_startValue, bestValueSoFar, m_note.empty() ? "" : " (" + m_note + ")"));
}

double OptimizerNL::runOnce(std::vector<double>& x, const std::vector<double>& lower, const std::vector<double>& upper,
                            unsigned long seed) {
  m_succeeded = false;
  m_stalled = false;
  m_lastGainEvaluation = 0;
  nlopt::opt opt(static_cast<nlopt::algorithm>(m_algorithm), static_cast<unsigned>(x.size()));
  opt.set_lower_bounds(lower);
  opt.set_upper_bounds(upper);
  std::vector<double> steps(x.size(), stepSize() * m_scale);
  std::vector<double> tolerances(x.size(), tolerance());
  for (size_t i = 0; i < x.size(); ++i)
    if (std::isfinite(lower[i]) && std::isfinite(upper[i])) {
      // Half the range caps the step: on [0, 1] a step of 1 becomes 0.5. A positive tolerance is
      // the floor, so that equal bounds do not give a step of 0, which NLopt refuses.
      steps[i] = std::min(steps[i], std::max((upper[i] - lower[i]) / 2.0, tolerance()));
      tolerances[i] = std::max(tolerance(), m_relativeTolerance * (upper[i] - lower[i]));
    }
  opt.set_initial_step(steps);
  opt.set_xtol_abs(tolerances);
  // The limit holds for the whole run: the start and earlier runs of a multi-start count.
  if (maxEval() > 0)
    opt.set_maxeval(std::max(1, maxEval() - numberOfEvaluations()));
  const NloptRun::Objective objective = [this, n = x.size()](const double* p, double* gradient) {
    if (gradient)
      std::fill(gradient, gradient + n, 0.0);
    double value = 0.0;
    if (!evaluateKeepingErrors(p, value, gradient))
      throw nlopt::forced_stop();
    // The base class has already recorded the value as it was; the replacement changes only what
    // NLopt sees.
    return m_ignoreNonFinite ? WorstScore::finiteOrWorst(value, direction()) : value;
  };
  // Starting from the worst value, a run that ends by an exception without setting it cannot win
  // in runMethod.
  double value = worstValue();
  try {
    m_succeeded = NloptRun::optimize(opt, minimize(), objective, x, value, seed) > 0;
  } catch (const nlopt::forced_stop&) {
    // Abort and stall both arrive as forced_stop, and m_stalled tells them apart; after an abort
    // m_succeeded stays false.
    if (m_stalled) {
      // Ended by the stall limit: the best so far is the run's result.
      m_succeeded = true;
      value = bestValue();
      x = freeOf(bestVector(), bestVector());
      m_note = fmt::format("stopped after {} evaluations without a gain", m_stallEvaluations);
    }
    // Aborted: the best vector so far stands.
  } catch (const nlopt::roundoff_limited&) {
    // Limited by rounding: the library hands back its best vector and value before it
    // throws. A run that got better than its start reached what the rounding allows, which
    // is a result; one that did not found nothing.
    const bool improved = WorstScore::ranksAbove(value, m_startValue, direction());
    m_succeeded = improved;
    if (improved)
      m_note = "stopped at the limit of rounding after improving the value";
  }
  return value;
}

}  // namespace Velkaron
