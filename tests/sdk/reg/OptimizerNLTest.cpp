#include "sdk/reg/OptimizerNL.h"

#include "sdk/core/Properties.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/LinearImageRegistration.h"
#include "sdk/reg/NloptRun.h"
#include "sdk/reg/WorstScore.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// NLopt's seeding of the calling thread's generator, which only methods that draw may heed.
extern "C" void nlopt_srand(unsigned long seed);

namespace Velkaron {
namespace {

/// A cost from a lambda that remembers the last vector it was evaluated at.
class LambdaCost : public CostFunction {
public:
  explicit LambdaCost(std::function<double(const std::vector<double>&)> f) : m_f(std::move(f)) {}
  double evaluate(int n, const double* x, double*) override {
    last.assign(x, x + n);
    ++calls;
    return m_f(last);
  }
  std::vector<double> last;
  int calls = 0;

private:
  std::function<double(const std::vector<double>&)> m_f;
};

/// A bowl with its minimum at (1, -2, 3): every parameter is found where it should be.
double shiftedBowl(const std::vector<double>& x) {
  return std::pow(x[0] - 1.0, 2) + 2.0 * std::pow(x[1] + 2.0, 2) + 0.5 * std::pow(x[2] - 3.0, 2);
}

/// A penalty on the first parameter the cost was last evaluated at: factor 1 up to 2, then
/// 2 / x as ErrorFunction::errorsToMultPenalty folds it, or 0 beyond 2 with `gate`.
class FirstParameterPenalty : public ErrorFunction {
public:
  FirstParameterPenalty(const LambdaCost& cost, bool gate) : m_cost(cost), m_gate(gate) {}
  void evaluateError(std::vector<double>& errors) override { errors = {m_cost.last.at(0)}; }
  double penalize(double value, const std::vector<double>& errors) override {
    std::vector<double> e = errors;
    if (e.empty())
      evaluateError(e);
    if (m_gate)
      return e[0] > 2.0 ? 0.0 : value;
    return value * errorsToMultPenalty(e, {2.0});
  }

private:
  const LambdaCost& m_cost;
  bool m_gate;
};

TEST(OptimizerNLTest, PenaltyMakesEveryDirectionPreferTheAllowedRange) {
  for (const bool minimize : {true, false}) {
    for (const bool gate : {false, true}) {
      SCOPED_TRACE(std::string(minimize ? "minimise" : "maximise") + (gate ? ", gate" : ", factor"));
      // The unpenalised optimum lies at x = 3, outside the range the penalty allows.
      LambdaCost cost([minimize](const std::vector<double>& x) {
        const double bowl = 0.1 * std::pow(x[0] - 3.0, 2) + 1.0;
        return minimize ? bowl : 10.0 - bowl;
      });
      FirstParameterPenalty penalty(cost, gate);
      OptimizerNL optimizer(1, 34, &cost);
      optimizer.setMinimize(minimize);
      optimizer.setPenalty(&penalty);
      optimizer.setBounds(10.0);
      std::vector<double> x{0.0};
      const double best = optimizer.optimize(x);
      EXPECT_TRUE(std::isfinite(best));
      // Beyond x = 2 the penalty outweighs the gain: a ruled-out or weighted-down value is
      // never better than the allowed optimum at the edge.
      EXPECT_NEAR(x[0], 2.0, 0.05);
    }
  }
  // A penalty that dies first leaves the optimiser without one.
  LambdaCost cost([](const std::vector<double>& x) { return x[0]; });
  OptimizerNL optimizer(1, 34, &cost);
  {
    FirstParameterPenalty penalty(cost, true);
    optimizer.setPenalty(&penalty);
  }
  EXPECT_EQ(optimizer.penalty(), nullptr);
  EXPECT_EQ(optimizer.penalizedValue(7.0), 7.0);
  EXPECT_EQ(optimizer.worstValue(), 1e100);
}

TEST(OptimizerNLTest, FindsTheOptimumOfTheFreeParametersAndEndsThere) {
  struct Case {
    const char* name;
    bool minimize;
    std::vector<bool> selection;
    std::vector<double> expected;
  };
  for (const Case& c : {Case{"minimise all", true, {true, true, true}, {1.0, -2.0, 3.0}},
                        Case{"maximise all", false, {true, true, true}, {1.0, -2.0, 3.0}},
                        Case{"second held", true, {true, false, true}, {1.0, 0.5, 3.0}}}) {
    SCOPED_TRACE(c.name);
    LambdaCost cost([&](const std::vector<double>& x) { return c.minimize ? shiftedBowl(x) : -shiftedBowl(x); });
    OptimizerNL opt(3, 34, &cost, {"a", "b", "c"});
    opt.setMinimize(c.minimize);
    opt.setSelection(c.selection);
    opt.setTolerance(1e-6);
    opt.setStepSize(0.5);
    std::vector<double> x{0.0, 0.5, 0.0};
    opt.optimize(x);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(x[i], c.expected[i], 1e-4) << i;
      EXPECT_DOUBLE_EQ(cost.last[i], x[i]) << "the run ends by evaluating its best vector";
    }
    EXPECT_GT(opt.numberOfEvaluations(), 3);
  }
}

/// A 2D frame of smooth blobs, 48 x 40 pixels of 1 mm.
std::shared_ptr<SharedImageSet> blobFrame() {
  auto image = std::make_unique<TypedImage<float>>(48, 40, 1);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x)
      image->pointer()[y * 48 + x] = static_cast<float>(std::exp(-(std::pow(x - 18.0, 2) + std::pow(y - 15.0, 2)) / 40.0) +
                                                        0.6 * std::exp(-(std::pow(x - 30.0, 2) + std::pow(y - 26.0, 2)) / 70.0));
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

// Without a tolerance BOBYQA goes on until rounding stops it: NLopt reports that as an error,
// yet the value it reached is the best the arithmetic allows.
TEST(OptimizerNLTest, AStopAtTheLimitOfRoundingAfterAnImprovementIsASuccessWithANote) {
  OptimizerNL optimizer(3, 34);
  optimizer.setTolerance(0.0);
  optimizer.setMaxEval(5000);
  const auto bowl = [](const Eigen::VectorXd& x) { return shiftedBowl({x[0], x[1], x[2]}); };
  const Eigen::VectorXd found = optimizer.minimize(bowl, Eigen::Vector3d(4, 1, -1));
  EXPECT_TRUE(optimizer.succeeded());
  EXPECT_NE(optimizer.note().find("rounding"), std::string::npos) << optimizer.note();
  EXPECT_NEAR(found[0], 1.0, 1e-4);
  EXPECT_NEAR(found[1], -2.0, 1e-4);
  EXPECT_NEAR(found[2], 3.0, 1e-4);
  EXPECT_LT(optimizer.optimumValue(), optimizer.startValue());

  // The in-plane registration keeps such a result instead of discarding it.
  auto fixed = blobFrame(), moving = blobFrame();
  moving->setMatrixToWorld(LinearImageRegistration::parametersToMatrix(Eigen::Vector3d(2.5, -1.5, 4.0)), 0);
  LinearImageRegistration registration(*fixed, *moving);
  auto exact = std::make_shared<OptimizerNL>(3, 34);
  exact->setTolerance(0.0);
  exact->setMaxEval(5000);
  registration.setOptimizer(exact);
  ASSERT_TRUE(registration.compute());
  EXPECT_FALSE(exact->note().empty()) << "the run ended at the limit of rounding";
  const Eigen::Matrix4d result = moving->matrix(0);
  EXPECT_LT(result.col(3).head(2).norm(), 0.1) << result;
  EXPECT_GT(registration.similarity(result), 0.999);
}

TEST(OptimizerNLTest, DirectSearchesInsideFiniteBoundsOnly) {
  // Two minima; the global one at (2.5, -1.5) lies near the corner of the box.
  LambdaCost cost([](const std::vector<double>& x) {
    const double global = std::pow(x[0] - 2.5, 2) + std::pow(x[1] + 1.5, 2);
    const double local = std::pow(x[0] + 2.0, 2) + std::pow(x[1] - 2.0, 2) + 0.5;
    return std::min(global, local);
  });
  OptimizerNL opt(2, 0, &cost);
  std::vector<double> x{-2.0, 2.0};
  EXPECT_THROW(opt.optimize(x), std::invalid_argument);
  opt.setBounds(3.0);
  opt.setTolerance(1e-4);
  opt.setMaxEval(3000);
  x = {-2.0, 2.0};
  opt.optimize(x);
  EXPECT_NEAR(x[0], 2.5, 0.01);
  EXPECT_NEAR(x[1], -1.5, 0.01);
  EXPECT_LE(opt.numberOfEvaluations(), 3000);
}

TEST(OptimizerNLTest, LimitsAbortAndRefusals) {
  LambdaCost cost(shiftedBowl);
  OptimizerNL opt(3, 34, &cost);
  opt.setMaxEval(10);
  std::vector<double> x(3, 0.0);
  opt.optimize(x);
  EXPECT_EQ(opt.numberOfEvaluations(), 10);
  EXPECT_EQ(cost.calls, 11);  // and the final evaluation of the best vector
  EXPECT_DOUBLE_EQ(opt.bestValue(), shiftedBowl(x));

  OptimizerNL* running = &opt;
  LambdaCost aborting([&](const std::vector<double>& v) {
    if (aborting.calls == 5)
      running->abort();
    return shiftedBowl(v);
  });
  opt.setCostFunction(&aborting);
  opt.setMaxEval(0);
  opt.optimize(x);
  EXPECT_TRUE(opt.wasAborted());
  EXPECT_EQ(opt.numberOfEvaluations(), 5);

  opt.setSelection({false});
  EXPECT_EQ(opt.selection(), (std::vector<bool>{true, true, true}));
  EXPECT_THROW(opt.setNames({"a"}), std::invalid_argument);
  EXPECT_THROW(OptimizerNL(3, 999, &cost), std::invalid_argument);
  EXPECT_THROW(OptimizerNL(0, 34, &cost), std::invalid_argument);
  OptimizerNL noCost(3, 34);
  EXPECT_THROW(noCost.optimize(x), std::logic_error);
}

/// Two wells: a shallow one at 0 (where local runs from 0 stay) and a deep one at 3.
double twoWells(const std::vector<double>& x) {
  return -std::exp(-x[0] * x[0]) - 2.0 * std::exp(-(x[0] - 3.0) * (x[0] - 3.0));
}

TEST(OptimizerNLTest, MultiStartSearchLeavesALocalWellThatASingleRunKeeps) {
  LambdaCost cost(twoWells);
  OptimizerNL single(1, 34, &cost);
  single.setStepSize(0.2);
  std::vector<double> x{0.0};
  single.optimize(x);
  EXPECT_NEAR(x[0], 0.0, 0.05);

  OptimizerNL search(1, 34, &cost);
  search.setStepSize(0.2);
  search.setMode(1, 4.0, 12, false);
  search.setSeed(7);
  x = {0.0};
  search.optimize(x);
  EXPECT_NEAR(x[0], 3.0, 0.05);
  EXPECT_NEAR(search.startValue(), twoWells({0.0}), 1e-12);
  // A count below 2 runs once.
  OptimizerNL once(1, 34, &cost);
  once.setStepSize(0.2);
  once.setMode(1, 4.0, 1, false);
  x = {0.0};
  once.optimize(x);
  EXPECT_NEAR(x[0], 0.0, 0.05);
  EXPECT_THROW(once.setMode(2), std::invalid_argument);
}

TEST(OptimizerNLTest, ErrorsOfTheBestEvaluationNonFiniteValuesAndRelativeTolerance) {
  OptimizerNL* running = nullptr;
  LambdaCost cost([&](const std::vector<double>& x) {
    running->reportErrors({x[0] * 10.0});
    return x[0] > 2.5 ? NAN : (x[0] - 1.0) * (x[0] - 1.0);
  });
  OptimizerNL opt(1, 34, &cost);
  running = &opt;
  opt.setIgnoreNonFinite(true);
  opt.setBounds({-3.0}, {3.0});
  std::vector<double> x{2.0};
  opt.optimize(x);
  EXPECT_NEAR(x[0], 1.0, 1e-3);
  EXPECT_NEAR(opt.error(0), 10.0 * x[0], 1e-9);
  EXPECT_EQ(opt.error(1), 0.0);

  // DIRECT within bounds of range 40 and a relative tolerance of 0.07 stops far earlier than
  // at the absolute tolerance alone.
  LambdaCost bowl(shiftedBowl);
  OptimizerNL coarse(3, 0, &bowl), fine(3, 0, &bowl);
  for (OptimizerNL* o : {&coarse, &fine}) {
    o->setBounds(20.0);
    o->setTolerance(0.1);
    o->setMaxEval(1000);
  }
  coarse.setRelativeTolerance(0.07);
  std::vector<double> a{0, 0, 0}, b{0, 0, 0};
  coarse.optimize(a);
  fine.optimize(b);
  EXPECT_LE(coarse.numberOfEvaluations(), fine.numberOfEvaluations());
  EXPECT_LE(coarse.numberOfEvaluations(), 1000);
  EXPECT_NEAR(a[0], 1.0, 3.0);
}

// One worst score for a worthless pose: a value that is not a finite number ranks with a
// ruled-out pose, never above it, and never keeps a run from a real value.
TEST(OptimizerNLTest, NotANumberRanksAsTheWorstScoreNeverAboveARuledOutPose) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (const ScoreDirection direction : {ScoreDirection::Minimised, ScoreDirection::Maximised}) {
    const double ruledOut = WorstScore::in(direction), good = direction == ScoreDirection::Minimised ? -5.0 : 5.0;
    SCOPED_TRACE(direction == ScoreDirection::Minimised ? "minimised" : "maximised");
    for (const double worthless : {nan, inf, -inf}) {
      SCOPED_TRACE(worthless);
      EXPECT_FALSE(WorstScore::ranksAbove(worthless, ruledOut, direction));
      EXPECT_FALSE(WorstScore::ranksAbove(ruledOut, worthless, direction)) << "as worthless: the first seen stays";
      EXPECT_TRUE(WorstScore::ranksAbove(good, worthless, direction));
      EXPECT_FALSE(WorstScore::ranksAbove(worthless, good, direction));
      EXPECT_EQ(WorstScore::finiteOrWorst(worthless, direction), ruledOut);
    }
    EXPECT_EQ(WorstScore::finiteOrWorst(good, direction), good);
  }

  // A start that scores no number does not hold the run: the optimum beside it is found.
  LambdaCost undefinedLeft([](const std::vector<double>& x) { return x[0] < -1.0 ? NAN : (x[0] - 1.0) * (x[0] - 1.0); });
  OptimizerNL fromNan(1, OptimizerNL::kBobyqa, &undefinedLeft);
  fromNan.setIgnoreNonFinite(true);
  fromNan.setBounds(3.0);
  std::vector<double> x{-2.0};
  fromNan.optimize(x);
  EXPECT_NEAR(x[0], 1.0, 1e-3);

  // Nothing but poses that score no number and poses the penalty rules out: the ruled-out start
  // stays the best, and no pose without a number is taken for better, by the optimiser or
  // by the method it drives.
  LambdaCost undefinedBelow([](const std::vector<double>& v) { return v[0] <= 2.0 ? NAN : 1.0; });
  FirstParameterPenalty gate(undefinedBelow, true);
  OptimizerNL search(1, OptimizerNL::kBobyqa, &undefinedBelow);
  search.setPenalty(&gate);
  search.setIgnoreNonFinite(true);
  search.setBounds(3.0);
  search.setMode(1, 4.0, 4, false);
  x = {2.5};
  EXPECT_EQ(search.optimize(x), WorstScore::magnitude);
  EXPECT_EQ(x[0], 2.5);
  EXPECT_EQ(search.optimumValue(), WorstScore::magnitude);
}

TEST(OptimizerNLTest, AStallLimitEndsAGlobalSearchThatStoppedGainingAsASuccessAtItsBest) {
  // A bowl with a flat floor of 1 around (1, -2, 3): once DIRECT lands on the floor nothing
  // gains any more, and without the limit it spends its whole budget there.
  LambdaCost floored([](const std::vector<double>& x) { return std::max(1.0, shiftedBowl(x)); });
  OptimizerNL limited(3, 0, &floored), unlimited(3, 0, &floored);
  for (OptimizerNL* o : {&limited, &unlimited}) {
    o->setBounds(20.0);
    o->setTolerance(0.1);
    o->setMaxEval(1000);
  }
  limited.setStallLimit(100, 1e-3);
  std::vector<double> a{15, 15, 15}, b{15, 15, 15};
  EXPECT_EQ(limited.optimize(a), 1.0);
  unlimited.optimize(b);
  EXPECT_EQ(unlimited.numberOfEvaluations(), 1000);
  EXPECT_LT(limited.numberOfEvaluations(), 1000);
  EXPECT_TRUE(limited.succeeded());
  EXPECT_NE(limited.note().find("100 evaluations without a gain"), std::string::npos) << limited.note();
  // The result is the best evaluation, not the last one.
  EXPECT_LE(shiftedBowl(a), 1.0) << a[0] << " " << a[1] << " " << a[2];
  EXPECT_EQ(floored.last, a);
}

/// The bowl with its gradient, keeping every point it was evaluated at.
class TracedBowl : public CostFunction {
public:
  double evaluate(int n, const double* x, double* gradient) override {
    if (duringEvaluation)
      duringEvaluation();
    trace.insert(trace.end(), x, x + n);
    if (gradient) {
      gradient[0] = 2.0 * (x[0] - 1.0);
      gradient[1] = 4.0 * (x[1] + 2.0);
      gradient[2] = x[2] - 3.0;
    }
    return shiftedBowl({x[0], x[1], x[2]});
  }
  std::vector<double> trace;
  std::function<void()> duringEvaluation;
};

/// The points a run of NLopt's method `algorithm` evaluates on the bowl from (4, 1, -1).
std::vector<double> traceOfRun(int algorithm, unsigned long seed, std::function<void()> duringEvaluation = {}) {
  TracedBowl bowl;
  bowl.duringEvaluation = std::move(duringEvaluation);
  OptimizerNL optimizer(3, algorithm, &bowl);
  optimizer.setBounds(5.0);
  optimizer.setMaxEval(150);
  optimizer.setSeed(seed);
  std::vector<double> x{4.0, 1.0, -1.0};
  try {
    optimizer.optimize(x);
  } catch (const std::exception&) {
    // A method that refuses the problem refuses it whatever the seed.
  }
  return bowl.trace;
}

TEST(OptimizerNLTest, ARandomisedMethodDrawsFromItsOwnSeededSequenceWhateverRunsBesideIt) {
  constexpr int kControlledRandomSearch = 19;  // NLopt's CRS2, whose population is drawn at random
  const std::vector<double> alone = traceOfRun(kControlledRandomSearch, 11);
  EXPECT_EQ(traceOfRun(kControlledRandomSearch, 11), alone);
  EXPECT_NE(traceOfRun(kControlledRandomSearch, 12), alone) << "the seed reaches the method";

  // Another search run to its end inside every tenth evaluation (nested on this thread), and
  // two searches on other threads at the same time: each draws its own sequence.
  int evaluations = 0;
  std::vector<std::vector<double>> nested;
  const std::vector<double> outer = traceOfRun(kControlledRandomSearch, 11, [&] {
    if (++evaluations % 10 == 0)
      nested.push_back(traceOfRun(kControlledRandomSearch, 11));
  });
  EXPECT_EQ(outer, alone);
  ASSERT_FALSE(nested.empty());
  for (const std::vector<double>& trace : nested)
    EXPECT_EQ(trace, alone);
  std::vector<double> first, second;
  std::thread a([&] { first = traceOfRun(kControlledRandomSearch, 11); });
  std::thread b([&] { second = traceOfRun(kControlledRandomSearch, 11); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

// A method taken for one that draws nothing runs on the caller's thread, whose generator
// anything may have seeded: it must evaluate the same points whatever that seed.
TEST(OptimizerNLTest, MethodsKnownToDrawNothingEvaluateTheSameWhateverTheThreadsSeed) {
  int checked = 0;
  for (int algorithm = 0; algorithm < 100; ++algorithm) {
    if (!NloptRun::drawsNothing(algorithm))
      continue;
    SCOPED_TRACE(algorithm);
    std::vector<double> traces[2];
    for (unsigned long seed : {1ul, 2ul}) {
      nlopt_srand(seed);
      traces[seed - 1] = traceOfRun(algorithm, 0);
    }
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_GT(traces[0].size(), 3u * 2u);
    ++checked;
  }
  EXPECT_GE(checked, 3) << "DIRECT, L-BFGS and BOBYQA at least";
}

TEST(OptimizerNLTest, SettingsRoundTripThroughTheirBlock) {
  OptimizerNL opt(3, 34, nullptr, {"tx", "ty", "rz"});
  opt.setMinimize(false);
  opt.setTolerance(0.01);
  opt.setMaxEval(250);
  opt.setSelection({true, false, true});
  opt.setBounds({-1, -2, -3}, {1, 2, 3});
  Properties block("Optimizer");
  opt.configuration(&block);
  OptimizerNL copy(3, 34);
  copy.configure(&block);
  EXPECT_FALSE(copy.minimize());
  EXPECT_DOUBLE_EQ(copy.tolerance(), 0.01);
  EXPECT_EQ(copy.maxEval(), 250);
  EXPECT_EQ(copy.selection(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(copy.upperBounds(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(copy.names(), (std::vector<std::string>{"tx", "ty", "rz"}));
}

}  // namespace
}  // namespace Velkaron
