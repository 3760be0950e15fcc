// The slice-to-volume registration panel, offscreen: what it shows for two or three inputs, the
// ML controls, the optimisation dialog laid out with a motion panel, runs asked for by the
// motion panel, probe deformation changes made elsewhere and a failed run.
#include "us/registration/SliceToVolumeRegistrationController.h"

#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PlotView.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/FactoryRegistry.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "sdk/reg/Optimizer.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace Velkaron::US::Testing {
namespace {

// Opens the panel on a phantom sweep and CT without a user: tests set widgets or emit signals,
// then read the result from the widgets, the dialog or the algorithm. The panel works on plain
// pointers to the algorithm and the window, which the fixture owns.
class SliceToVolumePanelTest : public PluginShadersTest {
protected:
  static void SetUpTestSuite() {
    // Qt needs the application object before the first widget is constructed.
    Velkaron::Testing::ensureQApplication();
    PluginShadersTest::SetUpTestSuite();
  }
  void SetUp() override {
    PluginShadersTest::SetUp();
    pair = Velkaron::Testing::makePhantomPair();
    // Registered under `this` as owner, the key by which TearDown() removes it again. Left behind,
    // it would still be registered when the next test adds its own.
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    window = std::make_unique<MainWindowBase>();
  }
  void TearDown() override {
    // The panel goes first because it points to both the algorithm and the window; the algorithm
    // in turn points into `pair`, which lives until the fixture is destroyed.
    panel.reset();
    algorithm.reset();
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    PluginShadersTest::TearDown();
  }
  /// The panel on the pair, opened as the window opens panels (the data it was made on told).
  void open(DataList inputs = {}) {
    // The constructor takes the volume before the sweep, while the factory info lists the sweep
    // first. A third input reaches the panel through the factory info alone, so that must be set
    // before init().
    algorithm = std::make_unique<SliceToVolumeRegistrationAlgorithm>(pair.volume.get(), pair.sweep.get());
    algorithm->setFactoryInfo({"US.SliceToVolumeRegistration", "Slice to Volume Registration",
                               inputs.empty() ? DataList{pair.sweep.get(), pair.volume.get()} : inputs});
    panel = std::make_unique<SliceToVolumeRegistrationController>(algorithm.get());
    panel->setMainWindowBase(window.get());
    panel->init();
  }
  template <typename W>
  W* control(const char* name) {
    // Matches both type and object name. Asking for QWidget finds a control whose exact class does
    // not matter to the test.
    W* widget = panel->findChild<W*>(name);
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  Velkaron::Testing::PhantomPair pair;
  std::unique_ptr<MainWindowBase> window;
  std::unique_ptr<SliceToVolumeRegistrationAlgorithm> algorithm;
  std::unique_ptr<SliceToVolumeRegistrationController> panel;
};

TEST_F(SliceToVolumePanelTest, ResliceOnlyWithADistanceVolumeAsThirdInput) {
  open();
  // isHidden() reports the widget's own hidden state, whereas isVisible() would also be false
  // whenever the parent is not on screen.
  EXPECT_TRUE(control<QPushButton>("pushButtonReslice")->isHidden());
  EXPECT_TRUE(control<QWidget>("checkBoxResliceInvert")->isHidden());
  EXPECT_EQ(control<QComboBox>("comboBoxSimilarity")->currentText(), "LC2");
  EXPECT_EQ(control<QLabel>("valueGain")->text(), "50");
  ASSERT_TRUE(panel->plotView());
  EXPECT_EQ(panel->plotView()->curves().size(), 2u);
  EXPECT_EQ(panel->plotView()->xAxisLabel(), "evaluation");
  // open() replaces the algorithm before the panel, so the old panel must be gone first or it
  // would point to a destroyed algorithm.
  panel.reset();

  // An empty set is enough: its presence as third input is what brings up the reslice controls.
  SharedImageSet distance;
  open(DataList{pair.sweep.get(), pair.volume.get(), &distance});
  EXPECT_FALSE(control<QPushButton>("pushButtonReslice")->isHidden());
  EXPECT_FALSE(control<QWidget>("checkBoxResliceInvert")->isHidden());
}

TEST_F(SliceToVolumePanelTest, MlControlsShowWithTheMlMeasureOnly) {
  open();
  auto* measure = control<QComboBox>("comboBoxSimilarity");
  auto* path = control<QLineEdit>("lineEditMLModelPath");
  EXPECT_TRUE(path->isHidden());
  // Index 7 is the learned measure; index 2, chosen further down, is one without a model.
  measure->setCurrentIndex(7);
  EXPECT_FALSE(path->isHidden());
  EXPECT_FALSE(control<QLabel>("label_5")->isHidden());
  path->setText("/models/similarity.yaml");
  EXPECT_EQ(algorithm->mLModelFilePath(), "/models/similarity.yaml");
  Properties withMl;
  panel->configuration(&withMl);
  EXPECT_EQ(withMl.param<std::string>("mLModelFilePath"), "/models/similarity.yaml");
  measure->setCurrentIndex(2);
  EXPECT_TRUE(path->isHidden());
  // A fresh object, since the path written into the first one would hide whether configuration()
  // leaves it out. The path was set earlier, so it is the measure that decides.
  Properties without;
  panel->configuration(&without);
  EXPECT_FALSE(without.hasParam("mLModelFilePath"));
}

TEST_F(SliceToVolumePanelTest, MotionPanelJoinsTheDialogAndAsksForRuns) {
  auto motionAlgorithm = std::make_unique<SweepMotion>(*pair.sweep);
  // Rigid motion gives the six parameters that the dialog's count and names below rely on.
  motionAlgorithm->setRigidMotion(true);
  ASSERT_EQ(motionAlgorithm->numberOfParameters(), 6);
  motionAlgorithm->setFactoryInfo({"US.SweepMotion", "Sweep Motion", DataList{pair.sweep.get()}});
  // Opened in the window before open(), so that the slice-to-volume panel finds the motion panel
  // there when it is set up.
  auto* motionPanel = dynamic_cast<SweepMotionController*>(window->openAlgorithm(std::move(motionAlgorithm)));
  ASSERT_TRUE(motionPanel);
  open();
  OptimizationDialog* dialog = panel->optimizationDialog();
  ASSERT_TRUE(dialog);
  // Thirty entries in blocks: 0 to 11 come first, 12 to 20 are the calibration, 21 to 26 the sweep
  // motion and 27 to 29 the last three. The names are checked at block edges, where a wrong offset
  // would show.
  ASSERT_EQ(dialog->numberOfParameters(), 12 + 9 + 6 + 3);
  EXPECT_EQ(dialog->parameterName(12), "Cal. Trans. X");
  EXPECT_EQ(dialog->parameterName(20), "Cal. Size Y");
  EXPECT_EQ(dialog->parameterName(21), "Sweep Motion 1");
  EXPECT_EQ(dialog->parameterName(26), "Sweep Motion 6");
  EXPECT_EQ(dialog->parameterName(29), "Gating Offset");
  EXPECT_NE(algorithm->motion(), nullptr);

  // The motion panel asks for a motion-only run: the registration entries are held.
  Q_EMIT motionPanel->runOptimizer(true);
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(dialog->isParameterChecked(i)) << i;
  ASSERT_TRUE(algorithm->optimizer());
  // Entries that are held still count: the optimizer keeps all 30 dimensions although the first
  // six are unchecked.
  EXPECT_EQ(algorithm->optimizer()->dimension(), 30);
  Q_EMIT motionPanel->runOptimizer(false);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(dialog->isParameterChecked(i)) << i;
}

TEST_F(SliceToVolumePanelTest, RunPlotsEveryEvaluation) {
  open();
  OptimizationDialog* dialog = panel->optimizationDialog();
  // Keeps the run short, yet leaves room for the ten points asked for below.
  dialog->setMaxEvaluations(12);
  Q_EMIT dialog->run();
  // Read straight after the signal, so the run has to finish within the emit.
  EXPECT_EQ(algorithm->status(), 0);
  ASSERT_TRUE(panel->plotView());
  EXPECT_GE(panel->plotView()->curves()[0].x.size(), 10u) << "one point per evaluation";
  EXPECT_TRUE(panel->plotView()->curves()[1].x.empty());
}

TEST_F(SliceToVolumePanelTest, ProbeDeformationChangedElsewhereMovesTheSliders) {
  auto probe = std::make_shared<GlProbeDeformation>();
  // Attached before open(), so the panel meets an existing deformation and must follow changes
  // made to it directly.
  pair.volume->setDeformation(probe, -1);
  open();
  EXPECT_TRUE(control<QWidget>("checkBoxDeformable")->property("checked").toBool());
  probe->setParameters({20.4, 49.6});
  // Sliders hold whole numbers, and the values are rounded, not cut: 20.4 shows as 20 and 49.6 as
  // 50.
  EXPECT_EQ(control<QSlider>("sliderCompression")->value(), 20);
  EXPECT_EQ(control<QSlider>("sliderDeformation")->value(), 50);
  EXPECT_EQ(control<QLabel>("valueDeformation")->text(), "50");
  // The simulation takes the exact percentage as a fraction, 20.4 / 100 = 0.204. Had the value
  // come back through the slider, it would be 0.20.
  EXPECT_FLOAT_EQ(algorithm->simulation().compression, 0.204f);
  EXPECT_FLOAT_EQ(algorithm->simulation().deformation, 0.496f);
}

TEST_F(SliceToVolumePanelTest, FailedRunIsReportedAndTheDialogIsNotLeftSilent) {
  open();
  std::vector<Dialogs::Request> shown;
  // Stands in for the user while in scope: it records each request and gives no answer. It must
  // exist before the run starts, and `shown`, which it fills by reference, is declared ahead of
  // it.
  Dialogs::ScopedResponder record([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    shown.push_back(request);
    return std::nullopt;
  });
  // A learned similarity without a model cannot score: the run fails.
  algorithm->setSimilarityMeasure(7);
  algorithm->setMLModelFilePath("");
  Q_EMIT panel->optimizationDialog()->run();
  EXPECT_EQ(algorithm->status(), 1);
  // Exactly one message, and the assertion keeps shown[0] from being read when there is none.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Could not compute registration!");
  // The title is the name that open() put into the factory info.
  EXPECT_EQ(shown[0].title, "Slice to Volume Registration");
}

}  // namespace
}  // namespace Velkaron::US::Testing
