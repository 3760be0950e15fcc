#include "us/motion/MotionCorrelation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

using Velkaron::US::MotionCorrelation;

namespace {

struct CorrelationCase {
  const char* name;
  std::vector<double> a, b;
  double pearson, spearman;  // NaN: not a number expected
};

std::vector<double> randomMotionSeries(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> value(0.5, 10.0);
  std::vector<double> series(n);
  for (double& v : series)
    v = value(generator);
  return series;
}

double seriesMean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

void expectSameOrBothNaN(double actual, double expected) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(actual)) << actual;
  else
    EXPECT_NEAR(actual, expected, 1e-12);
}

}  // namespace

// Perfect agreement and reversal; ties ranked by index, not averaged ((1, 1, 2) ranks as
// (0, 1, 2), so against (5, 6, 7) Spearman is 1 while Pearson is below); only the common
// prefix counts; too short, flat or NaN series give no number.
TEST(MotionCorrelationTest, PearsonAndSpearman) {
  const double nan = NAN;
  const std::vector<CorrelationCase> cases{
    {"rising together", {1, 2, 3}, {10, 20, 30}, 1.0, 1.0},
    {"reversed", {1, 2, 3}, {3, 2, 1}, -1.0, -1.0},
    {"proportional", {1, 2, 3}, {2, 4, 6}, 1.0, 1.0},
    {"tie by index", {1, 1, 2}, {5, 6, 7}, std::sqrt(3.0) / 2.0, 1.0},
    // 1 - 6 * (1 + 1) / (27 - 3) = 0.5; Pearson: cov 1/3 over sqrt(2/3 * 2/3) = 0.5
    {"one swap", {1, 2, 3}, {2, 1, 3}, 0.5, 0.5},
    {"common prefix", {1, 2, 3, 100}, {2, 4, 6}, 1.0, 1.0},
    {"single entry", {1}, {2}, nan, nan},
    {"empty", {}, {1, 2}, nan, nan},
    {"flat", {4, 4, 4}, {1, 2, 3}, nan, 1.0},
    {"not a number", {1, nan, 3}, {1, 2, 3}, nan, nan},
  };
  for (const CorrelationCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameOrBothNaN(MotionCorrelation::correlation(c.a, c.b), c.pearson);
    expectSameOrBothNaN(MotionCorrelation::spearmanCorrelation(c.a, c.b), c.spearman);
  }
}

// Columns in table order: 0 difference, 1 x, 2 y, 3 size, 4 content. Sliders 10 and 0 give
// 0.1 times column 0 for "Motion Z", over the shortest column; under four columns "Motion Z"
// is off, and a component whose column is missing gives nothing.
TEST(MotionCorrelationTest, EstimatedSeriesFollowTheColumnOrder) {
  const std::vector<std::vector<double>> columns{{10, 20, 30}, {1, 2, 3}, {4, 5, 6}, {7, 8}, {9, 9, 9}};
  EXPECT_EQ(MotionCorrelation::estimatedSeries(columns, 0, 10, 0), columns[1]);
  EXPECT_EQ(MotionCorrelation::estimatedSeries(columns, 1, 10, 0), columns[2]);
  EXPECT_EQ(MotionCorrelation::estimatedSeries(columns, 3, 10, 0), columns[3]);
  EXPECT_EQ(MotionCorrelation::estimatedSeries(columns, 4, 10, 0), columns[4]);
  const std::vector<double> z = MotionCorrelation::estimatedSeries(columns, 2, 10, 0);
  ASSERT_EQ(z.size(), 2u);
  EXPECT_DOUBLE_EQ(z[0], 1.0);
  EXPECT_DOUBLE_EQ(z[1], 2.0);
  const std::vector<double> weighted = MotionCorrelation::estimatedSeries(columns, 2, 100, 50);
  EXPECT_DOUBLE_EQ(weighted[1], 20.0 - 0.5 * 8.0);

  EXPECT_EQ(MotionCorrelation::component(7, columns.size()), 4);
  EXPECT_EQ(MotionCorrelation::component(-1, columns.size()), 0);
  EXPECT_EQ(MotionCorrelation::component(2, 0), -1);
  const std::vector<std::vector<double>> three(columns.begin(), columns.begin() + 3);
  EXPECT_FALSE(MotionCorrelation::motionZAvailable(three.size()));
  EXPECT_TRUE(MotionCorrelation::estimatedSeries(three, 2, 10, 0).empty());
  EXPECT_TRUE(MotionCorrelation::estimatedSeries(three, 3, 10, 0).empty());
  const std::vector<std::vector<double>> two(columns.begin(), columns.begin() + 2);
  EXPECT_TRUE(MotionCorrelation::estimatedSeries(two, MotionCorrelation::component(1, two.size()), 10, 0).empty());
}

// Focus 0 and 1 put the markers at 0, a focus past the series at its last entry; an empty
// series has no marker. The error is the mean absolute difference over the common length.
TEST(MotionCorrelationTest, MarkersAndAverageError) {
  struct MarkerCase {
    int focus;
    size_t length;
    std::optional<size_t> expected;
  };
  for (const MarkerCase& c : std::vector<MarkerCase>{{0, 5, 0}, {1, 5, 0}, {3, 5, 2}, {9, 5, 4}, {-2, 5, 0}, {3, 0, {}}})
    EXPECT_EQ(MotionCorrelation::markerPosition(c.focus, c.length), c.expected) << c.focus << " of " << c.length;
  EXPECT_DOUBLE_EQ(*MotionCorrelation::averageError({1, 2, 3}, {2, 2, 1, 100}), 1.0);
  EXPECT_FALSE(MotionCorrelation::averageError({1, 2}, {}));
}

// The search finds weights whose "Motion Z" ranks the frames as the tracking does, scaled to
// the tracking's mean (within the sliders' integer truncation); the second weight enters with
// a minus sign. Weights beyond the sliders are limited to them.
TEST(MotionCorrelationTest, WeightSearchMatchesTheTrackedSeries) {
  const std::vector<double> difference = randomMotionSeries(60, 1), size = randomMotionSeries(60, 2);
  const std::vector<std::vector<double>> columns{difference, {}, {}, size};
  struct SearchCase {
    const char* name;
    std::vector<double> tracked;
  };
  std::vector<double> twiceDifference, minusTwiceSize, mixed;
  for (size_t k = 0; k < difference.size(); ++k) {
    twiceDifference.push_back(2.0 * difference[k]);
    minusTwiceSize.push_back(-2.0 * size[k]);
    mixed.push_back(1.2 * difference[k] - 0.6 * size[k] + 2.0);
  }
  for (const SearchCase& c : std::vector<SearchCase>{{"difference", twiceDifference}, {"size", minusTwiceSize}, {"mixed", mixed}}) {
    SCOPED_TRACE(c.name);
    const auto weights = MotionCorrelation::searchWeights(c.tracked, columns, {-300, 300}, {-300, 300});
    ASSERT_TRUE(weights);
    const std::vector<double> z = MotionCorrelation::estimatedSeries(
      std::vector<std::vector<double>>{difference, difference, difference, size, difference}, 2, weights->weight1, weights->weight2);
    const double reached = std::abs(MotionCorrelation::spearmanCorrelation(c.tracked, z));
    EXPECT_NEAR(reached, weights->spearman, 0.02);
    EXPECT_GT(weights->spearman, 0.95);
    EXPECT_NEAR(seriesMean(z), seriesMean(c.tracked), 0.02 * std::abs(seriesMean(c.tracked)));
  }
  std::vector<double> huge;
  for (double d : difference)
    huge.push_back(1000.0 * d);
  const auto limited = MotionCorrelation::searchWeights(huge, columns, {-300, 300}, {-300, 300});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->weight1, 300);
}

// Nothing to scale by: no common samples, a tracked mean of zero, fewer than four columns or
// nothing but NaN leave the sliders where they are.
TEST(MotionCorrelationTest, WeightSearchWithoutAnAnswerLeavesTheSliders) {
  const std::vector<double> series = randomMotionSeries(20, 3);
  const std::vector<std::vector<double>> columns{series, series, series, randomMotionSeries(20, 4)};
  const std::vector<double> zeroMean{3, -1, 2, -4, 5, -5};  // exactly zero on the six common samples
  EXPECT_FALSE(MotionCorrelation::searchWeights({}, columns, {-300, 300}, {-300, 300}));
  EXPECT_FALSE(MotionCorrelation::searchWeights(series, {{}, {}, {}, {}}, {-300, 300}, {-300, 300}));
  EXPECT_FALSE(MotionCorrelation::searchWeights(zeroMean, columns, {-300, 300}, {-300, 300}));
  EXPECT_FALSE(MotionCorrelation::searchWeights(series, {series, series, series}, {-300, 300}, {-300, 300}));
  EXPECT_FALSE(MotionCorrelation::searchWeights(std::vector<double>(20, NAN), columns, {-300, 300}, {-300, 300}));
}
