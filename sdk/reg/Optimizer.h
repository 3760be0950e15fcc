#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/RegExport.h"
#include "sdk/reg/WorstScore.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace Velkaron {

class CostFunction;
class Progress;
class ProgressTask;

/// Minimises or maximises a CostFunction over a parameter vector of fixed dimension.
///
/// Parameters can be held (selection false): the run varies only the free ones and keeps the
/// held ones at their start values. Bounds, a tolerance on the parameters, an initial step
/// and an evaluation limit steer the run; a progress shows the evaluations and can cancel the
/// run, as can abort() from another thread. Every run ends by evaluating the best vector it
/// found, so whatever the cost function changes on evaluation (a sweep's poses, a volume's
/// matrix) is left at the optimum.
///
/// A penalty (an ErrorFunction, not owned; PenaltyConsumer keeps the link safe) weighs every
/// value the cost function gives in the optimiser's direction (ErrorFunction::penalizedScore),
/// so a worse penalty always makes a worse value; a factor of 0 or less makes it the worst
/// value there is (worstValue()). The best evaluation is the best by WorstScore's rule: a
/// value that is not a finite number ranks as the worst value, never above a ruled-out one.
///
/// Settings are kept in the block "Optimizer": "minimize", "tolerance", "step", "maxEval",
/// "selection" (1 free, 0 held), "lowerBounds", "upperBounds" and "names".
class VELKARON_REG_EXPORT Optimizer : public Configurable, public PenaltyConsumer {
public:
  Optimizer(int dimension, CostFunction* cost, std::vector<std::string> names = {});
  ~Optimizer() override;

  int dimension() const { return m_dimension; }
  CostFunction* costFunction() const { return m_cost; }
  void setCostFunction(CostFunction* cost) { m_cost = cost; }

  /// Runs from `x` (resized to the dimension, zeros added) and leaves the best vector in it;
  /// returns the best value. Throws std::logic_error without a cost function and
  /// std::invalid_argument for settings the method cannot use (see the subclass).
  double optimize(std::vector<double>& x);
  /// Runs from startVector().
  double run();

  const std::vector<double>& startVector() const { return m_start; }
  void setStartVector(const std::vector<double>& x);
  bool minimize() const { return m_minimize; }
  void setMinimize(bool minimize) { m_minimize = minimize; }
  const std::vector<bool>& selection() const { return m_selection; }
  /// Which parameters the run varies; a list of another length is ignored (all stay as they were).
  void setSelection(const std::vector<bool>& free);
  int numberOfFreeParameters() const;
  /// Bounds per parameter; infinite by default.
  void setBounds(const std::vector<double>& lower, const std::vector<double>& upper);
  /// The same bounds [-limit, limit] for every parameter.
  void setBounds(double limit);
  const std::vector<double>& lowerBounds() const { return m_lower; }
  const std::vector<double>& upperBounds() const { return m_upper; }
  /// The run stops when a step changes every parameter by less than this.
  double tolerance() const { return m_tolerance; }
  void setTolerance(double tolerance) { m_tolerance = tolerance; }
  /// The size of the first steps of local methods.
  double stepSize() const { return m_step; }
  void setStepSize(double step) { m_step = step; }
  /// Evaluation limit of a run; 0 or less: none.
  int maxEval() const { return m_maxEval; }
  void setMaxEval(int maxEval) { m_maxEval = maxEval; }
  const std::vector<std::string>& names() const { return m_names; }
  /// Names per parameter; a list of another length is refused (std::invalid_argument).
  void setNames(const std::vector<std::string>& names);
  /// Shows the evaluations of each run as a task with this description, followed while it
  /// runs by the evaluations so far, the best value and the time taken
  /// ("Optimizing...: 42 evaluations, best 0.3127, 3.4 s"); the task's cancel stops the run.
  void setProgress(Progress* progress, std::string description = "Optimizing...");

  /// The value the penalty makes of a cost function's value (the value itself without one).
  double penalizedValue(double value) const;
  /// The worst value in the optimiser's direction (WorstScore): what a penalised-out
  /// evaluation scores.
  double worstValue() const { return WorstScore::in(direction()); }

  /// Whether a panel that runs this optimiser is to plot its evaluations as they come (the
  /// evaluation count against the value). Off by default; the optimiser itself draws nothing.
  bool plotting() const { return m_plotting; }
  void setPlotting(bool plotting) { m_plotting = plotting; }

  /// Stops the running optimisation at its next evaluation (from any thread).
  void abort() { m_abort = true; }
  bool wasAborted() const { return m_aborted; }
  /// Evaluations of the current (or last) run so far; counts up while the run goes on, so
  /// that a progress listener can read it.
  int numberOfEvaluations() const { return m_evaluations; }
  /// The time the current (or last) run took, in seconds, as its progress line ends with it.
  double runSeconds() const { return m_runSeconds; }
  double bestValue() const { return m_bestValue; }
  const std::vector<double>& bestVector() const { return m_best; }

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  /// The progress line of a run: "Optimizing...: 42 evaluations, best 0.3127, 3.4 s" (no best
  /// while it is not a number: before the run scored the measure it ends on).
  static std::string progressLine(const std::string& description, int evaluations, double best, double seconds);
  /// "1 evaluation", "42 evaluations": how the progress lines and the reports count.
  static std::string evaluationsText(int evaluations);

protected:
  ScoreDirection direction() const { return m_minimize ? ScoreDirection::Minimised : ScoreDirection::Maximised; }
  /// Runs the method over the free parameters from `free` (in place: the result); calls
  /// evaluateFree for every evaluation.
  virtual void runMethod(std::vector<double>& free) = 0;
  /// The cost of the full vector made of `free` and the held start values; keeps the best.
  /// Returns false (without evaluating) when the run is to stop.
  bool evaluateFree(const double* free, double& value);
  /// The same; with `freeGradient` (not null) the cost function is asked for its gradient,
  /// whose free entries land there (gradient methods).
  bool evaluateFree(const double* free, double& value, double* freeGradient);
  std::vector<double> freeLowerBounds() const;
  std::vector<double> freeUpperBounds() const;
  /// The entries of `values` at the free parameters (`full` only gives the length).
  std::vector<double> freeOf(const std::vector<double>& full, const std::vector<double>& values) const;

private:
  /// Sets the task's line to the run's figures, a few times a second at most unless `final`.
  void reportProgress(bool final = false);
  std::vector<double> fullVector(const double* free) const;

  int m_dimension;
  CostFunction* m_cost;
  std::vector<std::string> m_names;
  std::vector<double> m_start;
  std::vector<bool> m_selection;
  std::vector<double> m_lower, m_upper;
  bool m_minimize = true;
  double m_tolerance = 1e-3;
  double m_step = 1.0;
  int m_maxEval = 0;
  bool m_plotting = false;
  Progress* m_progress = nullptr;
  std::string m_progressText = "Optimizing...";
  ProgressTask* m_task = nullptr;
  std::chrono::steady_clock::time_point m_runStart;
  double m_runSeconds = 0.0;
  std::chrono::steady_clock::time_point m_lastReport;
  std::atomic<bool> m_abort{false};
  bool m_aborted = false;
  std::atomic<int> m_evaluations{0};
  double m_bestValue = 0.0;
  std::vector<double> m_best;
};

}  // namespace Velkaron
