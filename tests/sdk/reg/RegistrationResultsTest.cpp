/*
 * Records the poses of a list of data as a named result and puts them back on request. Each round
 * adds a result, moves or destroys the data, and then looks at what the stored entry still
 * reaches. The last test goes through the algorithm instead, where compute() adds the result from
 * the poses its data have at that moment.
 */
#include "sdk/reg/RegistrationResultsAlgorithm.h"

#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/OptimizerNL.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace Velkaron {
namespace {

// The tests look at the pose, the name and the lifetime, so the pixels are left unset.
std::unique_ptr<SharedImageSet> volume(const char* name) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(2, 2, 2)));
  set->setName(name);
  return set;
}

TEST(RegistrationResultsTest, RecordsPosesAndAppliesThemAgainToTheDataStillAlive) {
  auto moving = volume("moving"), fixed = volume("fixed");
  moving->setMatrixToWorld(Velkaron::Test::translationMatrix(5, 0, 0), 0);
  RegistrationResults results;
  Properties configuration;
  configuration.setParam("spacing", 2.0);
  EXPECT_EQ(results.add(DataList{moving.get(), fixed.get()}, "Registered", false, configuration), 0u);
  EXPECT_EQ(results.result(0).poses[0].dataName, "moving");
  EXPECT_EQ(results.result(0).configuration.param<double>("spacing", 0.0), 2.0);

  moving->setMatrixToWorld(Eigen::Matrix4d::Identity(), 0);
  EXPECT_EQ(results.apply(0), 2);
  EXPECT_TRUE(Velkaron::Test::matricesNear(moving->matrix(0), Velkaron::Test::translationMatrix(5, 0, 0)));

  // A result does not keep its data alive: the entry at index 1 stays but its pointer reads null,
  // so apply() now counts 1 instead of 2.
  fixed.reset();
  EXPECT_EQ(results.result(0).poses[1].data, nullptr);
  EXPECT_EQ(results.apply(0), 1) << "a data item that is gone is skipped";
  EXPECT_THROW(results.apply(1), std::out_of_range);
  EXPECT_THROW(results.add(DataList{moving.get()}, "", false, configuration), std::invalid_argument);
  EXPECT_THROW(results.add(DataList{}, "Empty", false, configuration), std::invalid_argument);
}

TEST(RegistrationResultsTest, SuggestedNamesSkipAbortedRuns) {
  EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(nullptr), "Registration");
  OptimizerNL optimizer(1, 34);
  EXPECT_EQ(RegistrationResultsAlgorithm::suggestedName(&optimizer), "Registration (0 evaluations)");
}

TEST(RegistrationResultsTest, TheAlgorithmRecordsTheCurrentPosesOfItsData) {
  auto a = volume("a");
  EXPECT_FALSE(RegistrationResultsAlgorithm::createCompatible(DataList{}, nullptr));
  Algorithm* created = nullptr;
  ASSERT_TRUE(RegistrationResultsAlgorithm::createCompatible(DataList{a.get()}, &created));
  // createCompatible() hands out a base class pointer that the caller must delete, hence the
  // unique_ptr.
  std::unique_ptr<RegistrationResultsAlgorithm> algorithm(static_cast<RegistrationResultsAlgorithm*>(created));
  algorithm->groundTruth.setValue(true);
  algorithm->compute();
  ASSERT_EQ(algorithm->results().size(), 1u);
  EXPECT_EQ(algorithm->results().result(0).name, "Current poses");
  EXPECT_TRUE(algorithm->results().result(0).isGroundTruth);
  // The algorithm was created on this volume; once it is gone, compute() must report the lack of
  // input.
  a.reset();
  algorithm->compute();
  EXPECT_EQ(algorithm->status(), Algorithm::IncompleteInput);
}

}  // namespace
}  // namespace Velkaron
