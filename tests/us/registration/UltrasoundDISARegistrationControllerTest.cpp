// The DISA registration panel, offscreen: "Initialize Pose" and the embedded descriptor panel.

#include "tests/support/TestHelpers.h"
#include "us/registration/UltrasoundDISARegistrationController.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnData.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/registration/DisaTestData.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/Repository_VelkaronUSModels.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

/// The host's panel of the descriptor registration, as the workstation registers it.
class HostPanels : public AlgorithmControllerFactory {
public:
  // Serves one algorithm type. The cast gives null for anything else, and the null return then
  // says that this factory has no panel for it.
  AlgorithmController* create(Algorithm* algorithm) const override {
    if (auto* descriptors = dynamic_cast<DescriptorsRegistrationAlgorithm*>(algorithm))
      return new DescriptorsRegistrationController(descriptors);
    return nullptr;
  }
};

// Keeps the two resource repositories for the whole suite, while the volume and the window are
// made anew for each test. A test builds its ultrasound first and passes an algorithm over it to
// open(), which makes the panel.
class UltrasoundDISARegistrationPanel : public Velkaron::Testing::GuiTest {
protected:
  static void SetUpTestSuite() {
    GuiTest::SetUpTestSuite();
    shaders() = std::make_unique<Repository_VelkaronUS>();
    // Takes a bare pointer, so ownership stays with the static holder, which keeps the repository
    // alive from one test to the next.
    Resource::addRepository(shaders().get());
    models() = std::make_unique<Repository_VelkaronUSModels>();
    Resource::addRepository(models().get());
  }
  static void TearDownTestSuite() {
    models().reset();
    shaders().reset();
  }
  // The function-local static is built on first use and needs no definition outside the class.
  // Returning a reference lets the suite's set-up fill the holder and its tear-down empty it.
  static std::unique_ptr<Repository_VelkaronUS>& shaders() {
    static std::unique_ptr<Repository_VelkaronUS> r;
    return r;
  }
  static std::unique_ptr<Repository_VelkaronUSModels>& models() {
    static std::unique_ptr<Repository_VelkaronUSModels> r;
    return r;
  }

  void SetUp() override {
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    // Registered with the fixture as owner, which is the key TearDown() uses to take the factory
    // out again.
    FactoryRegistry::instance().addControllerFactory(std::make_unique<HostPanels>(), this);
    ct = Testing::disaPhantomCt();
    window = std::make_unique<MainWindowBase>();
  }
  // Goes from the dependent to what it depends on: the panel was given bare pointers to the window
  // and the algorithm, so it must go first. If SetUp() stopped early, the pointers are still null
  // and reset() does nothing.
  void TearDown() override {
    panel.reset();
    window.reset();
    algorithm.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }
  // The fixture takes ownership before the panel is created, because the panel is made on the bare
  // pointer. The window is handed over before init().
  void open(std::unique_ptr<UltrasoundDISARegistrationAlgorithm> disa) {
    algorithm = std::move(disa);
    algorithm->spacing = 3.0;
    panel.reset(dynamic_cast<UltrasoundDISARegistrationController*>(USAlgorithmControllerFactory().create(algorithm.get())));
    ASSERT_NE(panel, nullptr);
    panel->setMainWindowBase(window.get());
    panel->init();
  }

  // Members are destroyed in reverse order, so this order gives panel, window, algorithm, volume,
  // the same sequence as in TearDown().
  std::unique_ptr<SharedImageSet> ct;
  std::unique_ptr<UltrasoundDISARegistrationAlgorithm> algorithm;
  std::unique_ptr<MainWindowBase> window;
  std::unique_ptr<UltrasoundDISARegistrationController> panel;
};

TEST_F(UltrasoundDISARegistrationPanel, InitializePosePlacesTheUltrasoundOnTheVolumeCentre) {
  auto us = Testing::phantomUltrasoundVolume(Testing::phantomUltrasoundPose(), 12);
  open(std::make_unique<UltrasoundDISARegistrationAlgorithm>(*us, *ct, nullptr));
  ASSERT_NE(panel->initializeButton(), nullptr);
  EXPECT_EQ(panel->initializeButton()->text(), "Initialize Pose");
  // Right under Compute, however tall the panel: the room to spare stays below.
  panel->resize(320, 1600);
  // Forces the layout to run now. Without it the new size could wait for the event loop, and the
  // geometry read below would be stale.
  panel->layout()->activate();
  // QRect::bottom() is top + height - 1, so a gap equal to the spacing reads one higher. With a
  // spacing of 6, a button at 10 and 20 high has its bottom at 29, the next one starts at 36, and
  // the difference is 7. The bound leaves one pixel more.
  EXPECT_LE(panel->initializeButton()->geometry().top() - panel->computeButton()->geometry().bottom(),
            panel->layout()->spacing() + 2);
  // Copied into a matrix of its own before the click, since the click rewrites the pose it is
  // compared with.
  const Eigen::Matrix3d rotation = us->matrixToWorld().topLeftCorner<3, 3>();
  panel->initializeButton()->click();
  // The first three rows of the last column are the translation, the world position of the image's
  // origin.
  const Eigen::Vector3d placed = us->matrixToWorld().block<3, 1>(0, 3);
  const Eigen::Vector3d centre = ct->matrixToWorld().block<3, 1>(0, 3);
  EXPECT_LT((placed - centre).norm(), 1e-9);
  const Eigen::Matrix3d kept = us->matrixToWorld().topLeftCorner<3, 3>();
  EXPECT_TRUE(kept.isApprox(rotation));
  EXPECT_EQ(algorithm->registrationAlgorithm()->poseHistory().size(), 2u);
}

TEST_F(UltrasoundDISARegistrationPanel, AdvancedEmbedsOneSimplifiedDescriptorPanelWithSweepPoints) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair(false, 5);
  Testing::toEchoes(*pair.sweep);
  open(std::make_unique<UltrasoundDISARegistrationAlgorithm>(*pair.sweep, *ct, nullptr));
  EXPECT_EQ(panel->advancedBox()->text(), "Advanced");
  // Nothing is embedded until the box is ticked, so the panel has to come from the tick below.
  EXPECT_EQ(panel->advancedPanel(), nullptr);
  panel->advancedBox()->setChecked(true);  // prepares the algorithm first
  ASSERT_NE(algorithm->registrationAlgorithm(), nullptr);
  DescriptorsRegistrationController* advanced = panel->advancedPanel();
  ASSERT_NE(advanced, nullptr);
  EXPECT_TRUE(advanced->simplifiedMode());
  EXPECT_TRUE(advanced->computeButton()->isHidden());
  ASSERT_NE(advanced->decorator(), nullptr);
  EXPECT_EQ(advanced->decorator()->title(), "Registration Settings");
  EXPECT_FALSE(advanced->decorator()->showCloseButton());
  // Right under "Advanced", however tall the panel: the room to spare stays below.
  QWidget* place = advanced->decorator()->parentWidget();
  ASSERT_NE(place, nullptr);
  EXPECT_EQ(place->parentWidget(), panel.get());
  // Sets the geometry on the layout itself, which places the children at once without resizing or
  // showing the panel.
  panel->layout()->setGeometry(QRect(0, 0, 320, 1600));
  EXPECT_LE(place->geometry().top() - panel->advancedBox()->geometry().bottom(), panel->layout()->spacing() + 2);
  // Under that title its form at once (no empty heading), each row labelled for a person.
  EXPECT_EQ(advanced->layout()->indexOf(advanced->parametersWidget()), 0);
  const auto* form = qobject_cast<QFormLayout*>(advanced->parametersWidget()->layout());
  ASSERT_NE(form, nullptr);
  // A field without a label gives an empty string, so the comparison fails with a readable message
  // instead of reading through null.
  const auto labelOf = [&](const char* key) {
    const auto* label = qobject_cast<QLabel*>(form->labelForField(advanced->parametersWidget()->control(key)));
    return label ? label->text() : QString();
  };
  EXPECT_EQ(labelOf("spacing"), "Feature spacing");
  EXPECT_EQ(labelOf("weightByIntensity"), "Ignore empty surround");
  ASSERT_NE(advanced->points(), nullptr);
  ASSERT_NE(advanced->pointManipulator(), nullptr);
  EXPECT_EQ(advanced->algorithm(), algorithm->registrationAlgorithm().get());
  panel->advancedBox()->setChecked(false);
  // The old controller is still read after the box is cleared, so clearing must detach its
  // decorator without deleting the controller at once.
  EXPECT_EQ(advanced->decorator(), nullptr);

  // Each preparation (switching on again, placing the pose) makes a new descriptor
  // registration; the shown panel always edits the current one.
  panel->advancedBox()->setChecked(true);
  // Fetched again, not reused from above, because ticking the box may have replaced the
  // controller. The same holds after the click on the pose button.
  DescriptorsRegistrationController* again = panel->advancedPanel();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->algorithm(), algorithm->registrationAlgorithm().get());
  ASSERT_NE(again->decorator(), nullptr);
  EXPECT_EQ(again->decorator()->title(), "Registration Settings");
  EXPECT_TRUE(again->simplifiedMode());
  panel->initializeButton()->click();
  DescriptorsRegistrationController* placed = panel->advancedPanel();
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->algorithm(), algorithm->registrationAlgorithm().get());
  ASSERT_NE(placed->decorator(), nullptr);
  EXPECT_EQ(placed->decorator()->title(), "Registration Settings");
  // The search goes through the whole child tree, so a decorator left behind by the replaced panel
  // would raise the count to 2.
  EXPECT_EQ(panel->findChildren<DefaultControllerDecorator*>().size(), 1) << "the replaced panel left the window";
}

}  // namespace
}  // namespace Velkaron::US
