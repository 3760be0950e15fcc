// The hybrid simulation panel offscreen: media list, tissue editor, convolution rows, limits,
// copy and paste of the configuration.

#include "tests/support/TestHelpers.h"
#include "us/simulation/UltrasoundSimulationHybridController.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/simulation/SmallNoiseVolumes.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// Two layers split along y: the first 8 of 24 rows are label 1, the other 16 label 2. At spacing
// 1.5 the cube measures 36 along each axis, 12 of it fat along y. The names are attached to the
// label values as a component of the set.
std::unique_ptr<SharedImageSet> panelLabels() {
  auto image = std::make_unique<TypedImage<uint8_t>>(24, 24, 24);
  image->setSpacing(Eigen::Vector3d::Constant(1.5), true);
  for (int z = 0; z < 24; ++z)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x)
        image->at(x, y, z) = y < 8 ? 1 : 2;
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Label);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  auto* labels = set->components().getOrCreate<LabelDataComponent>();
  labels->setLabel(1, "Fat");
  labels->setLabel(2, "Liver");
  return set;
}

// Fixture for the hybrid panel, which needs both an OpenGL context and an OpenCL device and is
// skipped if either is absent. Shaders and factories are registered before the window is built,
// and the label map is the one input the panel is opened on. The fixture's address marks its
// factories, so TearDown can remove just those.
class HybridSimulationPanel : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    GL::ContextManager& manager = GL::ContextManager::get();
    if (!manager.isAvailable() || !manager.ensureLocalContext())
      VELKARON_SKIP_WITHOUT_DEVICE() << "no OpenGL context";
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    Resource::addRepository(&shaders);
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<USAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    window = std::make_unique<MainWindowBase>();
    labels = window->addData(panelLabels());
  }
  void TearDown() override {
    // The window goes first because the panels it holds came from the registered factories and may
    // still use the shaders while they are destroyed.
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    Resource::removeRepository(&shaders);
    Velkaron::Testing::GuiTest::TearDown();
  }
  // Selects the label map without a sweep, then opens the panel on it. Null from the lookup or the
  // cast becomes an exception; the window keeps the panel, so callers must not delete it.
  UltrasoundSimulationHybridController& open() {
    window->setSelectedData({labels});
    auto* panel =
        dynamic_cast<UltrasoundSimulationHybridController*>(window->openAlgorithm("US.UltrasoundSimulationHybrid"));
    if (!panel)
      throw std::runtime_error("no hybrid simulation panel");
    return *panel;
  }
  // Looks for both object name and type, so a widget with the right name but another class counts
  // as missing. Throwing puts the name into the failure message, where a null pointer would crash
  // the test.
  template <typename T>
  static T* child(QWidget& panel, const char* name) {
    T* widget = panel.findChild<T*>(name);
    if (!widget)
      throw std::runtime_error(std::string("no control ") + name);
    return widget;
  }

  Velkaron::Test::SmallNoiseVolumes smallNoise;
  Repository_VelkaronUS shaders;
  std::unique_ptr<MainWindowBase> window;
  Data* labels = nullptr;
  Dialogs::ScopedResponder quiet{[](const Dialogs::Request&) { return std::nullopt; }};
};

// Values move both ways here: updateGUI copies the algorithm's settings into the widgets, while
// onParsChanged and the widgets' own signals write them back. The steps share one panel and build
// on each other, so their order matters.
TEST_F(HybridSimulationPanel, ControlsTissueEditorAndLimits) {
  UltrasoundSimulationHybridController& panel = open();
  auto* algorithm = static_cast<UltrasoundSimulationHybrid*>(panel.algorithm());
  EXPECT_EQ(algorithm->gain, 0.0) << "init writes the gain 0";
  EXPECT_NE(panel.sweepDefinitionPanel(), nullptr) << "no sweep: the splines panel is embedded";
  EXPECT_TRUE(panel.property("expandable").toBool());

  // Its own fields show their numbers as a person writes them, never padded with zeros.
  EXPECT_EQ(child<QDoubleSpinBox>(panel, "doubleSpinBoxElementHeight")->text(), "2 mm");
  EXPECT_EQ(child<QDoubleSpinBox>(panel, "doubleSpinBox_intensityThreshold")->text(), "1e-06");
  EXPECT_EQ(child<QDoubleSpinBox>(panel, "doubleSpinBox_reflectFactor")->text(), "1");

  auto* tabs = child<QTabWidget>(panel, "tabWidget");
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_EQ(tabs->tabText(0), "Ray");
  EXPECT_EQ(tabs->tabText(1), " Conv.");
  EXPECT_EQ(tabs->currentIndex(), 0);

  // 17 media in numeric order; liver shows its impedance / 100000.
  auto* media = child<QComboBox>(panel, "comboBox_Medium");
  ASSERT_EQ(media->count(), 17);
  EXPECT_EQ(media->itemText(0), "01 - Background");
  EXPECT_EQ(media->itemText(16), "17 - Air");
  // The number in an entry is its index plus one, so index 10 reads 11.
  media->setCurrentIndex(10);
  EXPECT_EQ(media->currentText(), "11 - Liver");
  auto* z = child<QDoubleSpinBox>(panel, "doubleSpinBox_PropZ");
  // The box holds 1.6324, the impedance 163240 divided by 100000; the e5 is only part of the
  // displayed text.
  EXPECT_EQ(z->text(), "1.6324e5");
  // Saving multiplies by 100000 again; nothing changes before "Save Current Tissue".
  z->setValue(1.7);
  EXPECT_FLOAT_EQ(algorithm->tissueProperties(Medium::Liver)->tissueParameters.impedance, 163240.0f);
  panel.onSaveAcParam();
  EXPECT_FLOAT_EQ(algorithm->tissueProperties(Medium::Liver)->tissueParameters.impedance, 170000.0f);
  // Reset returns to the original 1.6324, not to the 1.7 saved just before.
  panel.onResetAcParam();
  EXPECT_EQ(z->text(), "1.6324e5");

  // Convolution rows; 6 sub-runs show row 4 and become 4.
  auto* runs = child<QComboBox>(panel, "comboBoxConvolutionParallelRuns");
  ASSERT_EQ(runs->count(), 5);
  EXPECT_EQ(runs->itemText(0), "Do not use convolution");
  EXPECT_EQ(runs->itemText(2), "Run convolution in 2 sub-runs (default)");
  EXPECT_EQ(runs->itemText(3), "Run convolution in 3 sub-runs");
  Properties six;
  six.setParam("convolutionParallelRuns", 6);
  six.setParam("soundSpeed", 1555.5);
  algorithm->configure(&six);
  panel.updateGUI();
  EXPECT_EQ(runs->currentIndex(), 4);
  EXPECT_EQ(child<QLabel>(panel, "labelSoundSpeedValue")->text(), "1555.5");
  // The box has rows 0 to 4, so 6 could only be shown as the last one. Reading the box back then
  // gives the algorithm 4, and the configured 6 is lost.
  panel.onParsChanged();
  EXPECT_EQ(algorithm->convolutionParallelRuns, 4);
  // A slider's label follows it at once.
  child<QSlider>(panel, "sliderFocusDepth")->setValue(77);
  EXPECT_EQ(child<QLabel>(panel, "labelFocusDepthValue")->text(), "77");
  EXPECT_EQ(algorithm->focusDepth, 77.0);

  // Limits the pipeline accepts: two lines and elevation rays at least, even Hilbert lengths.
  EXPECT_EQ(child<QSpinBox>(panel, "spinBoxScanLines")->minimum(), 2);
  EXPECT_EQ(child<QSpinBox>(panel, "spinBoxElevationRayCount")->minimum(), 2);
  // An odd length is lowered to the even number below it, so 9 arrives as 8.
  child<QSpinBox>(panel, "spinBoxHilbertLength")->setValue(9);
  EXPECT_EQ(algorithm->hilbertLength, 8);
  // Envelope off disables the Hilbert box and reaches the algorithm.
  child<QCheckBox>(panel, "checkBoxEnvelope")->click();
  EXPECT_FALSE(algorithm->envelope);
  EXPECT_FALSE(child<QSpinBox>(panel, "spinBoxHilbertLength")->isEnabled());
  EXPECT_TRUE(child<QCheckBox>(panel, "checkBoxDataFlipY")->isChecked() == algorithm->dataFlipY);
}

// Carries settings from the panel's algorithm to a second algorithm with its own controller; the
// clipboard is the only link between the two.
TEST_F(HybridSimulationPanel, CopyAndPasteCarryTheConfigurationAndABadClipboardChangesNothing) {
  UltrasoundSimulationHybridController& first = open();
  auto* a = static_cast<UltrasoundSimulationHybrid*>(first.algorithm());
  child<QSpinBox>(first, "spinBoxScanLines")->setValue(96);
  // Set on the algorithm directly, past the panel's controls. The copied text has to include it,
  // or the two tissue tables compared below would differ.
  a->setTissueProperties(Medium::Fat, 1450, 1.38e5f, 0.6f, 0.2f, 0.3f, 0.1f);
  // Through the action menu, as a user does.
  QMenu menu;
  first.fillActionMenu(&menu);
  QAction* copy = nullptr;
  QAction* paste = nullptr;
  // The actions are found by their visible text, so a renamed entry leaves its pointer null and
  // the assertions below stop the test.
  for (QAction* action : menu.actions()) {
    if (action->text() == "Copy configuration")
      copy = action;
    if (action->text() == "Paste configuration")
      paste = action;
  }
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(paste, nullptr);
  if (DefaultControllerDecorator* decorator = first.decorator()) {
    EXPECT_GE(decorator->buildActionMenu()->actions().size(), 3);
  }
  copy->trigger();
  EXPECT_EQ(window->statusBar()->currentMessage(), "Algorithm configuration copied to clipboard!");

  auto second = std::make_unique<UltrasoundSimulationHybrid>(static_cast<SharedImageSet*>(labels), nullptr);
  second->envelope = false;
  // Built by hand, so the test itself has to hand over the window, whose status bar shows the
  // messages, and call init. The controller is declared after the algorithm it points to and is
  // therefore destroyed before it.
  UltrasoundSimulationHybridController other(second.get());
  other.setMainWindowBase(window.get());
  other.init();
  other.pasteConfiguration();
  EXPECT_EQ(window->statusBar()->currentMessage(), "Algorithm configuration copied from clipboard!");
  EXPECT_EQ(second->linesCount, 96);
  EXPECT_EQ(second->tissues(), a->tissues());
  EXPECT_EQ(child<QSpinBox>(other, "spinBoxScanLines")->value(), 96);

  // Not a configuration: reported, nothing changes.
  QApplication::clipboard()->setText("<block name=\"\"><param name=\"linesCount\" value=");
  other.pasteConfiguration();
  EXPECT_EQ(window->statusBar()->currentMessage(), "Impossible to copy configuration from clipboard");
  EXPECT_EQ(second->linesCount, 96);
}

TEST_F(HybridSimulationPanel, SimulateSweepAddsTheSimulatedSweep) {
  UltrasoundSimulationHybridController& panel = open();
  auto* algorithm = static_cast<UltrasoundSimulationHybrid*>(panel.algorithm());
  Properties small;
  Properties* splines = small.addSubProperties("SyntheticUltrasoundSweepAlgorithm");
  splines->setParam("frameCount", 3);
  splines->setParam("depth", 20.0);
  splines->setParam("probeWidth", 20.0);
  // Points are a flat list of x y z triples: three positions, (-4, -16, 0), (0, -16, 0) and (4,
  // -16, 0), and below them a single direction point, (0, 40, 0).
  splines->addSubProperties("transducerSpline")->setParam("points", std::string("-4 -16 0 0 -16 0 4 -16 0"));
  splines->addSubProperties("directionSpline")->setParam("points", std::string("0 40 0"));
  small.setParam("linesCount", 16);
  small.setParam("axialSamplePoints", 48);
  small.setParam("noiseSizeScale", 1.0);
  algorithm->configure(&small);
  // configure changed the algorithm without the widgets; refreshing them keeps a later read-back
  // from restoring old values.
  panel.updateGUI();
  const size_t before = window->data().size();
  child<QPushButton>(panel, "pushButtonSimulateSweep")->click();
  EXPECT_EQ(algorithm->status(), Algorithm::Success);
  EXPECT_EQ(window->data().size(), before + 1);
}

// Runs the algorithm without a panel and checks the lines it leaves in the window's annotation
// model for the label map. The same slice is computed three times: mode off, mode on, and mode on
// without a progress target.
TEST_F(HybridSimulationPanel, GeometryTestDrawsTheOuterScanLinesInTheWindow) {
  auto* labelMap = static_cast<SharedImageSet*>(labels);
  UltrasoundSimulationHybrid algorithm(labelMap, nullptr);
  algorithm.setRayTracingParams(16, 2, 32, 0, 1e-6f, 1.0f);
  algorithm.depth = 20;
  algorithm.lateralWidth = 10;
  FrameGeometryLinear geometry(CoordinateSystem::Image);
  geometry.setWidth(10);
  geometry.setDepth(20);
  geometry.setOffset(Eigen::Vector2d(0, -10));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
  const Slice slice(pose, 10, 10);
  // Holds the global geometryTestMode for one scope. The destructor also runs when an ASSERT
  // leaves the test early, so the mode cannot leak into later tests. It writes 0 and not the
  // previous value, so a nested scope would not restore the outer one.
  struct TestMode {
    explicit TestMode(unsigned char mode) { geometryTestMode = mode; }
    ~TestMode() { geometryTestMode = 0; }
  };
  const auto lines = [&] { return window->annotationModel().getAnnotations(labels); };

  {
    TestMode off(0);
    // The progress object is the algorithm's link to the window, and it stays set for the second
    // run as well.
    algorithm.setProgress(&window->progress());
    algorithm.computeSlice(slice, &geometry);
    EXPECT_TRUE(lines().empty()) << "no geometry test, no lines";
  }
  {
    TestMode on(1);
    algorithm.computeSlice(slice, &geometry);
  }
  // Line 0 starts at -W/2 on the top of the frame, the last at +W/2; both run the depth down.
  const std::vector<InteractiveObject*> drawn = lines();
  ASSERT_EQ(drawn.size(), 2u);
  // Follows from the pose and the geometry: x is 1 - 5 = -4 and 1 + 5 = 6, the top is 2 - 10 = -8,
  // the bottom -8 + 20 = 12, and z is the pose's 3. The loop compares by index, so the line at -4
  // must come first.
  const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> expected{
      {{-4, -8, 3}, {-4, 12, 3}}, {{6, -8, 3}, {6, 12, 3}}};
  for (size_t i = 0; i < 2; ++i) {
    const auto* line = dynamic_cast<const GlLine*>(drawn[i]->object());
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->points().size(), 2u);
    EXPECT_TRUE(line->points()[0].isApprox(expected[i].first, 1e-9)) << line->points()[0].transpose();
    EXPECT_TRUE(line->points()[1].isApprox(expected[i].second, 1e-9)) << line->points()[1].transpose();
    EXPECT_FALSE(drawn[i]->views().empty()) << "drawn in the views";
  }
  // Reporting to no main window (the command line): the test frame, no lines, no failure.
  algorithm.setProgress(nullptr);
  {
    TestMode on(1);
    algorithm.computeSlice(slice, &geometry);
  }
  // These are still the two lines of the second run: the third neither adds nor removes any, yet
  // it leaves a current frame.
  EXPECT_EQ(lines().size(), 2u);
  ASSERT_NE(algorithm.currentFrame(), nullptr);
}

}  // namespace
}  // namespace Velkaron::US
