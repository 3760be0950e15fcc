#pragma once

#include "sdk/reg/RegExport.h"
#include "sdk/reg/WorstScore.h"

#include <vector>

namespace Velkaron {

class PenaltyConsumer;

/// A penalty that a registration combines with its similarity: a list of errors (landmark
/// distances, angles, ...) each judged against a range, folded into one factor in [0, 1].
///
/// One rule joins a penalty and a score (docs/sdk.md, "Penalties"): the measure says whether
/// its score is maximised or minimised, and the factor always moves the score towards worse
/// in that direction (applyFactor). Consumers go through penalizedScore(); a penalty itself
/// only supplies its factor, through penalize().
///
/// A registration that accepts a penalty is a PenaltyConsumer; it holds the penalty without
/// owning it. Both sides keep track of each other, so whichever is destroyed first, the other
/// never refers to it afterwards: a dying penalty clears the penalty of every consumer still
/// holding it, and a dying consumer is forgotten by its penalty.
class VELKARON_REG_EXPORT ErrorFunction {
public:
  ErrorFunction() = default;
  ErrorFunction(const ErrorFunction&) = delete;
  ErrorFunction& operator=(const ErrorFunction&) = delete;
  virtual ~ErrorFunction();

  /// Fills `errors` with the current errors, one entry per term.
  virtual void evaluateError(std::vector<double>& errors) = 0;
  /// `value` times the penalty factor of `errors` (in [0, 1]); an empty list lets the function
  /// evaluate its errors itself. penalize(1, errors) is the factor. Registrations do not hand
  /// their scores to it but to penalizedScore(), which applies the factor in the score's
  /// direction.
  virtual double penalize(double value, const std::vector<double>& errors) = 0;

  /// The penalty factor, penalize(1, errors).
  double factor(const std::vector<double>& errors = {}) { return penalize(1.0, errors); }
  /// `score` of the given direction with the penalty of `errors` applied (applyFactor).
  double penalizedScore(double score, ScoreDirection direction, const std::vector<double>& errors = {}) {
    return applyFactor(score, factor(errors), direction);
  }

  /// The rule: a factor of 1 or more leaves `score` as it is; a factor f in (0, 1) makes a
  /// maximised score v into v·f when v >= 0 and v / f when v < 0, and a minimised one into
  /// v / f when v >= 0 and v·f when v < 0, so the score gets worse and never better; a factor
  /// of 0 or less (or not a number) rules the pose out: the worst score (WorstScore). A score
  /// that is not a number stays so (and ranks as the worst score).
  static double applyFactor(double score, double factor, ScoreDirection direction);

  /// The multiplicative penalty factor of `errors` against `ranges`, in (0, 1]: the product
  /// over the errors of 1 while |error| <= range and range / |error| beyond it. Error i is
  /// judged against ranges[i], or against the last range when the list is shorter (one range
  /// for all). A term whose range is 0 or less counts for nothing; a non-finite error makes
  /// the factor 0; with no errors or no ranges the factor is 1.
  static double errorsToMultPenalty(const std::vector<double>& errors, const std::vector<double>& ranges);

  /// The consumers whose penalty this is.
  const std::vector<PenaltyConsumer*>& consumers() const { return m_consumers; }
  bool isPenaltyOf(const PenaltyConsumer* consumer) const;

private:
  friend class PenaltyConsumer;
  std::vector<PenaltyConsumer*> m_consumers;
};

}  // namespace Velkaron
