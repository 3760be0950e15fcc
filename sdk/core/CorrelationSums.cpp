/*
 * Computes r from the sums alone; the factor n left in covariance and variances cancels.
 */
#include "sdk/core/CorrelationSums.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron {

double CorrelationSums::correlation() const {
  if (!(n > 0.0))
    return std::numeric_limits<double>::quiet_NaN();
  const double covariance = ab - a * b / n;
  const double varianceA = aa - a * a / n;
  const double varianceB = bb - b * b / n;
  // For sums of squares below 1 the limit is absolute: values 0 and 1e-7 give 5e-15, hence NaN.
  if (varianceA <= 1e-12 * std::max(1.0, aa) || varianceB <= 1e-12 * std::max(1.0, bb))
    return std::numeric_limits<double>::quiet_NaN();
  return std::clamp(covariance / std::sqrt(varianceA * varianceB), -1.0, 1.0);
}

}  // namespace Velkaron
