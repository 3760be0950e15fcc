/*
 * Compares an estimated motion series with a tracked one and searches the two weights that make a
 * combined series follow the tracked one best. Series of different length are compared over their
 * common beginning, and input that allows no answer yields NaN, an empty series or no value. The
 * weight search ranks the tracked series once, scores every grid point by rank correlation, then
 * rescales the winner to the tracked mean, because rank correlation says nothing about size.
 */
#include "us/motion/MotionCorrelation.h"

#include "sdk/core/CorrelationSums.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Velkaron::US {

namespace {

constexpr double kCorrelationNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kWeightGridSteps = 100;

/// The rank of each of the first n values: its position in the ascending order of value, then
/// index. Empty when a value is not a number (no order exists then).
std::vector<double> spearmanRanks(const std::vector<double>& values, size_t n) {
  // A NaN would break the strict ordering that std::sort requires, so it is ruled out before
  // sorting.
  if (std::any_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), [](double v) { return std::isnan(v); }))
    return {};
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // std::sort is not stable; comparing the index on equal values keeps the ranks reproducible.
  std::sort(order.begin(), order.end(), [&values](size_t i, size_t j) {
    return values[i] < values[j] || (values[i] == values[j] && i < j);
  });
  // Turns the sorted order into ranks: values 30, 10, 20 give the order 1, 2, 0 and the ranks 2,
  // 0, 1.
  std::vector<double> ranks(n);
  for (size_t position = 0; position < n; ++position)
    ranks[order[position]] = static_cast<double>(position);
  return ranks;
}

// The empty list that spearmanRanks returns for NaN input fails the size test here and so becomes
// a NaN result. Ranks 0, 1, 2 against 2, 1, 0 have the sum 8 and give 1 - 48 / 24 = -1.
double spearmanOfRanks(const std::vector<double>& ranksA, const std::vector<double>& ranksB, size_t n) {
  if (n < 2 || ranksA.size() < n || ranksB.size() < n)
    return kCorrelationNaN;
  double sum = 0.0;
  for (size_t k = 0; k < n; ++k)
    sum += (ranksA[k] - ranksB[k]) * (ranksA[k] - ranksB[k]);
  const double count = static_cast<double>(n);
  return 1.0 - 6.0 * sum / (count * count * count - count);
}

double correlationMeanOfFirst(const std::vector<double>& values, size_t n) {
  return n == 0 ? kCorrelationNaN : std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), 0.0) / static_cast<double>(n);
}

/// The slider value of grid step `step` in [lo, hi].
double weightGridValue(int step, std::pair<int, int> range) {
  // Steps run from 0 to 99, so the upper end is not reached: in the range 0 to 200, step 25 gives
  // 50 and step 99 gives 198.
  return static_cast<double>(step) / kWeightGridSteps * (range.second - range.first) + range.first;
}

int weightSliderValue(double value, std::pair<int, int> range) {
  // Limited while still a double: a huge quotient must not overflow the conversion.
  return static_cast<int>(std::trunc(std::clamp(value, static_cast<double>(range.first), static_cast<double>(range.second))));
}

std::vector<double> weightedMotionZ(const std::vector<double>& column0, const std::vector<double>& column3, size_t n,
                                    double factor0, double factor3) {
  std::vector<double> z(n);
  for (size_t k = 0; k < n; ++k)
    z[k] = factor0 * column0[k] + factor3 * column3[k];
  return z;
}

}  // namespace

double MotionCorrelation::correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  CorrelationSums sums;
  for (size_t k = 0; k < n; ++k)
    sums.add(a[k], b[k]);
  return sums.correlation();
}

double MotionCorrelation::spearmanCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  return spearmanOfRanks(spearmanRanks(a, n), spearmanRanks(b, n), n);
}

int MotionCorrelation::component(int position, size_t columnCount) {
  // Without this test the upper limit would be -1, below the lower one, which std::clamp does not
  // allow.
  if (columnCount == 0)
    return -1;
  return std::clamp(position, 0, static_cast<int>(columnCount) - 1);
}

std::vector<double> MotionCorrelation::estimatedSeries(const std::vector<std::vector<double>>& columns, int component,
                                                       int weight1, int weight2) {
  if (component == 2) {
    if (!motionZAvailable(columns.size()))
      return {};
    // Columns that the sum does not use shorten the result too, whereas searchWeights looks only
    // at columns 0 and 3 and the tracked series.
    size_t n = columns[0].size();
    for (const std::vector<double>& column : columns)
      n = std::min(n, column.size());
    return weightedMotionZ(columns[0], columns[3], n, 0.01 * weight1, -0.01 * weight2);
  }
  // Components 0 and 1 move up by one to skip column 0; 3 and 4 already equal their column.
  const int column = component == 0 || component == 1 ? component + 1 : component;
  if (column < 0 || column >= static_cast<int>(columns.size()))
    return {};
  return columns[static_cast<size_t>(column)];
}

std::optional<size_t> MotionCorrelation::markerPosition(int focusFrame, size_t seriesLength) {
  if (seriesLength == 0)
    return std::nullopt;
  // A negative focus is raised to 0 before the unsigned conversion, and the result to 1 before the
  // subtraction, so neither wraps around. For a length of 10, focus 5 gives 4, focus 0 gives 0 and
  // focus 50 gives 9.
  const size_t limited = std::min(static_cast<size_t>(std::max(focusFrame, 0)), seriesLength);
  return std::max<size_t>(limited, 1) - 1;
}

std::optional<double> MotionCorrelation::averageError(const std::vector<double>& estimated,
                                                      const std::vector<double>& tracked) {
  const size_t w = std::min(estimated.size(), tracked.size());
  if (w == 0)
    return std::nullopt;
  double sum = 0.0;
  for (size_t k = 0; k < w; ++k)
    sum += std::abs(estimated[k] - tracked[k]);
  return sum / static_cast<double>(w);
}

std::optional<MotionCorrelation::Weights> MotionCorrelation::searchWeights(
  const std::vector<double>& tracked, const std::vector<std::vector<double>>& columns, std::pair<int, int> range1,
  std::pair<int, int> range2) {
  if (!motionZAvailable(columns.size()))
    return std::nullopt;
  const std::vector<double>& column0 = columns[0];
  const std::vector<double>& column3 = columns[3];
  const size_t n = std::min({column0.size(), column3.size(), tracked.size()});
  if (n == 0)
    return std::nullopt;
  // The tracked ranks are the same for every grid point.
  const std::vector<double> trackedRanks = spearmanRanks(tracked, n);
  std::vector<double> rho(kWeightGridSteps * kWeightGridSteps, kCorrelationNaN);
#pragma omp parallel for schedule(dynamic)
  // Each grid point writes only its own entry of rho, so the threads need no lock and their order
  // does not affect the result.
  for (int i = 0; i < kWeightGridSteps; ++i)
    for (int j = 0; j < kWeightGridSteps; ++j) {
      const std::vector<double> z =
        weightedMotionZ(column0, column3, n, weightGridValue(i, range1) * 0.01, weightGridValue(j, range2) * -0.01);
      rho[static_cast<size_t>(i * kWeightGridSteps + j)] = std::abs(spearmanOfRanks(trackedRanks, spearmanRanks(z, n), n));
    }
  // In grid order, so that the first of equal correlations wins.
  std::optional<int> best;
  for (int index = 0; index < kWeightGridSteps * kWeightGridSteps; ++index)
    if (!std::isnan(rho[static_cast<size_t>(index)]) && (!best || rho[static_cast<size_t>(index)] > rho[static_cast<size_t>(*best)]))
      best = index;
  if (!best)
    return std::nullopt;
  // The index is taken apart as it was built: 2537 means step 25 of the first range and step 37 of
  // the second.
  const double v = weightGridValue(*best / kWeightGridSteps, range1) * 0.01;
  const double w = weightGridValue(*best % kWeightGridSteps, range2) * -0.01;
  const double meanZ = correlationMeanOfFirst(weightedMotionZ(column0, column3, n, v, w), n);
  const double meanTracked = correlationMeanOfFirst(tracked, n);
  // Dividing both weights by this ratio brings the mean of z to the tracked mean: with means 2 and
  // 4 the ratio is 0.5, and a weight of 0.5 becomes 1.0, slider value 100. A zero tracked mean is
  // caught just below, before the ratio is used.
  const double scale = meanZ / meanTracked;
  if (meanZ == 0.0 || meanTracked == 0.0 || !std::isfinite(scale))
    return std::nullopt;
  // Dividing by -0.01 undoes the sign that the second weight carries in the sum. The correlation
  // returned is that of the grid point, before scaling and truncation.
  return Weights{weightSliderValue(v / scale / 0.01, range1), weightSliderValue(w / scale / -0.01, range2),
                 rho[static_cast<size_t>(*best)]};
}

}  // namespace Velkaron::US
