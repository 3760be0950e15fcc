#pragma once

#include "app/workstation/HostAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/TrackedSharedImageSet.h"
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

  /// What a registration hands out opens in the next features a user reaches for: the sweep
  /// is compounded ("US.GlSweepCompounding"), saved with `volume` to `file` and opened again.
  /// Returns the sweep read back (null, with a test failure, when a step fails).
  TrackedSharedImageSet* compoundSaveAndReopen(TrackedSharedImageSet& sweep, SharedImageSet& volume,
                                               const std::string& file) {
    window->setSelectedData({&sweep});
    AlgorithmController* compounding = window->openAlgorithm("US.GlSweepCompounding");
    EXPECT_NE(compounding, nullptr);
    if (!compounding || compounding->runAlgorithm() != 0) {
      ADD_FAILURE() << "the registered sweep could not be compounded";
      return nullptr;
    }
    QString error;
    window->setSelectedData({&sweep, &volume});
    if (!window->saveSelection(QString::fromStdString(file), &error) ||
        !window->openFile(QString::fromStdString(file), &error)) {
      ADD_FAILURE() << error.toStdString();
      return nullptr;
    }
    const std::vector<TrackedSharedImageSet*> sweeps = window->data().getAll<TrackedSharedImageSet>();
    EXPECT_EQ(sweeps.size(), 2u);
    return sweeps.size() == 2 ? sweeps[1] : nullptr;
  }

  std::unique_ptr<App::WorkstationWindow> window;
};

}  // namespace Velkaron::Testing
