#pragma once

#include "sdk/reg/RegExport.h"

namespace Velkaron {

/// Whether a score is better high (a similarity) or low (a cost).
enum class ScoreDirection { Maximised, Minimised };

/// The one score of a pose that is worth nothing, and the one rule by which scores rank
/// against it.
///
/// Every place that needs "this pose is worthless" uses it: a pose a penalty rules out
/// (ErrorFunction::applyFactor), a feature-map cost without a weighted voxel on the fixed map
/// (ClFeatureMapsCost), what an optimiser hands its method in place of a value that is not a
/// number (OptimizerNL::setIgnoreNonFinite). It is -magnitude for a maximised score and
/// +magnitude for a minimised one: finite, so that methods that model the cost (BOBYQA) keep
/// working.
///
/// A score that is not a finite number (NaN, or an infinity of either sign) ranks as the worst
/// score: as worthless as a ruled-out pose, never better. Of two equally ranked scores the one
/// seen first stays the best.
class VELKARON_REG_EXPORT WorstScore {
public:
  static constexpr double magnitude = 1e100;

  /// The worst score in `direction`.
  static constexpr double in(ScoreDirection direction) {
    return direction == ScoreDirection::Maximised ? -magnitude : magnitude;
  }
  /// `score` where it is a finite number, else the worst score in `direction`.
  static double finiteOrWorst(double score, ScoreDirection direction);
  /// Whether `score` ranks strictly better than `other` in `direction` (finiteOrWorst of both).
  static bool ranksAbove(double score, double other, ScoreDirection direction);
};

}  // namespace Velkaron
