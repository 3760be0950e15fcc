/*
 * Opens and closes algorithms in a MainWindowBase and checks that its lookups between data,
 * algorithms and panels stay in step, also when a panel opens and closes another algorithm itself.
 * For that, a factory registered with the shared FactoryRegistry hands out a panel whose init()
 * opens a helper and whose destructor closes it. A separate test covers a 2D view of a
 * DisplayWidgetMulti, where several data items can draw with the display options of one of them.
 */
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/gui/GuiTest.h"

#include <gtest/gtest.h>

namespace Velkaron {
namespace MainWindowOpenAlgorithmsTestFile {

class MainWindowOpenAlgorithmsTest : public Testing::GuiTest {};

// The data list placed in the factory info ties the algorithm to its data: OpeningPanel reads it
// back from there to open its helper on the same items.
std::unique_ptr<Algorithm> algorithmOn(const std::string& id, const DataList& data) {
  auto algorithm = std::make_unique<Testing::ParameterAlgorithm>();
  algorithm->setFactoryInfo({id, id, data});
  return algorithm;
}

/// A panel that opens a helper algorithm of its own on its data and closes it when it goes,
/// as panels that bring up other panels do.
class OpeningPanel : public AlgorithmController {
public:
  using AlgorithmController::AlgorithmController;
  // Runs while the window is itself closing this panel, removing data or being destroyed, so
  // closeAlgorithm() is entered from within another change to the window's list of panels.
  ~OpeningPanel() override {
    if (mainWindowBase())
      mainWindowBase()->closeAlgorithm(helper);
  }
  // Opening the helper waits for init() because it needs mainWindowBase(). This nests one
  // openAlgorithm() call inside another, so the helper is already open when the outer call
  // returns.
  void init() override {
    helper = mainWindowBase()->openAlgorithm(algorithmOn("Test.Helper", algorithm()->factoryInfo().data))->algorithm();
  }
  // Null until init() has run; closeAlgorithm() answers null with false.
  Algorithm* helper = nullptr;
};

TEST_F(MainWindowOpenAlgorithmsTest, FindsTheAlgorithmsOpenOnADataItemAndTheirPanels) {
  MainWindowBase window;
  Data* a = window.addData(Testing::makeImageSet("a"));
  Data* b = window.addData(Testing::makeImageSet("b"));
  AlgorithmController* onA = window.openAlgorithm(algorithmOn("Test.OnA", DataList{a}));
  AlgorithmController* onBoth = window.openAlgorithm(algorithmOn("Test.OnBoth", DataList{a, b}));
  ASSERT_TRUE(onA && onBoth);
  // Algorithms are listed in the order they were opened, and one opened on two items is listed
  // under both.
  EXPECT_EQ(window.algorithmsOn(a), (std::vector<Algorithm*>{onA->algorithm(), onBoth->algorithm()}));
  EXPECT_EQ(window.algorithmsOn(b), std::vector<Algorithm*>{onBoth->algorithm()});
  EXPECT_EQ(window.controllerOf(onBoth->algorithm()), onBoth);
  EXPECT_EQ(window.controllerOf(nullptr), nullptr);

  EXPECT_TRUE(window.closeAlgorithm(onA->algorithm()));
  EXPECT_EQ(window.algorithmsOn(a), std::vector<Algorithm*>{onBoth->algorithm()});
  EXPECT_FALSE(window.closeAlgorithm(nullptr));
}

/// Gives algorithms of id "Test.Opening" an OpeningPanel.
class OpeningFactory : public AlgorithmControllerFactory {
public:
  AlgorithmController* create(Algorithm* algorithm) const override {
    // The id check also ends the nesting: "Test.Helper" gets null here, so the helper has no
    // OpeningPanel that would open yet another helper.
    return algorithm->factoryInfo().id == "Test.Opening" ? new OpeningPanel(algorithm) : nullptr;
  }
};

// A panel that closes what it opened, whether it goes by itself, with its data or with the
// window, leaves the window consistent.
TEST_F(MainWindowOpenAlgorithmsTest, PanelsThatCloseWhatTheyOpenedGoCleanly) {
  // Only the address of this variable matters: it is the key under which the factory is registered
  // and later removed.
  const int owner = 0;
  FactoryRegistry::instance().addControllerFactory(std::make_unique<OpeningFactory>(), &owner);
  for (int way = 0; way < 3; ++way) {
    auto window = std::make_unique<MainWindowBase>();
    Data* a = window->addData(Testing::makeImageSet("a"));
    auto* panel = dynamic_cast<OpeningPanel*>(window->openAlgorithm(algorithmOn("Test.Opening", DataList{a})));
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(window->controllerOf(panel->helper), nullptr);
    // Two algorithms are on the data: the panel's own and the helper it opened in init().
    EXPECT_EQ(window->algorithmsOn(a).size(), 2u);
    if (way == 0) {
      window->closeController(panel);
      EXPECT_TRUE(window->algorithmsOn(a).empty());
    } else if (way == 1) {
      // Both algorithms work on this item, so the window has to drop both panels while the
      // destructor of one asks it to close the other.
      window->removeData(a);
      EXPECT_TRUE(window->controllers().empty());
    } else {
      // Nothing is left to query after this; the case passes if destroying the window with both
      // panels open completes.
      window.reset();
    }
  }
  // The registry outlives this test, so a factory left behind would go on serving later ones.
  FactoryRegistry::instance().removeFactoriesOf(&owner);
}

TEST_F(MainWindowOpenAlgorithmsTest, ViewsCanShareTheDisplayOptionsOfOneData) {
  DisplayWidgetMulti display;
  ImageView2D* view = display.addView2D(false, false);
  EXPECT_TRUE(view->hasOwnData());
  EXPECT_TRUE(view->isHidden());
  auto dark = Testing::makeImageSet("dark", 4, 3, 10);
  auto bright = Testing::makeImageSet("bright", 4, 3, 200);
  view->setVisibleData(DataList{dark.get(), bright.get()});
  ASSERT_EQ(view->slice().data().size(), 2u);
  // The second member of each entry points to the display options used for that item; different
  // pointers mean that each item has its own.
  EXPECT_NE(view->slice().data()[0].second, view->slice().data()[1].second);

  // The source is a position in the visible list, not a fixed item: 0 means dark here, and bright
  // once the list is reversed below.
  view->setDisplayOptionsSource(0);
  EXPECT_EQ(view->slice().data()[1].second, &view->displayOptions(dark.get()));
  view->setVisibleData(DataList{bright.get(), dark.get()});  // the source follows the list
  EXPECT_EQ(view->slice().data()[1].second, &view->displayOptions(bright.get()));
  view->setDisplayOptionsSource(5);  // past the list: each its own
  EXPECT_EQ(view->slice().data()[1].second, &view->displayOptions(dark.get()));
  view->setDisplayOptionsSource(-1);
  EXPECT_EQ(view->slice().data()[0].second, &view->displayOptions(bright.get()));
}

}  // namespace MainWindowOpenAlgorithmsTestFile
}  // namespace Velkaron
