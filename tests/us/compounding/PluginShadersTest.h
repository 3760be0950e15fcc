#pragma once

#include "sdk/core/ResourceRepository.h"
#include "tests/support/GlTestContext.h"
#include "us/plugin/Repository_VelkaronUS.h"

#include <memory>

namespace Velkaron::US::Testing {

/// A current GL context, and the plug-in's shaders in the resource system as the plug-in's
/// start-up puts them there.
class PluginShadersTest : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite() {
    shaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders().get());
  }
  static void TearDownTestSuite() { shaders().reset(); }

private:
  static std::unique_ptr<Repository_VelkaronUS>& shaders() {
    static std::unique_ptr<Repository_VelkaronUS> repository;
    return repository;
  }
};

}  // namespace Velkaron::US::Testing
