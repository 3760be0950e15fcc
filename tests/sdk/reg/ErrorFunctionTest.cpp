#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/PenaltyConsumer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace Velkaron {
namespace {

/// A penalty with fixed errors and one range for all of them.
class FixedErrors : public ErrorFunction {
public:
  explicit FixedErrors(std::vector<double> errors) : m_errors(std::move(errors)) {}
  void evaluateError(std::vector<double>& errors) override { errors = m_errors; }
  double penalize(double value, const std::vector<double>& errors) override {
    return value * errorsToMultPenalty(errors.empty() ? m_errors : errors, {10.0});
  }

private:
  std::vector<double> m_errors;
};

/// A registration that counts how often its penalty changed.
class Registration : public PenaltyConsumer {
public:
  int changes = 0;

protected:
  void penaltyChanged() override { ++changes; }
};

TEST(ErrorFunctionTest, FoldsErrorsAgainstTheirRangesIntoOneFactor) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> errors, ranges;
    double factor;
  };
  const Case cases[] = {
      {"no errors", {}, {10.0}, 1.0},
      {"no ranges", {50.0}, {}, 1.0},
      {"inside the range", {3.0, -9.0}, {10.0}, 1.0},
      {"on the range", {10.0}, {10.0}, 1.0},
      {"twice the range", {20.0}, {10.0}, 0.5},
      {"sign does not matter", {-40.0}, {10.0}, 0.25},
      {"factors multiply", {20.0, 40.0}, {10.0}, 0.125},
      {"one range per error", {20.0, 20.0}, {10.0, 40.0}, 0.5},
      {"last range serves the rest", {5.0, 60.0, 60.0}, {10.0, 30.0}, 0.25},
      {"range 0 counts for nothing", {1000.0, 20.0}, {0.0, 10.0}, 0.5},
      {"negative range counts for nothing", {1000.0}, {-1.0}, 1.0},
      {"infinite error", {inf}, {10.0}, 0.0},
      {"NaN error", {nan}, {10.0}, 0.0},
      {"NaN error in a term that does not count", {nan}, {0.0}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(ErrorFunction::errorsToMultPenalty(c.errors, c.ranges), c.factor);
  }
}

TEST(ErrorFunctionTest, PenaltyAndConsumerForgetEachOtherWhicheverDiesFirst) {
  // The penalty dies first: the registration is left without one, and told so.
  Registration registration;
  {
    FixedErrors penalty({20.0});
    registration.setPenalty(&penalty);
    EXPECT_EQ(registration.penalty(), &penalty);
    EXPECT_TRUE(penalty.isPenaltyOf(&registration));
    EXPECT_DOUBLE_EQ(registration.penalty()->penalize(0.8, {}), 0.4);
  }
  EXPECT_EQ(registration.penalty(), nullptr);
  EXPECT_EQ(registration.changes, 2);

  // The registration dies first: the penalty no longer lists it.
  FixedErrors penalty({1.0});
  {
    auto other = std::make_unique<Registration>();
    other->setPenalty(&penalty);
    registration.setPenalty(&penalty);
    EXPECT_EQ(penalty.consumers().size(), 2u);
  }
  ASSERT_EQ(penalty.consumers().size(), 1u);
  EXPECT_EQ(penalty.consumers().front(), &registration);

  // Moving to another penalty or to none detaches from the old one; setting the same is no change.
  const int before = registration.changes;
  registration.setPenalty(&penalty);
  EXPECT_EQ(registration.changes, before);
  FixedErrors next({0.0});
  registration.setPenalty(&next);
  EXPECT_TRUE(penalty.consumers().empty());
  registration.setPenalty(nullptr);
  EXPECT_TRUE(next.consumers().empty());
  EXPECT_EQ(registration.changes, before + 2);
}

}  // namespace
}  // namespace Velkaron
