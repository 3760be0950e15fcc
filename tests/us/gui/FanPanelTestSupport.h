#pragma once

#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace Velkaron::US::Testing {

/// A main window with a frame view and a 3D view, and the plug-in's factories, for the panels
/// that edit a sweep's fan (the frame geometry panel, the legacy sweep properties).
class FanPanelTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    window.display()->addViewGroup();  // the first 3D view
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<USAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
  }
  void TearDown() override {
    FactoryRegistry::instance().removeFactoriesOf(this);
    Velkaron::Testing::GuiTest::TearDown();
  }

  /// Adds the sweeps to the window, selects them all and opens the algorithm's panel on them.
  template <typename Panel>
  Panel* openPanel(std::vector<std::unique_ptr<UltrasoundSweep>> sweeps, const char* algorithmId) {
    DataList selection;
    for (auto& sweep : sweeps) {
      UltrasoundSweep* added = sweep.get();
      window.addData(std::move(sweep));
      selection.add(added);
      sets.push_back(added);
    }
    window.setSelectedData(selection);
    return dynamic_cast<Panel*>(window.openAlgorithm(algorithmId));
  }

  /// The panel on two black convex sweeps, "first" and "second".
  template <typename Panel>
  Panel* openPanelOnTwo(const char* algorithmId) {
    std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
    sweeps.push_back(makeBlackConvexSweep("first"));
    sweeps.push_back(makeBlackConvexSweep("second"));
    return openPanel<Panel>(std::move(sweeps), algorithmId);
  }

  /// Whether the panel's draggable fan is among the frame view's interactive objects.
  template <typename Panel>
  bool fanIn2DView(const Panel& panel) const {
    const auto& shown = window.display()->view2D(0)->interactiveObjects();
    return std::find(shown.begin(), shown.end(), panel.fanAnnotation()) != shown.end();
  }

  Velkaron::Test::TemporarySettings settings;
  MainWindowBase window;
  std::vector<UltrasoundSweep*> sets;
};

}  // namespace Velkaron::US::Testing
