/*
 * Replaces NaN and infinite scores by the worst score of their direction before comparing, so that
 * two worthless scores tie and neither ranks above the other.
 */
#include "sdk/reg/WorstScore.h"

#include <cmath>

namespace Velkaron {

double WorstScore::finiteOrWorst(double score, ScoreDirection direction) {
  return std::isfinite(score) ? score : in(direction);
}

bool WorstScore::ranksAbove(double score, double other, ScoreDirection direction) {
  const double a = finiteOrWorst(score, direction), b = finiteOrWorst(other, direction);
  return direction == ScoreDirection::Maximised ? a > b : a < b;
}

}  // namespace Velkaron
