#pragma once

#include "app/workstation/HostAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "tests/app/workstation/LoadedPluginTest.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <memory>

namespace Velkaron::Testing {

/// A user's way through the workstation: the window with the host's algorithms and panels (and
/// the segmentations, as the workstation has them) beside the loaded plug-in, its menus built.
class WorkstationWalkTest : public LoadedPluginTest {
protected:
  void SetUp() override {
    LoadedPluginTest::SetUp();
    if (IsSkipped())
      return;
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<App::HostAlgorithmFactory>(), this);
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<App::HostControllerFactory>(), this);
    window = std::make_unique<App::WorkstationWindow>();
    window->rebuildMenus();
  }
  void TearDown() override {
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }

  /// The entry `text` anywhere under the menu bar's menu `top` (submenus included), or null.
  QAction* menuEntry(const QString& top, const QString& text) const {
    for (QAction* action : window->menuBar()->actions())
      if (action->menu() && action->menu()->title().remove('&') == top)
        for (QAction* entry : action->menu()->findChildren<QAction*>())
          if (entry->text().remove('&') == text)
            return entry;
    return nullptr;
  }

  std::unique_ptr<App::WorkstationWindow> window;
};

}  // namespace Velkaron::Testing
