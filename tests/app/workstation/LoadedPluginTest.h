#pragma once

#include "sdk/lib/PluginLoader.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"

namespace Velkaron::Testing {

/// Widgets with the plug-in Velkaron.US loaded from the build's plug-in folder, as the
/// workstation loads it, and a temporary settings file; the test is skipped without the plug-in.
class LoadedPluginTest : public GuiTest {
protected:
  void SetUp() override {
    loader.loadFolder(PluginLoader::defaultPluginFolder());
    bool loaded = false;
    for (const auto& plugin : loader.plugins())
      loaded |= plugin.id == "Velkaron.US";
    if (!loaded)
      VELKARON_SKIP_WITHOUT_DEVICE() << "the plug-in Velkaron.US is not in " << PluginLoader::defaultPluginFolder();
  }

  Velkaron::Test::TemporarySettings settings;
  PluginLoader loader;
};

}  // namespace Velkaron::Testing
