#include "sdk/reg/ErrorFunction.h"

#include "sdk/reg/PenaltyConsumer.h"

#include <algorithm>
#include <cmath>

namespace Velkaron {

ErrorFunction::~ErrorFunction() {
  // Consumers drop the penalty one by one; each removal edits m_consumers, so work on a copy.
  const std::vector<PenaltyConsumer*> consumers = m_consumers;
  for (PenaltyConsumer* consumer : consumers) consumer->forgetPenalty();
}

double ErrorFunction::errorsToMultPenalty(const std::vector<double>& errors, const std::vector<double>& ranges) {
  if (ranges.empty()) return 1.0;
  double factor = 1.0;
  for (size_t i = 0; i < errors.size(); ++i) {
    const double range = ranges[std::min(i, ranges.size() - 1)];
    if (!(range > 0.0)) continue;
    if (!std::isfinite(errors[i])) return 0.0;
    const double error = std::abs(errors[i]);
    if (error > range) factor *= range / error;
  }
  return factor;
}

double ErrorFunction::applyFactor(double score, double factor, ScoreDirection direction) {
  if (std::isnan(score))
    return score;
  if (!(factor > 0.0))
    return WorstScore::in(direction);
  if (factor >= 1.0)
    return score;
  // Scaling towards zero is worse for a positive similarity and a negative cost.
  const bool shrinkIsWorse = (direction == ScoreDirection::Maximised) == (score >= 0.0);
  return shrinkIsWorse ? score * factor : score / factor;
}

bool ErrorFunction::isPenaltyOf(const PenaltyConsumer* consumer) const {
  return std::find(m_consumers.begin(), m_consumers.end(), consumer) != m_consumers.end();
}

}  // namespace Velkaron
