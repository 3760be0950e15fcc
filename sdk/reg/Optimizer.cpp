/*
 * Drives one optimisation from a start vector to the best vector found, leaving the search itself
 * to a subclass's runMethod. optimize() resets the run's figures, cuts the full vector down to its
 * free entries and hands those to runMethod, which asks for values through evaluateFree. There the
 * free entries are merged with the held ones, the cost is evaluated and penalised, and the best
 * full vector is kept in m_best; that record, not what runMethod leaves in its argument, becomes
 * the result. m_start supplies the held values, so it must not change while a run is going on.
 */
#include "sdk/reg/Optimizer.h"

#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Timer.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/ErrorFunction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Velkaron {

namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

}  // namespace

// A negative dimension counts as 0; the vectors filled here get m_dimension entries, the length
// the index loops below rely on.
Optimizer::Optimizer(int dimension, CostFunction* cost, std::vector<std::string> names)
    : m_dimension(std::max(0, dimension)), m_cost(cost) {
  const auto n = static_cast<size_t>(m_dimension);
  m_start.assign(n, 0.0);
  m_selection.assign(n, true);
  m_lower.assign(n, -kUnbounded);
  m_upper.assign(n, kUnbounded);
  if (!names.empty())
    setNames(names);
}

Optimizer::~Optimizer() = default;

void Optimizer::setStartVector(const std::vector<double>& x) {
  m_start = x;
  m_start.resize(static_cast<size_t>(m_dimension), 0.0);
}

void Optimizer::setSelection(const std::vector<bool>& free) {
  if (free.size() == static_cast<size_t>(m_dimension))
    m_selection = free;
}

int Optimizer::numberOfFreeParameters() const {
  return static_cast<int>(std::count(m_selection.begin(), m_selection.end(), true));
}

void Optimizer::setBounds(const std::vector<double>& lower, const std::vector<double>& upper) {
  // Both lengths are checked before either list is stored, so a refused call leaves the old bounds
  // whole.
  if (lower.size() != static_cast<size_t>(m_dimension) || upper.size() != static_cast<size_t>(m_dimension))
    throw std::invalid_argument("Optimizer::setBounds: bounds of another dimension than the parameters");
  m_lower = lower;
  m_upper = upper;
}

// The sign of the limit does not matter: -5 and 5 both give [-5, 5], so lower does not end up
// above upper.
void Optimizer::setBounds(double limit) {
  m_lower.assign(static_cast<size_t>(m_dimension), -std::abs(limit));
  m_upper.assign(static_cast<size_t>(m_dimension), std::abs(limit));
}

void Optimizer::setNames(const std::vector<std::string>& names) {
  if (names.size() != static_cast<size_t>(m_dimension))
    throw std::invalid_argument("Optimizer::setNames: " + std::to_string(names.size()) + " names for " +
                                std::to_string(m_dimension) + " parameters");
  m_names = names;
}

void Optimizer::setProgress(Progress* progress, std::string description) {
  m_progress = progress;
  m_progressText = std::move(description);
}

double Optimizer::run() {
  std::vector<double> x = m_start;
  return optimize(x);
}

double Optimizer::optimize(std::vector<double>& x) {
  if (!m_cost)
    throw std::logic_error("Optimizer: no cost function to optimise");
  x.resize(static_cast<size_t>(m_dimension), 0.0);
  // fullVector reads the held parameters from m_start, so it must hold this run's vector before
  // the first evaluation.
  m_start = x;
  m_best = x;
  m_evaluations = 0;
  m_bestValue = m_minimize ? kUnbounded : -kUnbounded;
  // The flag is cleared here, so only an abort() that comes after this point stops the run.
  m_abort = false;
  m_aborted = false;
  // The evaluation budget bounds the run, but a method that converges stops long before it:
  // the share of the work done is not known, only the evaluations and the best value.
  std::unique_ptr<ProgressTask> task = m_progress ? m_progress->addTask(0, m_progressText) : nullptr;
  // m_task only borrows the task that the local pointer owns, so it is set back to null both after
  // a normal end of runMethod and after an exception, before the task is destroyed.
  m_task = task.get();
  m_runStart = m_lastReport = std::chrono::steady_clock::now();
  std::vector<double> free = freeOf(x, x);
  if (!free.empty()) {
    try {
      runMethod(free);
    } catch (...) {
      m_runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_runStart).count();
      m_task = nullptr;
      throw;
    }
  }
  m_runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_runStart).count();
  reportProgress(true);  // the task ends with the run's figures, not those of its last report
  m_task = nullptr;
  // The last evaluation of a method need not be its best: leave the cost's state at the best.
  x = m_best;
  // This call bypasses evaluateFree, so it is neither counted nor penalised, and its value is the
  // result only when the run made no evaluation, as when every parameter is held.
  const double value = m_cost->evaluate(m_dimension, x.data(), nullptr);
  if (m_evaluations == 0)
    m_bestValue = value;
  return m_bestValue;
}

bool Optimizer::evaluateFree(const double* free, double& value) {
  return evaluateFree(free, value, nullptr);
}

bool Optimizer::evaluateFree(const double* free, double& value, double* freeGradient) {
  // Abort and cancel are noticed here, between evaluations; value stays untouched then, so the
  // caller must check the returned flag before using it.
  if (m_abort || (m_task && m_task->wasCanceled())) {
    m_aborted = true;
    return false;
  }
  const std::vector<double> full = fullVector(free);
  std::vector<double> gradient(freeGradient ? full.size() : 0, 0.0);
  value = penalizedValue(m_cost->evaluate(m_dimension, full.data(), freeGradient ? gradient.data() : nullptr));
  if (freeGradient) {
    size_t k = 0;
    // k counts the free entries only: with selection {1, 0, 1} the gradient {4, 5, 6} is handed
    // back as {4, 6}.
    for (size_t i = 0; i < full.size(); ++i)
      if (m_selection[i])
        freeGradient[k++] = gradient[i];
  }
  ++m_evaluations;
  // The first evaluation is taken whatever it scores, so even a run of nothing but worst values
  // ends with a vector that was evaluated.
  if (WorstScore::ranksAbove(value, m_bestValue, direction()) || m_evaluations == 1) {
    m_bestValue = value;
    m_best = full;
  }
  reportProgress();
  if (m_task)
    m_task->incrementProgress();
  return true;
}

void Optimizer::reportProgress(bool final) {
  if (!m_task)
    return;
  // A few updates a second keep a terminal line moving without redrawing it for every
  // evaluation of a fast cost function.
  const auto now = std::chrono::steady_clock::now();
  if (!final && now - m_lastReport < std::chrono::milliseconds(200) && m_evaluations > 1)
    return;
  m_lastReport = now;
  const double seconds = final ? m_runSeconds : std::chrono::duration<double>(now - m_runStart).count();
  m_task->setDescription(progressLine(m_progressText, m_evaluations.load(), m_bestValue, seconds));
}

std::string Optimizer::progressLine(const std::string& description, int evaluations, double best, double seconds) {
  // Before any evaluation of the measure a run ends on, there is no best to tell.
  const std::string bestText = std::isfinite(best) ? fmt::format(", best {:.5g}", best) : std::string();
  return fmt::format("{}: {}{}, {}", description, evaluationsText(evaluations), bestText, Timer::durationText(seconds));
}

std::string Optimizer::evaluationsText(int evaluations) {
  return fmt::format("{} evaluation{}", evaluations, evaluations == 1 ? "" : "s");
}

double Optimizer::penalizedValue(double value) const {
  ErrorFunction* function = penalty();
  if (!function)
    return value;
  return function->penalizedScore(value, direction());
}

// With start {1, 2, 3}, selection {1, 0, 1} and free {7, 9} this gives {7, 2, 9}; free must hold
// as many values as there are free parameters.
std::vector<double> Optimizer::fullVector(const double* free) const {
  std::vector<double> full = m_start;
  size_t k = 0;
  for (size_t i = 0; i < full.size(); ++i)
    if (m_selection[i])
      full[i] = free[k++];
  return full;
}

std::vector<double> Optimizer::freeOf(const std::vector<double>& full, const std::vector<double>& values) const {
  std::vector<double> free;
  for (size_t i = 0; i < full.size(); ++i)
    if (m_selection[i])
      free.push_back(values[i]);
  return free;
}

std::vector<double> Optimizer::freeLowerBounds() const { return freeOf(m_lower, m_lower); }
std::vector<double> Optimizer::freeUpperBounds() const { return freeOf(m_upper, m_upper); }

void Optimizer::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("minimize", m_minimize);
  p->getParam("tolerance", m_tolerance);
  p->getParam("step", m_step);
  p->getParam("maxEval", m_maxEval);
  std::vector<int> selection;
  if (p->getParam("selection", selection) && selection.size() == static_cast<size_t>(m_dimension))
    for (size_t i = 0; i < selection.size(); ++i)
      m_selection[i] = selection[i] != 0;
  // Both lists are read into copies and taken together or not at all: if one has the wrong length,
  // the other is dropped too and the old bounds stay.
  std::vector<double> lower = m_lower, upper = m_upper;
  p->getParam("lowerBounds", lower);
  p->getParam("upperBounds", upper);
  if (lower.size() == m_lower.size() && upper.size() == m_upper.size()) {
    m_lower = lower;
    m_upper = upper;
  }
  std::vector<std::string> names;
  if (p->getParam("names", names) && names.size() == static_cast<size_t>(m_dimension))
    m_names = names;
}

void Optimizer::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("minimize", m_minimize);
  p->setParam("tolerance", m_tolerance);
  p->setParam("step", m_step);
  p->setParam("maxEval", m_maxEval);
  std::vector<int> selection;
  for (bool free : m_selection)
    selection.push_back(free ? 1 : 0);
  p->setParam("selection", selection);
  p->setParam("lowerBounds", m_lower);
  p->setParam("upperBounds", m_upper);
  if (!m_names.empty())
    p->setParam("names", m_names);
}

}  // namespace Velkaron
