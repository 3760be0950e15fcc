/*
 * Checks what a window tells an algorithm's panel, when added data becomes the selection, and how
 * a display treats a further 2D view with data of its own. The fixture registers a factory that
 * makes counting panels, openAlgorithm hands such a panel back, and the test reads its counters
 * after each signal or window call. The registry is a singleton shared by all tests, so the
 * factory is added with the fixture's address as its key and taken out again by that key.
 */
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/gui/GuiTest.h"

#include <QPushButton>

#include <gtest/gtest.h>

namespace Velkaron {
namespace PanelNotificationsTestFile {

using Testing::GuiTest;

// A generic panel that counts what it is told.
class CountingPanel : public DefaultAlgorithmController {
public:
  using DefaultAlgorithmController::DefaultAlgorithmController;
  void onAlgorithmOutputChanged() override { ++outputChanges; }
  void onAlgorithmParametersChanged() override { ++parameterChanges; }
  // Keeps the list as well as the count, so that a change to an empty selection can be told from a
  // change to a filled one.
  void onSelectedDataChanged(const DataList& selected) override { lastSelection = selected; ++selectionChanges; }
  int outputChanges = 0;
  int parameterChanges = 0;
  int selectionChanges = 0;
  DataList lastSelection;
};

// Gives every algorithm the counting panel.
class CountingPanelFactory : public AlgorithmControllerFactory {
public:
  CountingPanelFactory() : AlgorithmControllerFactory("Counting") {}
  AlgorithmController* create(Algorithm* algorithm) const override { return new CountingPanel(algorithm); }
};

class PanelNotificationsTest : public GuiTest {
protected:
  void SetUp() override {
    FactoryRegistry::instance().addControllerFactory(std::make_unique<CountingPanelFactory>(), this);
  }
  void TearDown() override {
    // The registry outlives the fixture; a factory left in it would go on giving counting panels
    // to later tests.
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }
};

TEST_F(PanelNotificationsTest, PanelsHearOfNewOutputNewParametersAndEverySelectionChange) {
  MainWindowBase window;
  Data* a = window.addData(Testing::makeImageSet("a"));
  Data* b = window.addData(Testing::makeImageSet("b"));
  auto algorithm = std::make_unique<Testing::ParameterAlgorithm>();
  // Taken before the move below empties the unique_ptr; the signals are emitted through it later.
  Algorithm* raw = algorithm.get();
  // The cast gives null if some other factory supplied the panel, and the assertion then ends the
  // test before the pointer is used.
  auto* panel = dynamic_cast<CountingPanel*>(window.openAlgorithm(std::move(algorithm)));
  ASSERT_NE(panel, nullptr);

  raw->signalOutputChanged.emitSignal();
  EXPECT_EQ(panel->outputChanges, 1);
  EXPECT_EQ(panel->parameterChanges, 0);
  raw->signalParametersChanged.emitSignal();
  EXPECT_EQ(panel->parameterChanges, 1);
  EXPECT_EQ(panel->outputChanges, 1);

  // Both images were added before the panel existed, so its selection count still stands at 0
  // here.
  window.setSelectedData(DataList{a});
  EXPECT_EQ(panel->selectionChanges, 1);
  EXPECT_EQ(panel->lastSelection.size(), 1u);
  window.removeData(a);  // the selection loses it
  EXPECT_EQ(panel->selectionChanges, 2);
  EXPECT_TRUE(panel->lastSelection.empty());
  window.removeData(b);  // not selected: no change
  EXPECT_EQ(panel->selectionChanges, 2);

  // isHidden reads the button's own hide flag. isVisible would be false in both cases, because the
  // window is never shown.
  panel->hideComputeButton(true);
  EXPECT_TRUE(panel->computeButton()->isHidden());
  panel->hideComputeButton(false);
  EXPECT_FALSE(panel->computeButton()->isHidden());
}

// Added data becomes the selection only while the window's SelectAddedData bit is set.
TEST_F(PanelNotificationsTest, AddedDataIsSelectedOnlyWithTheOptionBit) {
  MainWindowBase window;
  EXPECT_EQ(window.options() & MainWindowBase::SelectAddedData, MainWindowBase::SelectAddedData);
  Data* a = window.addData(Testing::makeImageSet("a"));
  ASSERT_EQ(window.selectedData().size(), 1u);
  EXPECT_EQ(window.selectedData()[0], a);
  // Clears this one bit and leaves the other options as they are.
  window.setOptions(window.options() & ~MainWindowBase::SelectAddedData);
  window.addData(Testing::makeImageSet("b"));
  // The list form of addData must respect the cleared bit just as the single form does.
  OwningDataList more;
  more.add(Testing::makeImageSet("c"));
  window.addData(std::move(more));
  ASSERT_EQ(window.selectedData().size(), 1u);
  EXPECT_EQ(window.selectedData()[0], a);
  EXPECT_EQ(window.data().size(), 3u);
}

TEST_F(PanelNotificationsTest, FurtherTwoDViewsWithTheirOwnDataComeAndGo) {
  DisplayWidgetMulti display;
  auto shown = Testing::makeImageSet("shown");
  auto own = Testing::makeImageSet("own");
  ImageView2D* extra = display.addView2D();
  // A display starts with one 2D view at index 0, so the added one gets index 1.
  ASSERT_EQ(display.views().size(), 2u);
  EXPECT_EQ(display.view2D(1), extra);
  DataList ownData;
  ownData.add(own.get());
  extra->setVisibleData(ownData);
  DataList data;
  data.add(shown.get());
  display.setData(data);
  EXPECT_EQ(display.view2D(0)->imageSet(), shown.get());
  EXPECT_EQ(extra->imageSet(), own.get()) << "a view with data of its own keeps it";
  EXPECT_TRUE(display.removeView(extra));
  EXPECT_EQ(display.views().size(), 1u);
  EXPECT_FALSE(display.removeView(extra));
}

}  // namespace PanelNotificationsTestFile
}  // namespace Velkaron
