// The plug-in serves its models ("Models/US-Bone/...", "Models/US-PredictionMap/...") from the
// repository it registers when the host loads it. Test executables that run the algorithms
// without a host link this file: it registers the same repository for the whole run, so the
// algorithms' default models load as they do in the application.

#include "sdk/core/ResourceRepository.h"
#include "us/plugin/Repository_VelkaronUSModels.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class ShippedModelsEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    m_models = std::make_unique<Velkaron::US::Repository_VelkaronUSModels>();
    Velkaron::Resource::addRepository(m_models.get());
  }
  void TearDown() override { m_models.reset(); }

private:
  std::unique_ptr<Velkaron::US::Repository_VelkaronUSModels> m_models;
};

[[maybe_unused]] ::testing::Environment* const kShippedModels =
    ::testing::AddGlobalTestEnvironment(new ShippedModelsEnvironment);

}  // namespace
