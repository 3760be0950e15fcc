#pragma once

#include "sdk/reg/RegExport.h"

#include <vector>

namespace Velkaron {

class PenaltyConsumer;

/// A penalty that a registration combines with its similarity: a list of errors (landmark
/// distances, angles, ...) each judged against a range, folded into one factor.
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
  /// `value` (a similarity or cost) combined with the penalty of `errors`; an empty list lets
  /// the function evaluate its errors itself.
  virtual double penalize(double value, const std::vector<double>& errors) = 0;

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
