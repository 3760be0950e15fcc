/*
 * Checks that a seed fixes the generator's sequence and that uniform reals fill a half-open range.
 */
#include "sdk/core/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using Velkaron::Random::Generator;

namespace {

TEST(RandomTest, TheSameSeedGivesTheSameSequence) {
  Generator a(1234), b(1234), c(1235);
  std::vector<uint64_t> first, second, third;
  for (int i = 0; i < 8; ++i) {
    first.push_back(a.next());
    second.push_back(b.next());
    third.push_back(c.next());
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(first, third);
  a.seed(1234);
  EXPECT_EQ(a.next(), first.front()) << "re-seeding restarts the sequence";
}

TEST(RandomTest, UniformRealsStayInTheirRangeAndCoverIt) {
  Generator random(1);
  double low = 1e9, high = -1e9, sum = 0;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const double v = random.getUniformReal(-100.0, 100.0);
    ASSERT_GE(v, -100.0);
    ASSERT_LT(v, 100.0);
    low = std::min(low, v);
    high = std::max(high, v);
    sum += v;
  }
  EXPECT_LT(low, -99.0);
  EXPECT_GT(high, 99.0);
  // One draw has a standard deviation of 200/sqrt(12), about 58, so the mean of 20000 has about
  // 0.4 and the tolerance is some five times that.
  EXPECT_NEAR(sum / kDraws, 0.0, 2.0);
  // With no room between the bounds, or with them reversed, the first argument comes back.
  EXPECT_EQ(random.getUniformReal(5.0, 5.0), 5.0);
  EXPECT_EQ(random.getUniformReal(5.0, 1.0), 5.0);
}

}  // namespace
