#pragma once

#include "us/calibration/ConeEstimatedCalibration.h"
#include "us/calibration/ConeMatches.h"
#include "us/UsExport.h"

#include <optional>
#include <vector>

namespace Velkaron::US::Cones {

/// Robust estimate of the calibration from tip matches, many of which pair different cones of
/// similar height: RANSAC over samples of four distinct matches, each solved in the
/// least-squares sense and made rigid, keeping the hypotheses that explain the most matches,
/// each re-fitted on the matches it explains.
class VELKARON_US_EXPORT ConeCalibrationRansac {
public:
  struct Settings {
    /// Largest residual (mm) of a match that a calibration explains.
    double eps = 10.0;
    /// Hypotheses drawn.
    int iterations = 50000;
    /// Length of the candidate list.
    int keepBest = 5;
    /// Largest residual (mm, over all rows) of a hypothesis on its own sample.
    double optimizationThreshold = 10.0;
    /// The sampler's seed; a fixed seed repeats a run.
    int seed = 42;
  };

  explicit ConeCalibrationRansac(Settings settings) : m_settings(settings) {}

  /// The candidates, best first, each with its number of inlier matches as RANSAC score;
  /// empty (with an error in the log) when there are fewer than four matches, when no
  /// hypothesis fits its own sample, or when the best explains at most two matches.
  std::vector<EstimatedCalibration> estimate(const Matches& matches) const;

  /// Fits the calibration to the matches `indices`: the least-squares solution of their
  /// equations, its rotation columns made orthonormal and the translation solved again with
  /// that rotation. Gives the residual norm over all their equations, or nothing (and no model)
  /// with fewer than three indices or a solution that is not finite.
  static std::optional<double> fit(const Matches& matches, const std::vector<int>& indices,
                                   EstimatedCalibration& model);

  /// How far the calibration leaves the two tips of match `index` apart in the world (mm).
  static double matchResidual(const Matches& matches, int index, const EstimatedCalibration& model);

private:
  Settings m_settings;
};

}  // namespace Velkaron::US::Cones
