#pragma once

#include "sdk/lib/FactoryRegistry.h"
#include "tests/support/gui/GuiTest.h"
#include "us/plugin/USAlgorithmControllerFactory.h"

#include <memory>

namespace Velkaron::US::Testing {

/// An offscreen GUI test whose windows open the plug-in's own panels for its algorithms, as
/// the plug-in's start-up registers them. A fixture that owns a window resets it in its own
/// TearDown before calling this one's, so panels close while their factories still exist.
class PluginPanelsTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
  }
  void TearDown() override {
    FactoryRegistry::instance().removeFactoriesOf(this);
    Velkaron::Testing::GuiTest::TearDown();
  }
};

}  // namespace Velkaron::US::Testing
