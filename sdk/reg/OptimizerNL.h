#pragma once

#include "sdk/reg/Optimizer.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <functional>
#include <string>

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
///
/// Further settings of a run (docs/sdk.md, "Optimiser settings"):
/// - scale (setScale, default 1): the initial steps are the step size times the scale;
/// - relative tolerance (setRelativeTolerance, default 0): a parameter's tolerance is at least
///   this fraction of its bound range, so that a bounded global search (DIRECT) stops at boxes
///   of that share of the range;
/// - multi-start search (setMode(1, spread, count, aroundBest)): `count` local runs, the first
///   from the start, the others from the start (or, with `aroundBest`, from the best so far)
///   moved by uniform random offsets within +-spread on every free parameter; the best wins.
///   The offsets come from a generator seeded with setSeed. Mode 0 is the single run; a count
///   below 2 or a spread of 0 or less also runs once;
/// - seed (setSeed, default 0): also seeds the random numbers of NLopt's stochastic methods,
///   run k of a multi-start search with seed + k; each run draws from its own sequence
///   (NloptRun), so optimisers running at once, nested or on other threads, give the results
///   they give alone;
/// - non-finite values (setIgnoreNonFinite, default off): hand NLopt the worst value in place
///   of a NaN or an infinity, instead of ending the run;
/// - stall limit (setStallLimit(evaluations, gain), default off): a run ends, as one that met
///   its tolerance, once `evaluations` evaluations in a row have not improved the best value by
///   more than `gain` times its magnitude (a global search that found its optimum spends the
///   rest of its evaluations refining it finer than a local search after it needs);
/// - reporting (setReporting(summary, progress), default (0, 1)): with `summary` 1 the run's
///   evaluations, start and best value go to the log at level 2 (category "OptimizerNL"),
///   with 0 at level 1; `progress` 0 drops the progress display set so far.
/// Every run evaluates the start first: startValue() is the cost there.
///
/// Penalty errors: a cost function that combines a penalty reports the errors of each
/// evaluation (reportErrors); error(i) gives those of the best evaluation.
class VELKARON_REG_EXPORT OptimizerNL : public Optimizer {
public:
  using CostFunction = std::function<double(const Eigen::VectorXd&)>;

  /// NLopt's codes of the two methods the registrations use.
  static constexpr int kDirect = 0;
  static constexpr int kBobyqa = 34;

  OptimizerNL(int dimension, int algorithm, ::Velkaron::CostFunction* cost = nullptr,
              std::vector<std::string> names = {});
  int algorithm() const { return m_algorithm; }

  using Optimizer::minimize;
  Eigen::VectorXd minimize(const CostFunction& cost, const Eigen::VectorXd& start);
  /// Cost at the start of the last minimize(), and at the parameters it returned.
  double startValue() const { return m_startValue; }
  double optimumValue() const { return m_optimumValue; }
  /// Whether the last run ended by a stopping criterion rather than an error or an abort. A
  /// stop at the limit of rounding counts as success when the run improved on its start
  /// value (note() says so), and as failure when it did not.
  bool succeeded() const { return m_succeeded; }
  /// How the last run ended when that is worth knowing beside succeeded(); empty otherwise.
  const std::string& note() const { return m_note; }
  int evaluations() const { return numberOfEvaluations(); }

  void setParamNames(const std::vector<std::string>& names) { setNames(names); }
  void setParameterTolerance(double tolerance) { setTolerance(tolerance); }
  void setInitialStep(double step) { setStepSize(step); }
  void setMaxEvaluations(int count) { setMaxEval(count); }

  double scale() const { return m_scale; }
  void setScale(double scale) { m_scale = scale; }
  double relativeTolerance() const { return m_relativeTolerance; }
  void setRelativeTolerance(double fraction) { m_relativeTolerance = fraction; }
  /// Mode 0 single run, 1 multi-start search (see above); other modes are refused
  /// (std::invalid_argument).
  void setMode(int mode, double spread = 0.0, int count = 1, bool aroundBest = false);
  int mode() const { return m_mode; }
  double searchSpread() const { return m_spread; }
  int searchCount() const { return m_count; }
  void setSeed(unsigned long seed) { m_seed = seed; }
  unsigned long seed() const { return m_seed; }
  void setIgnoreNonFinite(bool ignore) { m_ignoreNonFinite = ignore; }
  bool ignoreNonFinite() const { return m_ignoreNonFinite; }
  void setReporting(int summary, int progress);
  /// 0 evaluations: no stall limit.
  void setStallLimit(int evaluations, double gain);
  int stallEvaluations() const { return m_stallEvaluations; }
  double stallGain() const { return m_stallGain; }
  int reportSummary() const { return m_reportSummary; }
  int reportProgress() const { return m_reportProgress; }

  /// Called by the cost function during an evaluation with the penalty's errors.
  void reportErrors(const std::vector<double>& errors) { m_pendingErrors = errors; }
  /// Error i of the best evaluation; 0 when none was reported.
  double error(int i) const;
  const std::vector<double>& errors() const { return m_errors; }

protected:
  void runMethod(std::vector<double>& free) override;

private:
  /// One local run from `free`; `seed` seeds the random numbers of a method that draws them.
  double runOnce(std::vector<double>& free, const std::vector<double>& lower, const std::vector<double>& upper,
                 unsigned long seed);
  bool evaluateKeepingErrors(const double* x, double& value, double* gradient = nullptr);
  /// Whether the run has gone stallEvaluations() evaluations without a gain (counted from the
  /// evaluation of the last gain; runOnce starts the count anew).
  bool stalled();

  int m_algorithm;
  double m_scale = 1.0;
  double m_relativeTolerance = 0.0;
  int m_mode = 0;
  double m_spread = 0.0;
  int m_count = 1;
  bool m_aroundBest = false;
  unsigned long m_seed = 0;
  bool m_ignoreNonFinite = false;
  int m_reportSummary = 0;
  int m_reportProgress = 1;
  int m_stallEvaluations = 0;
  double m_stallGain = 0.0;
  int m_lastGainEvaluation = 0;  // the evaluation of the last gain, and the value it reached
  double m_lastGainValue = 0.0;
  bool m_stalled = false;
  std::vector<double> m_pendingErrors;
  std::vector<double> m_errors;
  bool m_succeeded = false;
  std::string m_note;
  double m_startValue = 0.0;
  double m_optimumValue = 0.0;
};

}  // namespace Velkaron
