#pragma once

#include "sdk/core/CoreExport.h"

namespace Velkaron {

/// Normalised cross-correlation (Pearson's r) of paired values, from their running sums: the
/// one formula the similarity measures, the prediction-map registration and the motion
/// analysis share. Sums can be built pair by pair (add) or handed over whole (box sums of
/// summed-area tables, OpenMP reductions).
///
/// add() sums the pairs relative to the first one, which leaves r as it is and keeps the sums
/// of values far from zero (positions, Hounsfield units) from cancelling.
struct VELKARON_CORE_EXPORT CorrelationSums {
  double n = 0.0;
  double a = 0.0, b = 0.0;
  double aa = 0.0, bb = 0.0, ab = 0.0;
  double originA = 0.0, originB = 0.0;

  void add(double x, double y) {
    if (n == 0.0) {
      originA = x;
      originB = y;
    }
    x -= originA;
    y -= originB;
    n += 1.0;
    a += x;
    b += y;
    aa += x * x;
    bb += y * y;
    ab += x * y;
  }

  /// r in [-1, 1]; NaN when there are no pairs or either side is constant. "Constant" is
  /// judged relative to the sum of squares, since the sums of a constant side leave rounding
  /// residue in its variance.
  double correlation() const;
};

}  // namespace Velkaron
