// The ultrasound registration panel, offscreen: when "Compute" is possible, a 3D ultrasound
// input, the weighting items, the combo boxes, the probe-compression sliders following the
// deformation, advanced mode, the modules of open panels, and the result a run hands on.

#include "us/registration/UltrasoundRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/StatusBarProgress.h"
#include "sdk/core/Pose.h"
#include "sdk/reg/Optimizer.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/RegistrationResultsAlgorithm.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/gui/PluginPanelsTest.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SliceToVolumeRegistrationController.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/SweepRegPenaltyWidget.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace Velkaron::US {
namespace UltrasoundRegistrationControllerTestFile {

using Algo = UltrasoundRegistrationAlgorithm;

// A 3D ultrasound volume over the phantom's middle, 2 mm voxels.
std::unique_ptr<SharedImageSet> ultrasoundVolume() {
  auto image = std::make_unique<TypedImage<unsigned char>>(24, 24, 16);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  for (int z = 0; z < 16; ++z)
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x)
        image->at(x, y, z) = static_cast<unsigned char>(40 + 3 * x + 2 * y + z);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(DataModality::Ultrasound);
  set->setName("3D ultrasound");
  return set;
}

/// The registration as the panel runs it, followed by the test: `onProgress` is called at every
/// report of the run's progress, once the window's status bar shows it (the panel's progress
/// stays the parent, so its "Cancel" reaches the run as it does in use).
class FollowedRegistration : public Algo {
public:
  using Algo::Algo;
  void setProgress(Progress* progress) override {
    if (!progress) {
      Algo::setProgress(nullptr);
      return;
    }
    // Kept with the algorithm: the passes it prepares hold on to the progress they were given.
    m_followed.push_back(std::make_unique<NestedProgress>(progress));
    m_followed.back()->signalTaskProgress().connect(this, [this](int, int) {
      if (onProgress)
        onProgress();
    });
    Algo::setProgress(m_followed.back().get());
  }
  std::function<void()> onProgress;

private:
  std::vector<std::unique_ptr<NestedProgress>> m_followed;
};

class RegistrationPanel : public Velkaron::US::Testing::PluginPanelsTest {
protected:
  void TearDown() override {
    window.reset();
    PluginPanelsTest::TearDown();
  }

  /// Opens the registration on (first, CT) in the window, with `prepare` run on the algorithm
  /// first (a configuration as a workspace would bring).
  UltrasoundRegistrationController* open(SharedImageSet& first, const std::function<void(Algo&)>& prepare = {}) {
    auto made = std::make_unique<FollowedRegistration>(first, *pair.volume, nullptr);
    made->setFactoryInfo({"US.UltrasoundRegistration", "Ultrasound Registration", DataList({&first, pair.volume.get()})});
    if (prepare)
      prepare(*made);
    algorithm = made.get();
    panel = dynamic_cast<UltrasoundRegistrationController*>(window->openAlgorithm(std::move(made)));
    return panel;
  }
  template <typename T>
  T* child(const char* name) const {
    return panel->findChild<T*>(name);
  }
  QListWidget* passes() const { return child<QListWidget>("listWidget"); }
  QListWidget* weights() const { return child<QListWidget>("weightingModeList"); }
  QPushButton* compute() const { return child<QPushButton>("pushButtonCompute"); }

  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
  FollowedRegistration* algorithm = nullptr;
  UltrasoundRegistrationController* panel = nullptr;
};

TEST_F(RegistrationPanel, ComputeNeedsAPassOrThePreProcessedOutput) {
  ASSERT_NE(open(*pair.sweep), nullptr);
  ASSERT_EQ(passes()->count(), 3);
  EXPECT_EQ(passes()->item(0)->text(), "Translation Search");
  EXPECT_EQ(passes()->item(2)->text(), "Local Affine");
  EXPECT_FALSE(compute()->isEnabled()) << "a new algorithm runs no pass";
  passes()->item(1)->setCheckState(Qt::Checked);
  EXPECT_TRUE(compute()->isEnabled());
  passes()->item(1)->setCheckState(Qt::Unchecked);
  EXPECT_FALSE(compute()->isEnabled());
  child<QCheckBox>("checkBoxOutput")->setChecked(true);
  EXPECT_TRUE(compute()->isEnabled());
}

// However tall its dock, the panel keeps its controls together at the top: the groups follow
// each other at the layout's spacing, Compute right below them, and the pass list shows its
// three passes without scrolling.
TEST_F(RegistrationPanel, ControlsStayTogetherInATallPanel) {
  ASSERT_NE(open(*pair.sweep), nullptr);
  panel->resize(320, 1600);
  panel->layout()->activate();
  const int gap = panel->layout()->spacing() + 2;
  const QRect resolution = child<QGroupBox>("groupBoxResolution")->geometry();
  const QRect mode = child<QGroupBox>("groupBoxMode")->geometry();
  EXPECT_LE(mode.top() - resolution.bottom(), gap);
  EXPECT_EQ(child<QDoubleSpinBox>("doubleSpinBoxVolSpacing")->text(), "1 mm");  // never "1.00 mm"
  EXPECT_LE(compute()->geometry().bottom(), panel->sizeHint().height() + gap);
  EXPECT_GE(passes()->height(), 3 * passes()->sizeHintForRow(0));
  EXPECT_EQ(passes()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(RegistrationPanel, AThreeDimensionalUltrasoundInputHasNoSweepControls) {
  std::unique_ptr<SharedImageSet> us = ultrasoundVolume();
  ASSERT_NE(open(*us), nullptr);
  EXPECT_EQ(weights()->count(), 0);
  EXPECT_TRUE(weights()->isHidden());
  EXPECT_TRUE(child<QLabel>("labelWeightingMode")->isHidden());
  EXPECT_FALSE(child<QCheckBox>("checkBoxSliceBased")->isEnabled());
  EXPECT_TRUE(child<QGroupBox>("groupBoxWeight")->isHidden());
}

TEST_F(RegistrationPanel, WeightItemsFollowTheSweepAndDriveTheWeightingMode) {
  ASSERT_NE(open(*pair.sweep), nullptr);
  ASSERT_EQ(weights()->count(), 1) << "no landmarks without a penalty offering them";
  EXPECT_EQ(weights()->item(0)->text(), "Segmentation");
  EXPECT_TRUE(child<QGroupBox>("groupBoxWeight")->isHidden());
  weights()->item(0)->setCheckState(Qt::Checked);
  EXPECT_EQ(algorithm->weightingMode, Algo::SegmentationWeighting);
  EXPECT_FALSE(child<QGroupBox>("groupBoxWeight")->isHidden());
  EXPECT_TRUE(child<QComboBox>("weightingCombinationModeCombobox")->isHidden()) << "one kind: nothing to combine";
  weights()->item(0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(algorithm->weightingMode, 0);
  EXPECT_TRUE(child<QGroupBox>("groupBoxWeight")->isHidden());
}

TEST_F(RegistrationPanel, TheComboBoxesStartAtTheConfiguredValuesAndComputeKeepsThem) {
  ASSERT_NE(open(*pair.sweep, [](Algo& a) {
              a.initializationMode = Algo::DisaGlobal;
              a.weightingCombinationMode = Algo::WeightedArithmeticMean;
              a.weightingMode = Algo::SegmentationWeighting;
              a.transformationMode = 6;
            }),
            nullptr);
  EXPECT_EQ(child<QComboBox>("initializationCombobox")->currentText(), "DISA Global");
  EXPECT_EQ(child<QComboBox>("weightingCombinationModeCombobox")->currentText(), "Weighted Arithmetic Mean");
  EXPECT_EQ(weights()->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(passes()->item(1)->checkState(), Qt::Checked);
  EXPECT_EQ(passes()->item(2)->checkState(), Qt::Checked);
  panel->updatePars();
  EXPECT_EQ(algorithm->initializationMode, Algo::DisaGlobal);
  EXPECT_EQ(algorithm->weightingCombinationMode, Algo::WeightedArithmeticMean);
  EXPECT_EQ(algorithm->transformationMode, 6);
}

TEST_F(RegistrationPanel, TheSlidersFollowTheProbeCompressionRoundingHalvesUpward) {
  auto probe = std::make_shared<GlProbeDeformation>();
  pair.volume->setDeformation(probe, -1);
  ASSERT_NE(open(*pair.sweep), nullptr);
  EXPECT_TRUE(child<QCheckBox>("checkBoxProbeComp")->isChecked());
  EXPECT_FALSE(child<QGroupBox>("groupBoxProbeComp")->isHidden());
  auto* amplitude = child<QSlider>("horizontalSliderAmp");
  auto* propagation = child<QSlider>("horizontalSliderProp");
  struct Case {
    double p0, p1;
    int amplitude, propagation;
  };
  for (const Case& c : {Case{12.6, 3.4, 13, 3}, Case{20.0, -3.4, 20, -3}, Case{20.0, -2.5, 20, -2}}) {
    probe->setParameters({c.p0, c.p1});
    EXPECT_EQ(amplitude->value(), c.amplitude) << c.p0;
    EXPECT_EQ(propagation->value(), c.propagation) << c.p1;
    EXPECT_EQ(child<QLabel>("labelPropVal")->text(), QString::number(c.propagation));
  }
  // The sliders drive the deformation; without propagation only the amplitude is optimised.
  amplitude->setValue(30);
  std::vector<double> p;
  probe->parameters(p);
  EXPECT_NEAR(p[0], 30.0, 1e-9);
  child<QCheckBox>("checkBoxPropagation")->setChecked(false);
  EXPECT_EQ(probe->usedParameters(), std::vector<std::string>{"Radial amplitude"});
  child<QCheckBox>("checkBoxProbeComp")->setChecked(false);
  EXPECT_EQ(pair.volume->deformation(-1), nullptr);
  EXPECT_TRUE(child<QGroupBox>("groupBoxProbeComp")->isHidden());
}

TEST_F(RegistrationPanel, OpenModulePanelsShowTheirPenalties) {
  ASSERT_NE(open(*pair.sweep), nullptr);
  auto pointCorr = std::make_unique<SweepPointCorrAlgorithm>(*pair.sweep, *pair.volume, "");
  pointCorr->setFactoryInfo({"US.SweepPointCorr", "", DataList({pair.sweep.get(), pair.volume.get()})});
  SweepPointCorrAlgorithm* module = pointCorr.get();
  ASSERT_NE(window->openAlgorithm(std::move(pointCorr)), nullptr);
  EXPECT_EQ(panel->penaltyWidget()->pointCorr(), module);
  EXPECT_EQ(algorithm->penalty(), module);
  EXPECT_FALSE(panel->penaltyWidget()->findChild<QGroupBox*>("groupBoxPenalty")->isHidden());
  ASSERT_TRUE(window->closeAlgorithm(module));
  EXPECT_EQ(algorithm->penalty(), nullptr);
}

TEST_F(RegistrationPanel, AdvancedModeShowsTheLocalRigidRegistrationWithItsOptimiser) {
  std::unique_ptr<SharedImageSet> us = ultrasoundVolume();
  ASSERT_NE(open(*us, [](Algo& a) { a.targetVolumeSpacing = 4.0; }), nullptr);
  child<QCheckBox>("checkBoxAdvanced")->setChecked(true);
  ASSERT_NE(panel->advancedRegistration(), nullptr);
  EXPECT_FALSE(child<QWidget>("advancedWidget")->isHidden());
  EXPECT_TRUE(child<QCheckBox>("showOptimizerSettingsCheckbox")->isChecked());
  EXPECT_FALSE(compute()->isEnabled());
  OptimizationDialog* dialog = panel->optimizationDialog();
  ASSERT_EQ(dialog->numberOfParameters(), 6);
  EXPECT_EQ(dialog->parameterName(0), "Translation X");
  EXPECT_EQ(dialog->parameterName(5), "Rotation Z");
  EXPECT_EQ(dialog->method(), 34);
  child<QCheckBox>("showOptimizerSettingsCheckbox")->setChecked(false);
  EXPECT_TRUE(compute()->isEnabled());
  child<QCheckBox>("checkBoxAdvanced")->setChecked(false);
  EXPECT_EQ(panel->advancedRegistration(), nullptr);
  EXPECT_TRUE(child<QWidget>("advancedWidget")->isHidden());
}

TEST_F(RegistrationPanel, AdvancedModeForPredictionMapsEmbedsTheGlobalInitialisationPanel) {
  ASSERT_NE(open(*pair.sweep, [](Algo& a) { a.initializationMode = Algo::PredictionMaps; }), nullptr);
  child<QCheckBox>("checkBoxAdvanced")->setChecked(true);
  AlgorithmController* embedded = panel->advancedController();
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(embedded->algorithm(), algorithm->globalInitAlgorithm());
  ASSERT_NE(embedded->decorator(), nullptr);
  EXPECT_EQ(embedded->decorator()->title(), "Advanced Initialization Settings");
  EXPECT_FALSE(compute()->isEnabled());
  child<QCheckBox>("checkBoxAdvanced")->setChecked(false);
  EXPECT_EQ(panel->advancedController(), nullptr);
  EXPECT_TRUE(compute()->isEnabled());
}

// Advanced mode makes the "Local Rigid" registration ready, which places the CT on the sweep's
// middle frame when that lies outside it (here 150 mm off, moved 152 mm). Left without a run,
// the mode puts the CT back; run from the optimisation dialog, the registration is a run of the
// algorithm, which reports the placement as its first step, beyond the plausibility bound, and
// the panel shows that report. Closing the panel leaves the mode as unticking it does.
TEST_F(RegistrationPanel, AdvancedModePlacesTheVolumeInsideAReportedRunOrPutsItBack) {
  const Eigen::Matrix4d off = Velkaron::Test::translationMatrix(150, 0, 0);
  pair.volume->setMatrixToWorld(off);
  ASSERT_NE(open(*pair.sweep, [](Algo& a) { a.targetVolumeSpacing = 2.0; }), nullptr);
  auto* advanced = child<QCheckBox>("checkBoxAdvanced");
  advanced->setChecked(true);
  ASSERT_NE(panel->advancedRegistration(), nullptr);
  EXPECT_GT((pair.volume->matrix(-1) - off).col(3).norm(), 100.0) << "placed on the sweep";
  advanced->setChecked(false);
  EXPECT_EQ(pair.volume->matrix(-1), off) << "left without a run: back where it was, exactly";

  advanced->setChecked(true);
  const Eigen::Matrix4d placed = pair.volume->matrix(-1);
  panel->optimizationDialog()->setMaxEvaluations(10);
  Log::Capture log;
  const Dialogs::ScopedResponder noModalBox([](const Dialogs::Request&) { return std::nullopt; });
  Q_EMIT panel->optimizationDialog()->run();
  EXPECT_TRUE(noModalBox.requests().empty()) << "no warning";
  EXPECT_EQ(algorithm->status(), Algorithm::Success);
  const RegistrationReport::Result* result = algorithm->lastRegistration();
  ASSERT_NE(result, nullptr) << "the run reports";
  EXPECT_FALSE(result->plausible);
  EXPECT_NE(result->beyondBound.find("in the placement on the sweep's middle frame moved the data by 15"),
            std::string::npos)
      << result->beyondBound;
  EXPECT_EQ(log.count(Log::Warning, Algo::logCategory, "check the result before using it"), 1u);
  auto* report = child<QLabel>("registrationReport");
  EXPECT_FALSE(report->isHidden());
  EXPECT_EQ(report->text().replace(QChar::Nbsp, ' ').toStdString().substr(0, 30), result->text.substr(0, 30));
  advanced->setChecked(false);
  EXPECT_LT((pair.volume->matrix(-1) - placed).col(3).norm(), 10.0) << "a run's result stays when the mode is left";

  // Closing the panel leaves the mode too.
  pair.volume->setMatrixToWorld(off);
  advanced->setChecked(true);
  EXPECT_NE(pair.volume->matrix(-1), off);
  ASSERT_TRUE(window->closeAlgorithm(algorithm));
  EXPECT_EQ(pair.volume->matrix(-1), off) << "closed without a run: back where it was";
}

/// The registration panel with the plug-in's shaders, as its start-up serves them: what the
/// slice-to-volume registration renders needs them.
class RegistrationPanelWithShaders : public RegistrationPanel {
protected:
  static void SetUpTestSuite() {
    RegistrationPanel::SetUpTestSuite();
    shaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders().get());
  }
  static void TearDownTestSuite() { shaders().reset(); }
  static std::unique_ptr<Repository_VelkaronUS>& shaders() {
    static std::unique_ptr<Repository_VelkaronUS> repository;
    return repository;
  }
};

// Slice-based, advanced mode embeds the slice-to-volume panel, whose own run ends the run the
// placement began: the registration's report holds the placement, beyond the bound, and the
// result stays when the mode is left.
TEST_F(RegistrationPanelWithShaders, TheEmbeddedSliceToVolumeRunReportsThePlacementWithItsPass) {
  const Eigen::Matrix4d off = Velkaron::Test::translationMatrix(150, 0, 0);
  pair.volume->setMatrixToWorld(off);
  ASSERT_NE(open(*pair.sweep, [](Algo& a) {
              a.targetVolumeSpacing = 2.0;
              a.sliceBased = true;
            }),
            nullptr);
  child<QCheckBox>("checkBoxAdvanced")->setChecked(true);
  auto* slices = dynamic_cast<SliceToVolumeRegistrationController*>(panel->advancedController());
  ASSERT_NE(slices, nullptr);
  EXPECT_NE(pair.volume->matrix(-1), off) << "placed on the sweep";
  slices->optimizationDialog()->setMaxEvaluations(5);
  Log::Capture log;
  const Dialogs::ScopedResponder noModalBox([](const Dialogs::Request&) { return std::nullopt; });
  Q_EMIT slices->optimizationDialog()->run();
  EXPECT_TRUE(noModalBox.requests().empty()) << "no warning";
  const RegistrationReport::Result* result = algorithm->lastRegistration();
  ASSERT_NE(result, nullptr) << "the registration's run reports";
  EXPECT_NE(result->beyondBound.find("in the placement on the sweep's middle frame moved the data by 15"),
            std::string::npos)
      << result->beyondBound;
  EXPECT_FALSE(child<QLabel>("registrationReport")->isHidden());
  child<QCheckBox>("checkBoxAdvanced")->setChecked(false);
  EXPECT_NE(pair.volume->matrix(-1), off) << "the run's result stays";
}

// The run holds the GUI thread. The test follows it through its own progress reports, which
// come as the work does, however fast or slow the machine: at the first that shows the
// optimiser's evaluations in the status bar it clicks beside the bar (the run holds that back)
// and on the bar's "Cancel".
TEST_F(RegistrationPanel, ARunShowsItsEvaluationsInTheStatusBarAndItsCancelStopsIt) {
  ASSERT_NE(open(*pair.sweep, [](Algo& a) {
              a.transformationMode = 2;
              a.targetVolumeSpacing = 2.0;
            }),
            nullptr);
  pair.sweep->setRegistration(Pose::eulerToMat(Eigen::Vector3d(4, 0, 0), Eigen::Vector3d(0, 0, 3)));
  auto* bar = dynamic_cast<StatusBarProgress*>(&window->progress());
  ASSERT_NE(bar, nullptr);
  auto* cancel = window->statusBar()->findChild<QToolButton*>("cancelProgress");
  ASSERT_NE(cancel, nullptr);
  auto* advanced = child<QCheckBox>("checkBoxAdvanced");
  // On its box: a check box takes clicks on its box and its text only.
  const auto clickAdvanced = [advanced] {
    QTest::mouseClick(advanced, Qt::LeftButton, {}, QPoint(4, advanced->height() / 2));
  };
  QString shown;
  int evaluationsAtCancel = -1;
  algorithm->onProgress = [&] {
    if (!shown.isEmpty() || !bar->shownText().contains("evaluations, best"))
      return;
    shown = bar->shownText();
    clickAdvanced();
    QTest::mouseClick(cancel, Qt::LeftButton);
    if (const Optimizer* optimizer = algorithm->optimizer())
      evaluationsAtCancel = optimizer->numberOfEvaluations();
  };
  compute()->click();
  algorithm->onProgress = nullptr;
  EXPECT_TRUE(shown.startsWith("Local Rigid: ")) << "shown: " << shown.toStdString();
  EXPECT_FALSE(advanced->isChecked()) << "only the status bar takes input while the run goes on";
  ASSERT_NE(algorithm->optimizer(), nullptr);
  EXPECT_TRUE(algorithm->optimizer()->wasAborted());
  ASSERT_GE(evaluationsAtCancel, 1);
  EXPECT_LE(algorithm->optimizer()->numberOfEvaluations(), evaluationsAtCancel + 3)
      << "the cancel stops the run within a few evaluations";
  EXPECT_TRUE(compute()->isEnabled()) << "the panel takes the next run";
  clickAdvanced();
  EXPECT_TRUE(advanced->isChecked()) << "after the run the panel takes clicks again";
}

TEST_F(RegistrationPanel, ComputeListsAThreeDimensionalUltrasoundInputInTheResults) {
  std::unique_ptr<SharedImageSet> us = ultrasoundVolume();
  auto keeper = std::make_unique<RegistrationResultsAlgorithm>(DataList({pair.volume.get()}));
  RegistrationResultsAlgorithm* results = keeper.get();
  window->openAlgorithm(std::move(keeper));
  ASSERT_NE(open(*us, [](Algo& a) { a.targetVolumeSpacing = 4.0; }), nullptr);
  child<QCheckBox>("checkBoxOutput")->setChecked(true);
  const size_t before = window->data().size();
  compute()->click();
  ASSERT_EQ(results->results().size(), 1u);
  const RegistrationResults::Result& result = results->results().result(0);
  EXPECT_EQ(result.name, "Registration");
  ASSERT_EQ(result.poses.size(), 2u);
  EXPECT_EQ(result.poses[0].data, us.get());
  EXPECT_EQ(result.poses[1].data, pair.volume.get());
  EXPECT_TRUE(result.configuration.hasParam("targetVolumeSpacing"));
  EXPECT_GT(window->data().size(), before) << "the pre-processed volumes join the data";
}

TEST_F(RegistrationPanel, PointAnnotationsOnTheVolumeWaitForThePointCorrespondencePlugin) {
  auto* point = new GlPoint;
  point->setPoints({Eigen::Vector3d(1, 2, 3)});
  window->annotationModel().add(std::make_unique<InteractiveObject>(point, nullptr, true), pair.volume.get());
  Log::Capture log;
  ASSERT_NE(open(*pair.sweep), nullptr);
  EXPECT_EQ(log.count(Log::Warning, "US.UltrasoundRegistrationController", "GL.PointCorr"), 1u);
  EXPECT_EQ(window->annotationModel().getAnnotations(pair.volume.get()).size(), 1u);
  EXPECT_TRUE(window->data().empty()) << "nothing compounded for a pairing that cannot happen";
}

// Stands in for the point correspondence plug-in, which this project does not ship: remembers
// the data it was asked to pair.
class PointPairingFactory : public AlgorithmFactory {
public:
  PointPairingFactory() : AlgorithmFactory("Stub") { m_descriptor.id = "GL.PointCorr"; }
  const Descriptor* algorithmDescriptor(const std::string& fullId) const override {
    return fullId == m_descriptor.id ? &m_descriptor : nullptr;
  }
  std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& fullId, const DataList& data) const override {
    if (fullId != m_descriptor.id)
      return nullptr;
    paired = data;
    auto made = std::make_unique<RegistrationResultsAlgorithm>(data);  // any algorithm on the data
    made->setFactoryInfo({fullId, "", data});
    return made;
  }
  static inline DataList paired;

private:
  Descriptor m_descriptor;
};

TEST_F(RegistrationPanel, PointAnnotationsPairWithA3dUltrasoundVolumeOfAsManyThroughThePlugin) {
  FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<PointPairingFactory>(), this);
  PointPairingFactory::paired = {};
  auto* withPoint = static_cast<SharedImageSet*>(window->addData(ultrasoundVolume()));
  window->addData(ultrasoundVolume());  // without points: not the partner
  auto pointOn = [this](Data* parent) {
    auto* point = new GlPoint;
    point->setPoints({Eigen::Vector3d(1, 2, 3)});
    window->annotationModel().add(std::make_unique<InteractiveObject>(point, nullptr, true), parent);
  };
  pointOn(pair.volume.get());
  pointOn(withPoint);
  ASSERT_NE(open(*pair.sweep), nullptr);
  ASSERT_EQ(PointPairingFactory::paired.size(), 2u);
  EXPECT_EQ(PointPairingFactory::paired[0], withPoint);
  EXPECT_EQ(PointPairingFactory::paired[1], pair.volume.get());
  EXPECT_EQ(window->algorithmsOn(withPoint).size(), 1u) << "the pairing opened in the window";
}

/// How many pixels of `label`, drawn at its size hint, stand out from the panel behind it (a
/// text drawn with a brush the platform leaves unset draws none).
int legibleWordsIn(QLabel& label) {
  label.resize(label.sizeHint());
  const QImage drawn = label.grab().toImage();
  const int background = qGray(label.palette().color(QPalette::Window).rgb());
  int standingOut = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x)
      standingOut += std::abs(qGray(drawn.pixel(x, y)) - background) > 80 ? 1 : 0;
  return standingOut;
}

// A greyed "Compute" says why, below it and as its tool tip. After "Compute" the panel shows
// what the run logged, the lines the command line prints (how far the data moved, LC2 before
// and after, the evaluations, the time), until the next run replaces them.
TEST_F(RegistrationPanel, AGreyedComputeSaysWhyAndARunShowsItsReportUntilTheNext) {
  std::unique_ptr<SharedImageSet> us = ultrasoundVolume();
  ASSERT_NE(open(*us, [](Algo& a) { a.targetVolumeSpacing = 4.0; }), nullptr);
  auto* reason = child<QLabel>("computeReason");
  auto* report = child<QLabel>("registrationReport");
  ASSERT_NE(reason, nullptr);
  ASSERT_NE(report, nullptr);
  EXPECT_FALSE(compute()->isEnabled());
  EXPECT_FALSE(reason->isHidden());
  EXPECT_TRUE(reason->text().startsWith("Tick a pass")) << reason->text().toStdString();
  EXPECT_EQ(compute()->toolTip(), reason->text());
  EXPECT_GE(legibleWordsIn(*reason), 20) << "the reason drawn in a colour that stands out from the panel";
  EXPECT_TRUE(report->isHidden()) << "nothing run yet";
  passes()->item(1)->setCheckState(Qt::Checked);
  EXPECT_TRUE(compute()->isEnabled());
  EXPECT_TRUE(reason->isHidden());
  EXPECT_TRUE(compute()->toolTip().isEmpty());

  // The report the log got (with the plausibility warning, when there was one), and the one
  // the panel shows.
  auto runAndReport = [&](const Eigen::Vector3d& offset) {
    us->setMatrixToWorld(Velkaron::Test::translationMatrix(offset.x(), offset.y(), offset.z()));
    Log::Capture log;
    compute()->click();
    EXPECT_EQ(algorithm->status(), 0);
    std::string logged;
    for (const Log::Entry& entry : log.entries())
      if (entry.message.starts_with("Ultrasound registration result") ||
          entry.message.starts_with("Ultrasound registration moved the data"))
        logged += (logged.empty() ? "" : "\n") + entry.message;
    return std::pair(logged, report->text().replace(QChar::Nbsp, ' ').toStdString());  // rows kept unbroken
  };
  const auto [firstLogged, firstShown] = runAndReport({2, 0, 0});
  EXPECT_FALSE(report->isHidden());
  EXPECT_EQ(firstShown, firstLogged);
  for (const char* part : {"Ultrasound registration result", " mm (", " degrees", "; LC2 ", " evaluations", " s\n"})
    EXPECT_NE(firstShown.find(part), std::string::npos) << part << " in " << firstShown;
  const auto [nextLogged, nextShown] = runAndReport({0, -3, 1});
  EXPECT_EQ(nextShown, nextLogged);
  EXPECT_NE(nextShown, firstShown) << "the next run's report replaces the first";
}

}  // namespace UltrasoundRegistrationControllerTestFile
}  // namespace Velkaron::US
