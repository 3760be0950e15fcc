#pragma once

#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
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

  /// The panel on one black sweep with a steered convex fan, a kind the fan mask refuses.
  template <typename Panel>
  Panel* openPanelOnSteeredFan(const char* algorithmId) {
    auto sweep = makeBlackConvexSweep("steered");
    giveSteeredConvexFan(*sweep);
    std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
    sweeps.push_back(std::move(sweep));
    return openPanel<Panel>(std::move(sweeps), algorithmId);
  }

  /// Triggers both fan-mask operations of a panel from openPanelOnSteeredFan: each is refused
  /// with a critical dialog and an error logged under `logSource`, nothing escapes the slot
  /// and the sweep keeps its frames, masks and fan.
  template <typename Panel>
  void expectFanMaskOperationsRefused(Panel& panel, const char* logSource) {
    const UltrasoundSweep& sweep = *sets.at(0);
    const std::unique_ptr<FrameGeometry> before = getFrameGeometryMetadata(sweep).frameGeometry()->clone();

    Log::Capture log;
    Dialogs::ScopedResponder dialogs([](const Dialogs::Request&) { return std::nullopt; });
    panel.maskMenu()->actions()[0]->trigger();
    panel.maskMenu()->actions()[1]->trigger();

    ASSERT_EQ(dialogs.requests().size(), 2u);
    EXPECT_EQ(dialogs.requests()[0].kind, Dialogs::Kind::Critical);
    EXPECT_TRUE(dialogs.requests()[0].text.contains("FanMask")) << dialogs.requests()[0].text.toStdString();
    EXPECT_EQ(log.count(Log::Error, logSource), 2u);
    EXPECT_EQ(sweep.mask(0), nullptr);
    EXPECT_EQ(static_cast<const TypedImage<unsigned char>&>(*sweep.get(0)->mem()).at(0, 0, 0), 0);
    EXPECT_TRUE(*getFrameGeometryMetadata(sweep).frameGeometry() == *before);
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
