#pragma once

#include "us/UsExport.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace Velkaron::US {

/// The arithmetic of comparing a sweep's motion estimated from its images (the columns of
/// AnalyzeMotion's table, in their order: 0 image difference, 1 motion x, 2 motion y, 3 motion
/// size, 4 content) with the motion its tracking reports (AnalyzeMotion::matrixMotion), for the
/// motion estimation of the sweep motion panel.
///
/// Components, by the panel's list position: 0 "Motion X" (column 1), 1 "Motion Y" (column 2),
/// 2 "Motion Z" (columns 0 and 3 weighted), 3 "Motion Size" (column 3), 4 "Content" (column 4).
/// Everything that would read a column or an entry the data lacks gives nothing instead.
class VELKARON_US_EXPORT MotionCorrelation {
public:
  /// Pearson correlation over the first min(|a|, |b|) entries, with population moments. Not a
  /// number for fewer than two entries or a series without spread.
  static double correlation(const std::vector<double>& a, const std::vector<double>& b);
  /// Spearman rank correlation over the first n = min(|a|, |b|) entries: ranks are positions
  /// in the ascending order of value, then index (ties are not averaged), and the result is
  /// 1 - 6 * sum (rank_a - rank_b)^2 / (n^3 - n). Not a number for fewer than two entries or
  /// when an entry is not a number.
  static double spearmanCorrelation(const std::vector<double>& a, const std::vector<double>& b);

  /// The component chosen at list position `position`, limited to the columns there are
  /// (-1 without columns).
  static int component(int position, size_t columnCount);
  /// Whether "Motion Z" and the weight search can work: they need columns 0 and 3.
  static bool motionZAvailable(size_t columnCount) { return columnCount >= 4; }
  /// The estimated series of `component`: "Motion Z" is, over the shortest column,
  /// 0.01 * weight1 * column 0 - 0.01 * weight2 * column 3; the others are their column.
  /// Empty when the component's columns are missing.
  static std::vector<double> estimatedSeries(const std::vector<std::vector<double>>& columns, int component,
                                             int weight1, int weight2);
  /// Where the markers of the plot sit: the focus frame limited to the series' length, then
  /// one less (frame f compares frames f - 1 and f), never below 0. None for an empty series;
  /// a second series gets its marker there only when it is that long.
  static std::optional<size_t> markerPosition(int focusFrame, size_t seriesLength);
  /// The mean absolute difference of the two series over their common length; none when they
  /// have no entries in common.
  static std::optional<double> averageError(const std::vector<double>& estimated, const std::vector<double>& tracked);

  /// The best "Motion Z" weights found by the search, as slider values, and the absolute
  /// Spearman correlation they reach.
  struct Weights {
    int weight1 = 0;
    int weight2 = 0;
    double spearman = 0.0;
  };
  /// Searches the "Motion Z" weights on a 100 x 100 grid over the two slider ranges (the value
  /// of step i is lo + i / 100 * (hi - lo)): z = 0.01 * v * column 0 - 0.01 * w * column 3 over
  /// the samples common to the columns and `tracked`; the first grid point of the highest
  /// |spearman(tracked, z)| wins. The winners are then scaled by mean(tracked) / mean(z), so
  /// the weighted estimate takes the tracked series' mean, truncated towards zero and limited
  /// to the ranges. None (the sliders stay) without columns 0 and 3, without common samples,
  /// when no grid point gives a correlation, or when either mean is zero or not finite.
  static std::optional<Weights> searchWeights(const std::vector<double>& tracked,
                                              const std::vector<std::vector<double>>& columns,
                                              std::pair<int, int> range1, std::pair<int, int> range2);
};

}  // namespace Velkaron::US
