#pragma once

#include "app/workstation/HostAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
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
    if (IsSkipped() || HasFatalFailure())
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

  /// Triggers the entry `text` of the "Ultrasound" menu and returns the panel it opened as `id`,
  /// or null (with a failure when the entry is missing).
  Controller* openFromMenu(const QString& text, const std::string& id) {
    QAction* entry = menuEntry("Ultrasound", text);
    EXPECT_NE(entry, nullptr) << text.toStdString();
    if (!entry || !entry->isEnabled())
      return nullptr;
    entry->trigger();
    return window->controller(id);
  }

  /// The landmarks the point correspondences keep on a sweep or volume ("SweepPointCorr").
  static PointsOnImage& landmarks(SharedImageSet& data) {
    return *dynamic_cast<PointsOnImage*>(data.components().get<PointsStorageComponent>()->get("SweepPointCorr"));
  }

  /// Compounds the sweep (the next feature a registered sweep meets), then saves `saved` to
  /// `output` and opens that file again.
  void compoundSaveAndReopen(TrackedSharedImageSet* sweep, const DataList& saved, const std::string& output) {
    window->setSelectedData({sweep});
    AlgorithmController* compounding = window->openAlgorithm("US.GlSweepCompounding");
    ASSERT_NE(compounding, nullptr);
    ASSERT_EQ(compounding->runAlgorithm(), 0);
    window->setSelectedData(saved);
    QString error;
    ASSERT_TRUE(window->saveSelection(QString::fromStdString(output), &error)) << error.toStdString();
    ASSERT_TRUE(window->openFile(QString::fromStdString(output), &error)) << error.toStdString();
  }

  /// The same for a sweep registered to `volume`: both are saved; returns the sweep read back
  /// (null, with a test failure, when a step fails).
  TrackedSharedImageSet* compoundSaveAndReopen(TrackedSharedImageSet& sweep, SharedImageSet& volume,
                                               const std::string& file) {
    compoundSaveAndReopen(&sweep, {&sweep, &volume}, file);
    if (HasFatalFailure())
      return nullptr;
    const std::vector<TrackedSharedImageSet*> sweeps = window->data().getAll<TrackedSharedImageSet>();
    EXPECT_EQ(sweeps.size(), 2u);
    return sweeps.size() == 2 ? sweeps[1] : nullptr;
  }

  std::unique_ptr<App::WorkstationWindow> window;
};

}  // namespace Velkaron::Testing
