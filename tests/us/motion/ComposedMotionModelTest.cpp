/*
 * Checks a chain of motion sub-models that is built from property blocks and moves each frame by
 * the product of its parts. The first configure call creates the sub-models in block order and
 * picks the active one; later calls reach only the sub-models already there. Parameters and their
 * count come from the active sub-model, while the motion multiplies all of them. The tests go from
 * an empty chain through choosing, reconfiguring and multiplying to sub-models that give no poses.
 */
#include "us/motion/ComposedMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/support/TestHelpers.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace Velkaron::US {
namespace {

using Velkaron::Test::matricesNear;

static_assert(!std::is_copy_constructible_v<ComposedMotionModel>);

// Blocks for a simple and a gating sub-model, optionally with "activeModel".
Properties simpleAndGatingBlocks(int activeModel = -1) {
  Properties p;
  p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 4, 0, 0, 0});
  // This name matches no kind of model, so its block is skipped and takes up no index:
  // GatingMotion becomes model 1, not 2.
  p.addSubProperties("NoSuchMotion")->setParam("parameters", std::vector<double>{1});
  p.addSubProperties("GatingMotion")->setParam("parameters", std::vector<double>{1, 2, 3, 4, 5, 6});
  // -1 leaves the entry out altogether, so the chain has to choose the active model itself.
  if (activeModel != -1)
    p.setParam("activeModel", activeModel);
  return p;
}

TEST(ComposedMotionModelTest, NewChainHasNoParametersAndStandsStill) {
  ComposedMotionModel model(4);
  EXPECT_EQ(model.numberOfParameters(), 0);
  EXPECT_TRUE(model.parameters().empty());
  EXPECT_EQ(model.get(), nullptr);
  // The zero matrix would show up in the result if the input were passed through; without an
  // active model the base is identity.
  EXPECT_EQ(model.fitMatrices({Eigen::Matrix4d::Zero()}), Eigen::Matrix4d::Identity());
  for (const Eigen::Matrix4d& m : model.defineMotion())
    EXPECT_EQ(m, Eigen::Matrix4d::Identity());
  Properties p;
  model.configuration(&p);
  EXPECT_TRUE(p.empty());
}

struct ActiveModelCase {
  std::string name;
  int activeModel;  // -1: not given
  std::string activeName;  // empty: none active
  int parameterCount;
};

void PrintTo(const ActiveModelCase& c, std::ostream* os) { *os << c.name; }

class ComposedActiveModelTest : public ::testing::TestWithParam<ActiveModelCase> {};

// get() returns null when no model is active, which the check turns into the empty name of the
// table. The sub-models exist in all three cases; only the choice among them differs.
TEST_P(ComposedActiveModelTest, CreatesSubModelsPicksActive) {
  const ActiveModelCase& c = GetParam();
  ComposedMotionModel model(5);
  const Properties p = simpleAndGatingBlocks(c.activeModel);
  model.configure(&p);
  ASSERT_EQ(model.numberOfModels(), 2);
  EXPECT_EQ(model.model(0)->name(), "SimpleMotion");
  EXPECT_EQ(model.model(1)->name(), "GatingMotion");
  EXPECT_EQ(model.get() ? model.get()->name() : "", c.activeName);
  EXPECT_EQ(model.numberOfParameters(), c.parameterCount);
}

// Without "activeModel" the last created model becomes active. Index 5 lies outside the two
// models, so none is active and the parameter count is 0 rather than 6.
INSTANTIATE_TEST_SUITE_P(Blocks, ComposedActiveModelTest,
                         ::testing::Values(ActiveModelCase{"LastCreated", -1, "GatingMotion", 6},
                                           ActiveModelCase{"First", 0, "SimpleMotion", 6},
                                           ActiveModelCase{"OutsideTheChain", 5, "", 0}),
                         [](const auto& info) { return info.param.name; });

TEST(ComposedMotionModelTest, LaterConfigurationsOnlyReconfigure) {
  ComposedMotionModel model(3);
  const Properties first = simpleAndGatingBlocks(0);
  model.configure(&first);
  Properties again;
  again.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 10, 0, 0, 0});
  // The chain already exists, so this block adds no third model. As "activeModel" is also missing
  // here, the earlier choice of 0 stays, and only the third value of SimpleMotion changes, from 4
  // to 10.
  again.addSubProperties("KeyframeMotion");
  model.configure(&again);
  ASSERT_EQ(model.numberOfModels(), 2);
  EXPECT_EQ(model.activeModel(), 0);
  EXPECT_EQ(model.parameters(), (std::vector<double>{0, 0, 10, 0, 0, 0}));
}

// A turn by 90 and a shift along x do not commute, so multiplying the sub-motions in the wrong
// order would fail the comparison.
TEST(ComposedMotionModelTest, MotionIsTheProductOfTheSubModelsInOrder) {
  ComposedMotionModel model(3);
  Properties p;
  p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 0, 0, 0, 90});
  p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{10, 0, 0, 0, 0, 0});
  model.configure(&p);
  SimpleMotionModel turn(3), move(3);
  turn.setParameters({0, 0, 0, 0, 0, 90});
  move.setParameters({10, 0, 0, 0, 0, 0});
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(matricesNear(model.defineMotion()[i], turn.defineMotion()[i] * move.defineMotion()[i], 1e-12)) << i;
  // Fitting and parameters reach the active (second) model only.
  model.setParameters({0, 0, 6, 0, 0, 0});
  // No "activeModel" was given, so the second model, created last, takes the new values and the
  // turn in the first stays as it was.
  EXPECT_EQ(model.model(1)->parameters(), (std::vector<double>{0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(model.model(0)->parameters(), (std::vector<double>{0, 0, 0, 0, 0, 90}));
}

TEST(ComposedMotionModelTest, ShortSubMotionsLeaveTheRestOfTheProduct) {
  // An every-frame model in a mode it was never fitted for gives no poses (and says so).
  Properties p;
  p.addSubProperties("EveryFrame");
  p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{0, 0, 10, 0, 0, 0});
  p.addSubProperties("EveryFrame");
  ComposedMotionModel model(3);
  model.configure(&p);
  ASSERT_EQ(model.numberOfModels(), 3);
  // The mode can only be set once configure has created the models. Casting to a reference throws
  // if the model at that index is of another kind.
  for (int k : {0, 2})
    dynamic_cast<EveryFrameModel&>(*model.model(k)).coordinateMode = EveryFrameModel::TrajectoryCoordinates;
  SimpleMotionModel alone(3);
  alone.setParameters({0, 0, 10, 0, 0, 0});
  Log::Capture log;
  // Exact equality holds because an empty sub-motion leaves the product untouched, whether it
  // stands before or after the model that moves. One defineMotion call logs one error for each of
  // the two unfitted models.
  EXPECT_EQ(model.defineMotion(), alone.defineMotion());
  EXPECT_EQ(log.count(Log::Error, "EveryFrameModel"), 2u);
}

}  // namespace
}  // namespace Velkaron::US
