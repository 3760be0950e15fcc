/*
 * Tests the parts of a robust estimator: weighted index sampling, a bounded list of the best
 * entries, and the RANSAC search. The search is run on plain numbers, where pickValue turns a
 * drawn sample into a model and withinEps scores one datum against it, so expected scores can be
 * counted by hand. Threshold, iterations and seed are set before compute, which fills the results;
 * refine then works on those results and needs a compute before it.
 */
#include "sdk/core/BestNSelector.h"
#include "sdk/core/Log.h"
#include "sdk/core/Multinomial.h"
#include "sdk/core/RANSAC.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

using namespace Velkaron;

namespace {

// Both samplers are called in lockstep, since every draw advances the state: one extra call on
// either side would break the comparison.
TEST(MultinomialTest, SeededDrawsRepeatAndDistinctSamplesNeverRepeatAnIndex) {
  Multinomial a(std::vector<double>(5, 1.0)), b(std::vector<double>(5, 1.0));
  a.setSeed(42);
  b.setSeed(42);
  for (int k = 0; k < 2000; ++k) {
    const std::vector<int> sample = a.multisample(4, true);
    ASSERT_EQ(sample, b.multisample(4, true));
    ASSERT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 4u) << "draw " << k;
    for (int index : sample)
      ASSERT_TRUE(index >= 0 && index < 5);
  }
  // Drawing every index leaves no choice but a permutation.
  const std::vector<int> all = a.multisample(5, true);
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), 5u);
}

TEST(MultinomialTest, DrawsFollowTheWeightsAndNeverPickAZeroWeight) {
  Multinomial sampler({0.0, 1.0, 3.0, 0.0});
  sampler.setSeed(7);
  std::vector<int> counts(4, 0);
  for (int k = 0; k < 20000; ++k)
    ++counts[static_cast<size_t>(sampler.sample())];
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[3], 0);
  // Weight 3 of a total of 4 gives 0.75. The standard deviation of the share over 20000 draws is
  // about 0.003, so the tolerance leaves ample room.
  EXPECT_NEAR(counts[2] / 20000.0, 0.75, 0.02);
  // Heavily skewed weights still give distinct samples (drawn without replacement).
  Multinomial skewed({1e9, 1e9, 1.0, 1.0, 0.0});
  // Four indices have weight, so a distinct sample of four must hold them all. Redrawing until a
  // new index turns up would be hopeless here: once 0 and 1 are taken, a draw hits 2 or 3 about
  // once in a billion.
  skewed.setSeed(3);
  for (int k = 0; k < 50; ++k) {
    const std::vector<int> sample = skewed.multisample(4, true);
    EXPECT_EQ(std::set<int>(sample.begin(), sample.end()), (std::set<int>{0, 1, 2, 3}));
  }
}

TEST(MultinomialTest, RejectsWeightsItCannotDrawFrom) {
  EXPECT_THROW(Multinomial({}), std::invalid_argument);
  EXPECT_THROW(Multinomial({1.0, -1.0}), std::invalid_argument);
  EXPECT_THROW(Multinomial({1.0, NAN}), std::invalid_argument);
  EXPECT_THROW(Multinomial({0.0, 0.0}), std::invalid_argument);
  Multinomial sampler({1.0, 0.0, 1.0});
  EXPECT_THROW(sampler.multisample(3, true), std::invalid_argument) << "only two indices can be drawn";
  // With repeats allowed, two drawable indices are enough for a sample of any size.
  EXPECT_EQ(sampler.multisample(3, false).size(), 3u);
  EXPECT_THROW(sampler.multisample(-1, false), std::invalid_argument);
}

struct Scored {
  int id;
  double score;
};

TEST(BestNSelectorTest, KeepsTheHighestScoresAndReplacesOnlyOnAStrictlyHigherOne) {
  BestNSelector<Scored> selector(3, [](const Scored& s) { return s.score; });
  // No bound exists while there is room, because any score would still be accepted.
  EXPECT_FALSE(selector.entryBound());
  for (Scored s : {Scored{0, 5}, Scored{1, 1}, Scored{2, 3}})
    selector.add(s);
  ASSERT_TRUE(selector.full());
  EXPECT_EQ(*selector.entryBound(), 1.0) << "the lowest kept score comes first once full";
  selector.add({3, 1});  // equal to the lowest: not taken
  selector.add({4, 4});  // replaces score 1
  selector.add({5, 0});
  // Scores 5, 1, 3 fill the list; 4 pushes out 1, leaving 5, 4, 3, which are the ids 0, 4, 2.
  const std::vector<Scored> kept = selector.takeSortedDescending();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, 0);
  EXPECT_EQ(kept[1].id, 4);
  EXPECT_EQ(kept[2].id, 2);
  EXPECT_THROW(BestNSelector<Scored>(0, [](const Scored& s) { return s.score; }), std::invalid_argument);
}

// One-dimensional consensus: a hypothesis is the value of one drawn datum, and a datum scores
// 1 when it lies within eps of it.
struct Values {
  std::vector<double> values;
  size_t size() const { return values.size(); }
};
using ValueRansac = RANSAC<Values, double>;

// Uses the first index only, so larger samples also give a model; an empty sample gives none and
// returns false.
bool pickValue(const Values& data, const std::vector<int>& indices, double& model) {
  if (indices.empty())
    return false;
  model = data.values[static_cast<size_t>(indices.front())];
  return true;
}

double withinEps(const Values& data, int index, const double& model, double eps) {
  return std::abs(data.values[static_cast<size_t>(index)] - model) <= eps ? 1.0 : 0.0;
}

// Counts exact matches, which equals the consensus score only where distinct values lie further
// apart than eps, as 0 and 5 do with 0.1.
int inliersOf(const Values& data, double model) {
  return static_cast<int>(std::count(data.values.begin(), data.values.end(), model));
}

TEST(RansacTest, KeptHypothesesCarryTheirFullScoreUnderEarlyTermination) {
  // Six values at 0 scanned before three at 5: a hypothesis at 5 cannot beat one at 0 after a
  // few data, yet while the list has room it must still enter with its true score.
  const Values data{{0, 0, 0, 0, 0, 0, 5, 5, 5}};
  // Three iterations with three places mean no hypothesis has to be dropped. A model at 5 scores
  // nothing on the first six data, and if it were abandoned there it would be listed with 0
  // instead of 3. Several seeds vary which models are drawn and in what order.
  for (int seed = 0; seed < 20; ++seed) {
    ValueRansac ransac(data, pickValue, withinEps);
    ransac.setEps(0.1);
    ransac.setIterations(3);
    ransac.setSeed(seed);
    ASSERT_TRUE(ransac.compute(1, 3));
    for (const ValueRansac::Result& result : ransac.results())
      ASSERT_EQ(result.score, inliersOf(data, result.model)) << "seed " << seed << ", model " << result.model;
  }
}

TEST(RansacTest, StopsAtAPerfectHypothesisAndRepeatsWithTheSameSeed) {
  const Values data{{2, 2, 2, 2}};
  ValueRansac ransac(data, pickValue, withinEps);
  // Far more iterations than needed, so the single result below shows that the search ended early
  // and not that it ran out.
  ransac.setIterations(1000000);
  ASSERT_TRUE(ransac.compute(2, 5));
  EXPECT_EQ(ransac.results().size(), 1u) << "the first hypothesis scores every datum and ends the search";

  const Values mixed{{0, 1, 1, 2, 3, 3, 3, 7, 8}};
  std::vector<double> first, second;
  for (std::vector<double>* models : {&first, &second}) {
    ValueRansac again(mixed, pickValue, withinEps);
    again.setIterations(5);
    again.setSeed(42);
    ASSERT_TRUE(again.compute(1, 5));
    for (const auto& result : again.results())
      models->push_back(result.model);
  }
  EXPECT_EQ(first, second);
}

TEST(RansacTest, ReportsArgumentErrorsAndKeepsNothing) {
  const Values data{{1, 2, 3}};
  ValueRansac ransac(data, pickValue, withinEps);
  const struct {
    int sampleSize, keepBest;
    const char* message;
  } cases[] = {{0, 1, "sampleSize must be greater than zero, got 0"},
               {1, 0, "keepBest must be greater than zero, got 0"},
               {4, 1, "Got dataset size 3 < sample size 4"}};
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the count of one from including messages of earlier
    // cases.
    Log::Capture log;
    EXPECT_FALSE(ransac.compute(c.sampleSize, c.keepBest));
    EXPECT_EQ(log.count(Log::Error, "RANSAC", c.message), 1u) << c.message;
    EXPECT_TRUE(ransac.results().empty());
  }
  Log::Capture log;
  // The weights pass as such, but only index 0 can be drawn. The failure reaches the caller as
  // false and one logged error, not as an exception.
  EXPECT_FALSE(ransac.compute(2, 1, {1.0, 0.0, 0.0})) << "one datum with weight cannot give two distinct ones";
  EXPECT_EQ(log.count(Log::Error, "RANSAC"), 1u);
}

TEST(RansacTest, RefineRefitsOnInliersDropsResultsWithoutAModelAndSortsAgain) {
  // Hypotheses at 0 and 5; the re-fit moves a hypothesis to the mean of its inliers and has
  // no model for fewer than three inliers.
  const Values data{{0, 0, 0, 0.4, 5, 5, 9}};
  ValueRansac ransac(data, pickValue, withinEps);
  ransac.setEps(0.5);
  ransac.setIterations(200);
  ASSERT_TRUE(ransac.compute(1, 4));
  ASSERT_GE(ransac.results().size(), 3u);
  // Returning false tells refine to drop the result: 5 has two inliers and 9 has one, so neither
  // survives.
  const auto meanOfAtLeastThree = [](const Values& d, const std::vector<int>& indices, double& model) {
    if (indices.size() < 3)
      return false;
    double sum = 0;
    for (int i : indices)
      sum += d.values[static_cast<size_t>(i)];
    model = sum / static_cast<double>(indices.size());
    return true;
  };
  ransac.refine(0.5, meanOfAtLeastThree);
  ASSERT_FALSE(ransac.results().empty());
  for (const ValueRansac::Result& result : ransac.results()) {
    // Models 0 and 0.4 both have the inliers 0, 0, 0 and 0.4, whose mean is 0.4 / 4 = 0.1. All
    // four lie within 0.5 of the new model, so the score is again 4.
    EXPECT_NEAR(result.model, 0.1, 1e-12) << "only the hypotheses with four inliers keep a model";
    EXPECT_EQ(result.score, 4.0);
    EXPECT_EQ(result.scores.size(), data.size());
  }
}

}  // namespace
