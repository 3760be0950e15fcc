/*
 * Checks how panels for algorithms and data are registered, found by name, created and closed. A
 * test factory offers one data panel and one algorithm panel; it is used directly, through the
 * global FactoryRegistry, and finally through a main window that opens panels for its data.
 * Factories are registered with the fixture as their owner, and TearDown uses that owner to take
 * them out of the registry again.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/DataController.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"

#include <QCoreApplication>

namespace Velkaron::Testing {
namespace {

/// A data controller for data holding an image set; counts the panels made.
class ImageSetPanel : public DataController {
public:
  explicit ImageSetPanel(const DataList& data) : DataController(data) { ++made; }
  // Answers and creates through one function: with a null out pointer it only reports whether the
  // data fits, otherwise it also allocates a panel that the caller receives. On false, out is left
  // untouched.
  static bool createCompatible(const DataList& data, DataController** out) {
    if (data.getImages().empty())
      return false;
    if (out)
      *out = new ImageSetPanel(data);
    return true;
  }
  // Shared by the whole program and also raised by derived panels, so SetUp resets it before each
  // test.
  static inline int made = 0;
};

class OtherPanel : public ImageSetPanel {
public:
  using ImageSetPanel::ImageSetPanel;
  // Accepts all data but never writes to out. The tests use this class only to register names and
  // look them up, not to create a panel.
  static bool createCompatible(const DataList&, DataController**) { return true; }
};

/// An algorithm no factory knows a panel for.
class PlainAlgorithm : public ParameterAlgorithm {
public:
  // Follows the same rule as the image set panel: a null out asks, a non-null one also creates.
  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (data.getImages().empty())
      return false;
    if (out)
      *out = new PlainAlgorithm;
    return true;
  }
};

class TestControllerFactory : public AlgorithmControllerFactory {
public:
  TestControllerFactory() : AlgorithmControllerFactory("Test") {
    // Registration can fail when the name is already taken. A constructor cannot return that, so
    // the result is kept for the tests to read.
    registered = registerDataController<ImageSetPanel>("Testing;Image Set Panel");
  }
  AlgorithmController* create(Algorithm* algorithm) const override {
    // PlainAlgorithm derives from ParameterAlgorithm, so it has to be excluded explicitly. A null
    // algorithm fails the second cast and also yields no panel.
    if (dynamic_cast<PlainAlgorithm*>(algorithm) || !dynamic_cast<ParameterAlgorithm*>(algorithm))
      return nullptr;
    // The first flag is what closeAfterCompute() later reports, which lets the tests tell this
    // panel from the main window's fallback.
    return new DefaultAlgorithmController(algorithm, {}, true, false);
  }
  bool registered = false;
};

class ControllerFactoryTest : public GuiTest {
protected:
  void SetUp() override { ImageSetPanel::made = 0; }
  void TearDown() override {
    // The registry is a singleton and would otherwise carry these factories into the next test,
    // where their names would clash.
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }

  // Registers an algorithm factory and a controller factory, both called "Test". The returned
  // pointer is owned by the registry and is valid only until TearDown removes the factories.
  TestControllerFactory* registerFactories() {
    auto algorithms = std::make_unique<AlgorithmFactory>("Test");
    algorithms->registerAlgorithm<ParameterAlgorithm>("Parameters", "Testing;Parameters");
    algorithms->registerAlgorithm<PlainAlgorithm>("Plain", "Testing;Plain");
    FactoryRegistry::instance().addAlgorithmFactory(std::move(algorithms), this);
    auto controllers = std::make_unique<TestControllerFactory>();
    // Taken before the move, which leaves the unique_ptr empty.
    TestControllerFactory* raw = controllers.get();
    FactoryRegistry::instance().addControllerFactory(std::move(controllers), this);
    return raw;
  }

  Velkaron::Test::TemporarySettings settings;
};

TEST_F(ControllerFactoryTest, DataControllerNamesClashByLastComponentIgnoringCase) {
  TestControllerFactory* first = registerFactories();
  EXPECT_TRUE(first->registered);
  // The same factory, and another one while the first is registered.
  EXPECT_FALSE(first->registerDataController<OtherPanel>("Other;IMAGE SET PANEL"));
  // Its constructor tries the name that the registered factory already holds, so the clash is
  // found across factories and nothing is added to this one.
  TestControllerFactory second;
  EXPECT_FALSE(second.registered);
  EXPECT_TRUE(second.dataControllerNames().empty());
  // The last component now differs, and sharing the leading "Testing" is no clash.
  EXPECT_TRUE(second.registerDataController<OtherPanel>("Testing;Image Set Panel 2"));
  EXPECT_EQ(first->dataControllerNames(), std::vector<std::string>{"Testing;Image Set Panel"});
  EXPECT_EQ(first->dataControllerName(typeid(ImageSetPanel)), "Testing;Image Set Panel");
  // The earlier attempt to register OtherPanel here failed, and the success in the second factory
  // does not show in the first.
  EXPECT_EQ(first->dataControllerName(typeid(OtherPanel)), "");
}

TEST_F(ControllerFactoryTest, DataControllerCreatorTestsUnlessItsNameIsAskedFor) {
  TestControllerFactory factory;
  auto set = makeImageSet("set");
  const DataList images{set.get()};

  EXPECT_EQ(factory.compatibleDataControllers(images), std::vector<std::string>{"Testing;Image Set Panel"});
  EXPECT_TRUE(factory.compatibleDataControllers(DataList{}).empty());
  EXPECT_EQ(ImageSetPanel::made, 0);  // asking made no panel

  // Both the full name and its last component find the panel.
  for (const char* name : {"Testing;Image Set Panel", "Image Set Panel"}) {
    std::unique_ptr<DataController> panel(factory.createDataController(name, images));
    ASSERT_NE(panel, nullptr) << name;
    EXPECT_EQ(panel->data()[0], set.get());
  }
  EXPECT_EQ(ImageSetPanel::made, 2);
  // The leading component alone names no panel.
  EXPECT_EQ(factory.createDataController("Testing", images), nullptr);
  // The name matches but the data does not, so nothing is created and the count stays at 2.
  EXPECT_EQ(factory.createDataController("Image Set Panel", DataList{}), nullptr);
  EXPECT_EQ(ImageSetPanel::made, 2);
}

TEST_F(ControllerFactoryTest, RegistryAsksTheFactoriesInOrder) {
  registerFactories();
  ParameterAlgorithm withPanel;
  PlainAlgorithm withoutPanel;
  std::unique_ptr<AlgorithmController> panel(FactoryRegistry::instance().createController(&withPanel));
  ASSERT_NE(dynamic_cast<DefaultAlgorithmController*>(panel.get()), nullptr);
  EXPECT_TRUE(static_cast<DefaultAlgorithmController*>(panel.get())->closeAfterCompute());
  // The registry itself has no fallback: if no factory offers a panel, the result is null. The
  // main window supplies a default one, as the next test shows.
  EXPECT_EQ(FactoryRegistry::instance().createController(&withoutPanel), nullptr);
  EXPECT_EQ(FactoryRegistry::instance().createController(nullptr), nullptr);

  auto set = makeImageSet("set");
  std::unique_ptr<DataController> data(FactoryRegistry::instance().createDataController("Image Set Panel", {set.get()}));
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(FactoryRegistry::instance().compatibleDataControllers({set.get()}),
            std::vector<std::string>{"Testing;Image Set Panel"});
}

TEST_F(ControllerFactoryTest, MainWindowOpensAlgorithmsWithTheirPanelsAndClosesThem) {
  registerFactories();
  MainWindowBase window;
  {
    // Collects log messages while in scope, so the refusal can be checked by its single warning.
    Log::Capture log;
    EXPECT_EQ(window.openAlgorithm("Test.Parameters"), nullptr);  // nothing selected
    EXPECT_EQ(log.count(Log::Warning, "MainWindowBase"), 1u);
  }
  // With data present, the call that has just failed succeeds without any explicit selection.
  window.addData(makeImageSet("input"));

  AlgorithmController* own = window.openAlgorithm("Test.Parameters");
  ASSERT_NE(dynamic_cast<DefaultAlgorithmController*>(own), nullptr);
  EXPECT_TRUE(static_cast<DefaultAlgorithmController*>(own)->closeAfterCompute());
  EXPECT_EQ(own->mainWindowBase(), &window);
  EXPECT_EQ(own->title(), "Parameters");
  AlgorithmController* generic = window.openAlgorithm("Test.Plain");
  ASSERT_NE(dynamic_cast<DefaultAlgorithmController*>(generic), nullptr);  // the fallback
  // The fallback stays open after computing, unlike the panel made by the test factory.
  EXPECT_FALSE(static_cast<DefaultAlgorithmController*>(generic)->closeAfterCompute());
  EXPECT_EQ(window.controller("Test.Parameters"), own);
  EXPECT_EQ(window.controller("Test.Plain"), generic);
  EXPECT_EQ(window.controllers().size(), 2u);

  // closeAfterCompute: the panel is closed once the event loop runs again.
  EXPECT_EQ(own->runAlgorithm(), 0);
  // Still listed, since closing waits for the event loop. A panel can thus finish its own call
  // before it goes.
  EXPECT_EQ(window.controllers().size(), 2u);
  QCoreApplication::processEvents();
  // After the events have run, own no longer names an open panel and must not be used.
  EXPECT_EQ(window.controller("Test.Parameters"), nullptr);
  EXPECT_EQ(window.controllers().size(), 1u);
}

TEST_F(ControllerFactoryTest, RemovingDataClosesThePanelsThatUseIt) {
  registerFactories();
  MainWindowBase window;
  Data* input = window.addData(makeImageSet("input"));
  DataController* panel = window.openDataController("Image Set Panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(window.controller("Image Set Panel"), panel);
  EXPECT_EQ(window.controller("Testing;Image Set Panel"), panel);
  EXPECT_EQ(panel->name(), "Testing;Image Set Panel");
  EXPECT_EQ(panel->title(), "Image Set Panel");
  ASSERT_NE(window.openAlgorithm("Test.Plain"), nullptr);
  // Added after both panels were opened, so neither uses it. It is the one data set left at the
  // end.
  window.addData(makeImageSet("other"));
  EXPECT_EQ(window.controllers().size(), 2u);

  // The signal is counted while the data is being removed. The pointers are only collected, never
  // followed.
  std::vector<Controller*> closing;
  QObject::connect(&window, &MainWindowBase::controllerClosing, [&](Controller* c) { closing.push_back(c); });
  EXPECT_TRUE(window.removeData(input));
  EXPECT_EQ(closing.size(), 2u);
  EXPECT_TRUE(window.controllers().empty());
  EXPECT_EQ(window.data().size(), 1u);
  // The pointer is stale by now and serves only for a lookup that finds nothing.
  EXPECT_FALSE(window.removeData(input));
}

}  // namespace
}  // namespace Velkaron::Testing
