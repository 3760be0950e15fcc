#pragma once

#include "sdk/gl/ContextManager.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"

namespace Velkaron::Testing {

/// Fixture of widget tests that render views: skipped, with the reason, on a machine where no
/// GL context can be made.
class RenderingGuiTest : public GuiTest {
protected:
  void SetUp() override {
    if (!GL::ContextManager::get().isAvailable())
      VELKARON_SKIP_WITHOUT_DEVICE() << GL::ContextManager::get().errorMessage();
  }
};

}  // namespace Velkaron::Testing
