/*
 * Drives the ultrasound calibration panel inside a real main window and checks what it does to the
 * algorithm, the optimisation dialog, the preview and the tracking-properties panels. The fixture
 * registers the factories, fills the window with phantom sweeps and opens the panel through the
 * window. Control runs both ways: widgets change the algorithm, while edits and selection changes
 * on a sweep come back to the panel, which refreshes the preview or copies the edit to the other
 * sweeps. The window owns the sweeps, so the raw pointers in the tests hold only as long as it
 * does.
 */
#include "us/calibration/UltrasoundCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/calibration/CalibrationPhantom.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/sweep/SweepTrackingProperties.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>

namespace Velkaron::US {
namespace UltrasoundCalibrationControllerTestFile {

using CalibrationTest::Fan;
using CalibrationTest::SweepLayout;

// The phantom images are made with this matrix and the sweeps keep it, so the tests start from the
// true calibration.
const Eigen::Matrix4d kCalibration = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));

/// The host's tracking-properties algorithm, as the workstation registers it.
class HostProperties : public AlgorithmFactory {
public:
  HostProperties() : AlgorithmFactory("Base") {
    registerAlgorithm<TrackedSharedImageSetPropertiesAlgorithm>("TrackedSharedImageSetProperties",
                                                                "Tracking;Tracking Properties");
  }
};

class UltrasoundCalibrationControllerTest : public Velkaron::Testing::GuiTest {
protected:
  /// The plug-in's shaders in the resource system, as its start-up puts them there.
  static void SetUpTestSuite() {
    GuiTest::SetUpTestSuite();
    // Suite-wide hooks are static, so one repository serves all tests here and has to live until
    // the last of them is done.
    shaders = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders.get());
  }
  static void TearDownTestSuite() { shaders.reset(); }
  void SetUp() override {
    // The fixture's address is passed as the owner, which lets removeFactoriesOf(this) take back
    // these registrations and no others.
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<HostProperties>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
  }
  void TearDown() override {
    // The window goes first, while the factories behind its panels are still registered; the base
    // class tears down last.
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }

  /// Crossing sweeps of the blob phantom added to the window; `spacings` one per sweep.
  std::vector<UltrasoundSweep*> addSweeps(const std::vector<double>& spacings, int frames = 9) {
    std::vector<UltrasoundSweep*> sweeps;
    for (size_t i = 0; i < spacings.size(); ++i) {
      SweepLayout layout;
      layout.frames = frames;
      layout.width = 48;
      layout.height = 40;
      layout.spacing = spacings[i];
      layout.fan = Fan::Convex;
      // Four sweeps get headings 0, 90, 180 and 270, so neighbours cross at right angles.
      layout.heading = 90.0 * static_cast<double>(i);
      auto sweep = CalibrationTest::phantomSweep(phantom, layout, kCalibration);
      sweep->setName("Sweep " + std::to_string(i));
      // Ownership moves to the window, which hands back a plain data pointer. The downcast needs
      // no check because phantomSweep made the object just above.
      sweeps.push_back(static_cast<UltrasoundSweep*>(window->addData(std::move(sweep))));
    }
    return sweeps;
  }

  // Made by hand and not through a factory, so the algorithm has to be told its name and the data
  // it works on.
  std::unique_ptr<UltrasoundCalibration> calibrationOn(const std::vector<UltrasoundSweep*>& sweeps) {
    auto algorithm = std::make_unique<UltrasoundCalibration>(sweeps);
    DataList data;
    for (UltrasoundSweep* s : sweeps)
      data.add(s);
    algorithm->setFactoryInfo({"US.UltrasoundCalibration", "Ultrasound Calibration", data});
    return algorithm;
  }

  /// Opens the panel as the menu does.
  UltrasoundCalibrationController* openPanel(const std::vector<UltrasoundSweep*>& sweeps) {
    auto algorithm = calibrationOn(sweeps);
    // The local variable hides the member of the same name. The raw pointer has to be kept before
    // the move below, which empties the local one. The result is null if the window opens no
    // calibration panel, so callers assert on it.
    this->algorithm = algorithm.get();
    return dynamic_cast<UltrasoundCalibrationController*>(window->openAlgorithm(std::move(algorithm)));
  }

  // Keeps the window's order of controllers; the tests rely on it when they take panel 0 to be
  // that of the first sweep.
  std::vector<SweepTrackingProperties*> propertiesPanels() const {
    std::vector<SweepTrackingProperties*> panels;
    for (Controller* c : window->controllers())
      if (auto* p = dynamic_cast<SweepTrackingProperties*>(c))
        panels.push_back(p);
    return panels;
  }

  // A missing widget is reported by its name. ASSERT cannot be used here, since it needs a
  // function that returns void.
  template <typename T>
  static T* child(QWidget* panel, const char* name) {
    T* found = panel->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  CalibrationTest::BlobPhantom phantom{40};
  std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
  // Set by openPanel() and not owned; null until then.
  UltrasoundCalibration* algorithm = nullptr;
  static std::unique_ptr<Repository_VelkaronUS> shaders;
};

std::unique_ptr<Repository_VelkaronUS> UltrasoundCalibrationControllerTest::shaders;

TEST_F(UltrasoundCalibrationControllerTest, TwoLinkedSweepsShareOnePropertiesPanelAndHideTheMultiMode) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0});
  UltrasoundCalibrationController* panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  // isHidden() looks at the widget's own state, whereas isVisible() would also depend on whether
  // its parents are shown.
  EXPECT_TRUE(child<QLabel>(panel, "labelMultiMode")->isHidden());
  EXPECT_TRUE(child<QComboBox>(panel, "comboBoxMultiMode")->isHidden());
  EXPECT_TRUE(child<QSpinBox>(panel, "spinBoxPatchSize")->isHidden());
  EXPECT_TRUE(child<QPushButton>(panel, "pushButtonInit")->isCheckable());
  EXPECT_TRUE(child<QCheckBox>(panel, "checkBoxOptRelativeToProbeTip")->isChecked());

  const std::vector<SweepTrackingProperties*> panels = propertiesPanels();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0]->title(), "Properties of Sweep 0 and Sweep 1");
  // One algorithm stands for both sweeps because their spacing is equal; its image list holds the
  // two of them.
  ASSERT_EQ(panel->propertiesAlgorithms().size(), 1u);
  EXPECT_EQ(panel->propertiesAlgorithms()[0]->images().size(), 2u);

  OptimizationDialog* dialog = panel->optimizationDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  // The first six parameters describe the pose, so the temporal offset follows at index 6 and the
  // image size ends the vector at index 8.
  ASSERT_EQ(dialog->numberOfParameters(), 9);
  EXPECT_EQ(dialog->parameterName(6), "Temporal Offset");
  EXPECT_EQ(dialog->parameterName(8), "Image Size Y");
  ASSERT_EQ(window->selectedData().size(), 1u);
  EXPECT_EQ(window->selectedData()[0], sweeps[0]);

  // Closing the panel closes the properties panel it opened and its preview view.
  const size_t views = window->display()->views().size();
  window->closeController(panel);
  EXPECT_TRUE(propertiesPanels().empty());
  // Exactly one view may go, the preview; the window's other views have to survive the panel.
  EXPECT_EQ(window->display()->views().size(), views - 1);

  // A properties panel the user closed first is not closed again.
  panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  window->closeController(propertiesPanels().at(0));
  // The closed panel leaves a null in its slot and the list keeps its length, so whoever walks the
  // list must expect null entries.
  EXPECT_EQ(panel->propertiesAlgorithms(), std::vector<TrackedSharedImageSetPropertiesAlgorithm*>{nullptr});
  window->closeController(panel);
  EXPECT_TRUE(window->controllers().empty());
}

TEST_F(UltrasoundCalibrationControllerTest, SweepsOfOtherSpacingGetOnePanelEach) {
  // Spacings of 1.0 and 0.8 put the sweeps into separate groups. The calibration stays linked all
  // the same, which each title says by naming the other sweep.
  UltrasoundCalibrationController* panel = openPanel(addSweeps({1.0, 0.8}));
  ASSERT_NE(panel, nullptr);
  const std::vector<SweepTrackingProperties*> panels = propertiesPanels();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0]->title(), "Properties of Sweep 0 (calibration linked with Sweep 1)");
  EXPECT_EQ(panels[1]->title(), "Properties of Sweep 1 (calibration linked with Sweep 0)");
}

TEST_F(UltrasoundCalibrationControllerTest, WithoutAHostPropertiesPanelNothingIsOpened) {
  // Removing by owner drops both factories from SetUp(), so the controller factory has to be
  // registered again; only the host's properties algorithm stays away.
  FactoryRegistry::instance().removeFactoriesOf(this);  // a host without the tracking panel
  FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
  UltrasoundCalibrationController* panel = openPanel(addSweeps({1.0, 1.0}));
  ASSERT_NE(panel, nullptr);
  // The group of two sweeps still has its slot, but without an algorithm in it.
  EXPECT_EQ(panel->propertiesAlgorithms(), std::vector<TrackedSharedImageSetPropertiesAlgorithm*>{nullptr});
  EXPECT_EQ(window->controllers().size(), 1u) << "only the calibration panel";
}

TEST_F(UltrasoundCalibrationControllerTest, FourSweepsShowTheMultiModeRow) {
  UltrasoundCalibrationController* panel = openPanel(addSweeps({1.0, 1.0, 1.0, 1.0}, 5));
  ASSERT_NE(panel, nullptr);
  auto* multiMode = child<QComboBox>(panel, "comboBoxMultiMode");
  EXPECT_FALSE(multiMode->isHidden());
  EXPECT_FALSE(child<QLabel>(panel, "labelMultiMode")->isHidden());
  EXPECT_EQ(algorithm->multiMode(), 0);
  // The combo index is handed on as the algorithm's multi mode, so the order of the entries
  // matters.
  multiMode->setCurrentIndex(1);
  EXPECT_EQ(multiMode->currentText(), "Successive Pairs");
  EXPECT_EQ(algorithm->multiMode(), 1);
  const std::vector<SweepTrackingProperties*> panels = propertiesPanels();
  ASSERT_EQ(panels.size(), 1u);
  // Equal spacing gives a single panel even for four sweeps. With more than two, the title sums up
  // the others instead of naming them.
  EXPECT_EQ(panels[0]->title(), "Properties of Sweep 0 (calibration linked with other sweeps)");
}

TEST_F(UltrasoundCalibrationControllerTest, OnlyLnccShowsThePatchSize) {
  UltrasoundCalibrationController* panel = openPanel(addSweeps({1.0, 1.0}));
  ASSERT_NE(panel, nullptr);
  auto* measure = child<QComboBox>(panel, "comboBoxSim");
  auto* patch = child<QSpinBox>(panel, "spinBoxPatchSize");
  EXPECT_EQ(measure->currentText(), "NCC");
  // Entry 3 is LNCC, and the index doubles as the measure's mode, so reordering the entries would
  // select other measures.
  measure->setCurrentIndex(3);
  EXPECT_FALSE(patch->isHidden());
  ASSERT_NE(algorithm->similarityMeasure(), nullptr);
  EXPECT_EQ(algorithm->similarityMeasure()->mode(), 3);
  patch->setValue(5);
  EXPECT_EQ(algorithm->similarityMeasure()->mode(), 3) << "the patch size keeps the measure";
  EXPECT_EQ(algorithm->similarityMeasure()->patchSize(), 5);
  // Qt signals only a real change of index. Coming from 3, the steps to 0, 1 and 2 are all
  // changes, so the handler runs each time.
  for (int other : {0, 1, 2}) {
    measure->setCurrentIndex(other);
    EXPECT_TRUE(patch->isHidden()) << other;
    EXPECT_EQ(algorithm->similarityMeasure()->mode(), other);
  }
}

/// Tracker poses of a sweep: rotations about the given axes by angles spread over the frames.
void setRawMotion(UltrasoundSweep& sweep, const std::vector<Eigen::Vector3d>& axes, const Eigen::Vector3d& travel) {
  TrackingSequence& tracking = *sweep.tracking(-1);
  for (int k = 0; k < tracking.size(); ++k) {
    // Runs evenly from -0.5 on the first frame to 0.5 on the last, so each axis turns from -20 to
    // 20 degrees and the travel is centred on zero. With 12 frames, frame 3 gets 3/11 - 0.5, about
    // -0.23. A single frame gets 0, which avoids dividing by zero.
    const double s = tracking.size() > 1 ? static_cast<double>(k) / (tracking.size() - 1) - 0.5 : 0.0;
    Eigen::Vector3d angles = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& axis : axes)
      angles += axis * 40.0 * s;
    tracking.setRawMatrix(k, Pose::eulerToMat(travel * s, angles));
  }
}

TEST_F(UltrasoundCalibrationControllerTest, SolvabilityDecidesTheFlipRow) {
  struct Case {
    std::vector<Eigen::Vector3d> axes0, axes1;
    bool labelShown, buttonShown;
    const char* text;
  };
  const Eigen::Vector3d x(1, 0, 0), y(0, 1, 0);
  // Sweeps that only travel and never turn leave the calibration undetermined, so there is a
  // warning but nothing to flip. Turning about the same axis in both leaves a possible flip, so
  // the button is offered. Turning about two different axes settles it and the row disappears.
  const std::vector<Case> cases = {
    {{}, {}, true, false, "The calibration problem is ill posed, consider taking new sweeps"},
    {{x}, {x}, true, true, "The computed calibration might be flipped"},
    {{x}, {y}, false, false, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh window, so no sweep or panel of the previous case is left to
    // influence it.
    window = std::make_unique<MainWindowBase>();
    const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0}, 12);
    setRawMotion(*sweeps[0], c.axes0, Eigen::Vector3d(0, 20, 0));
    setRawMotion(*sweeps[1], c.axes1, Eigen::Vector3d(20, 0, 5));
    // Opened only after the motion is in place, so that the panel judges the new poses and not
    // those of the phantom.
    UltrasoundCalibrationController* panel = openPanel(sweeps);
    ASSERT_NE(panel, nullptr);
    auto* label = child<QLabel>(panel, "flipLabel");
    EXPECT_EQ(!label->isHidden(), c.labelShown) << c.axes0.size() << c.axes1.size();
    EXPECT_EQ(!child<QPushButton>(panel, "flipButton")->isHidden(), c.buttonShown);
    // The last case hides the label and has no text to compare.
    if (c.text) {
      EXPECT_EQ(label->text(), c.text);
    }
  }
}

TEST_F(UltrasoundCalibrationControllerTest, EvaluateReportsTheSimilarityOfTheChosenSweeps) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0}, 7);
  UltrasoundCalibrationController* panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  // The groups are similarity, overlap, frame count and time. The anchors make the whole message
  // count, so a change in its wording breaks this test.
  const QRegularExpression pattern(R"(^Similarity (\S+), overlap (\S+) %, (\d+) frames, (\S+) ms$)");
  struct Case {
    int useSweeps;
    int frames;
  };
  // Entry 0 takes both sweeps, 7 + 7 = 14 frames; entry 2 takes a single one, hence 7.
  for (const Case& c : {Case{0, 14}, Case{2, 7}}) {
    child<QComboBox>(panel, "comboBoxUseSweeps")->setCurrentIndex(c.useSweeps);
    child<QPushButton>(panel, "pushButtonEval")->click();
    const QString message = window->statusBar()->currentMessage();
    const QRegularExpressionMatch match = pattern.match(message);
    ASSERT_TRUE(match.hasMatch()) << message.toStdString();
    EXPECT_EQ(match.captured(3).toInt(), c.frames) << message.toStdString();
    EXPECT_EQ(algorithm->frameCount(), c.frames);
    EXPECT_GT(match.captured(1).toDouble(), 0.5) << "the true calibration makes the sweeps agree";
    EXPECT_GT(match.captured(2).toDouble(), 0.0);
  }
  // The mode is the combo index less one: the last case chose entry 2, which gives 1, and entry 0
  // would give -1.
  EXPECT_EQ(algorithm->mode(), 1);
}

TEST_F(UltrasoundCalibrationControllerTest, InitRunsThePoseOnlyInitialisationAndEvaluateStillUsesTheChosenSweeps) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0}, 7);
  for (UltrasoundSweep* sweep : sweeps) {  // far from the origin, where centring will bring them
    Eigen::Matrix4d registration = sweep->registration();
    // Both sweeps move by the same 40, so their common middle shifts with them and only the
    // centring can bring it back to the origin.
    registration(0, 3) += 40.0;
    sweep->setRegistration(registration);
  }
  UltrasoundCalibrationController* panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  // Created before the run, so that it catches the one change the run has to report.
  QSignalSpy changed(panel, &UltrasoundCalibrationController::calibrationChanged);
  child<QPushButton>(panel, "pushButtonInit")->setChecked(true);
  panel->optimizationDialog()->setMaxEvaluations(40);
  // Emitting the dialog's signal stands in for pressing its button. The checks that follow rely on
  // the run being finished when the emit returns.
  Q_EMIT panel->optimizationDialog()->run();
  EXPECT_EQ(algorithm->mode(), -2);
  EXPECT_EQ(algorithm->status(), 0);
  EXPECT_EQ(changed.count(), 1);
  // The mean of the two centres is tested, not each centre, since the sweeps may lie on either
  // side of the origin.
  const Eigen::Vector3d middle = (sweeps[0]->tracking(-1)->center() + sweeps[1]->tracking(-1)->center()) / 2;
  EXPECT_LT(middle.norm(), 1e-6) << "the initialisation centres the sweeps";

  // The init button is still checked, yet evaluating must leave mode -2 for the one the combo box
  // asks for: -1, both sweeps, 14 frames.
  child<QPushButton>(panel, "pushButtonEval")->click();
  EXPECT_EQ(algorithm->mode(), -1);
  EXPECT_EQ(algorithm->frameCount(), 14);
}

TEST_F(UltrasoundCalibrationControllerTest, PreviewRefreshesOncePerFocusChange) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0}, 7);
  UltrasoundCalibrationController* panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  ImageView2D* preview = panel->previewView();
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->displayOptionsSource(), 0);
  ASSERT_EQ(preview->visibleData().size(), 2u) << "the reslice and the frame";
  // Gives the image shown as the frame, the second entry after the reslice, or null if the preview
  // holds anything but that pair with a single frame. Comparing pointers then proves that it is
  // the sweep's own image and not a copy.
  const auto shownFrame = [&] {
    const DataList shown = preview->visibleData();
    const auto* frames = shown.size() == 2 ? dynamic_cast<SharedImageSet*>(shown[1]) : nullptr;
    return frames && frames->size() == 1 ? frames->get(0) : nullptr;
  };
  EXPECT_EQ(shownFrame(), sweeps[0]->get(sweeps[0]->focusFrame()));

  // The preview is emptied behind the panel's back: only a refresh fills it again.
  preview->setVisibleData({});
  Selection selection = sweeps[1]->selection();
  selection.setFocus(4);
  sweeps[1]->setSelection(selection);  // another sweep: a refresh
  EXPECT_EQ(shownFrame(), sweeps[1]->get(4));
  preview->setVisibleData({});
  // Sweep 1 at frame 4 is already what the panel showed last, so neither this call nor the one
  // through the data selection may rebuild the preview. The emptied view would give a needless
  // refresh away.
  panel->selectionChanged(sweeps[1]);  // the same focus again: none
  EXPECT_TRUE(preview->visibleData().empty());
  panel->onSelectedDataChanged(DataList{sweeps[1]});  // nor through the data selection
  EXPECT_TRUE(preview->visibleData().empty());
  selection.setFocus(2);
  // The same sweep with another frame counts as a new focus, so the view fills again.
  sweeps[1]->setSelection(selection);
  EXPECT_EQ(shownFrame(), sweeps[1]->get(2));

  // Unticking "show" hides the preview and stops refreshes.
  child<QCheckBox>(panel, "checkBoxShow")->setChecked(false);
  EXPECT_TRUE(preview->isHidden());
  preview->setVisibleData({});
  // Frame 5 differs from the last focus, 2, so only the unticked box can be what holds the refresh
  // back.
  selection.setFocus(5);
  sweeps[1]->setSelection(selection);
  EXPECT_TRUE(preview->visibleData().empty());
}

TEST_F(UltrasoundCalibrationControllerTest, WithoutAResliceThePreviewStaysEmpty) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0}, 5);
  // Declared before the panel and therefore destroyed after it, because the panel works on a raw
  // pointer to the algorithm.
  auto algorithm = calibrationOn(sweeps);
  UltrasoundCalibrationController panel(algorithm.get());
  child<QCheckBox>(&panel, "checkBoxShow")->setChecked(false);  // no preview yet, no render target
  window->addController(&panel);
  // Started before the sweep is emptied, so that the message caused by the failed copy is caught.
  Log::Capture log;
  sweeps[1]->clear();  // the sweep looked at next has no frame to reslice on
  panel.selectionChanged(sweeps[1]);
  ASSERT_EQ(algorithm->previewImage(1), nullptr);
  // Ticking the box creates the view at last. There is no reslice to put into it, and it must then
  // stay empty instead of showing a frame alone.
  child<QCheckBox>(&panel, "checkBoxShow")->setChecked(true);
  ASSERT_NE(panel.previewView(), nullptr);
  EXPECT_TRUE(panel.previewView()->visibleData().empty());
  EXPECT_TRUE(log.contains("The calibration edit was not copied to the other sweeps"));
  // The panel lives on the stack, so the window has to let go of it before the test returns; the
  // window itself lasts until TearDown().
  window->removeController(&panel);
}

TEST_F(UltrasoundCalibrationControllerTest, ASizeEditReachesTheOtherSweepOnce) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0});
  UltrasoundCalibrationController* panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  QSignalSpy changed(panel, &UltrasoundCalibrationController::calibrationChanged);
  // Both sizes are taken before the edit, since the expected results are multiples of the old
  // values.
  const Eigen::Vector2d size0(sweeps[0]->sizeX(), sweeps[0]->sizeY());
  const Eigen::Vector2d size1(sweeps[1]->sizeX(), sweeps[1]->sizeY());

  // Sweep 1 is edited, so the change has to travel back to the first sweep. The factors 1.2 and
  // 1.1 differ, so swapped axes would show.
  sweeps[1]->setSize(size1.x() * 1.2, size1.y() * 1.1, true);  // as the properties panel edits it

  // Copying the edit changes sweep 0, which signals in its turn. A count of 2 would mean that the
  // panel took its own copy for a new edit.
  EXPECT_EQ(changed.count(), 1) << "the copy to the other sweep does not come back";
  EXPECT_NEAR(sweeps[0]->sizeX(), size0.x() * 1.2, 1e-9);
  EXPECT_NEAR(sweeps[0]->sizeY(), size0.y() * 1.1, 1e-9);
  // Both sweeps keep one calibration at the probe tip.
  const auto tip = [](const UltrasoundSweep& s) {
    // Image-centre calibration times the image transformation gives the matrix at the probe tip.
    // The sweeps are compared there because the image-centre matrices also depend on each sweep's
    // own frame geometry.
    return Eigen::Matrix4d(s.tracking(-1)->calibration() * s.frameGeometry().convertTo(CoordinateSystem::Image)->transformation());
  };
  EXPECT_TRUE(tip(*sweeps[0]).isApprox(tip(*sweeps[1]), 1e-9));
  // A calibration edit in a properties panel reaches the other sweep too.
  Eigen::Matrix4d edited = sweeps[0]->tracking(-1)->calibration();
  edited(0, 3) += 3.0;
  // This time sweep 0 is edited, so the copy runs in the other direction and adds one more report.
  sweeps[0]->tracking(-1)->setCalibration(edited);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(tip(*sweeps[0]).isApprox(tip(*sweeps[1]), 1e-9));
}

TEST_F(UltrasoundCalibrationControllerTest, SweepMotionPanelsSwitchToTheMotionLayout) {
  const std::vector<UltrasoundSweep*> sweeps = addSweeps({1.0, 1.0});
  std::vector<SweepMotion*> motions;
  // The motion panels are opened before the calibration panel, which then finds them and couples
  // to their motions. The raw pointers are noted before the move gives the objects to the window.
  for (UltrasoundSweep* sweep : sweeps) {
    auto motion = std::make_unique<SweepMotion>(*sweep);
    motion->setRigidMotion(false);
    motion->setFactoryInfo({"US.SweepMotion", "Edit Sweep Motion", DataList{sweep}});
    motions.push_back(motion.get());
    ASSERT_NE(window->openAlgorithm(std::move(motion)), nullptr);
  }
  UltrasoundCalibrationController* panel = openPanel(sweeps);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->motionCoupled());
  EXPECT_EQ(algorithm->motion(), motions[0]);
  EXPECT_EQ(algorithm->secondMotion, motions[1]);
  EXPECT_TRUE(propertiesPanels().empty()) << "no properties panels with motion coupling";
  OptimizationDialog* dialog = panel->optimizationDialog();
  const int k = motions[0]->numberOfParameters(), m = motions[1]->numberOfParameters();
  ASSERT_GT(k, 1);
  // The vector holds six pose parameters, then k for the first motion, then m for the second. With
  // k = m = 7, the first motion would fill indices 6 to 12 and the second 13 to 19, 20 parameters
  // in all. The names count sweeps and motions from 1.
  ASSERT_EQ(dialog->numberOfParameters(), 6 + k + m);
  EXPECT_EQ(dialog->parameterName(0), "Translation X");
  EXPECT_EQ(dialog->parameterName(6), "Sweep 1 Motion 1");
  EXPECT_EQ(dialog->parameterName(7), "Sweep 1 Motion 2");
  EXPECT_EQ(dialog->parameterName(6 + k), "Sweep 2 Motion 1");
  EXPECT_EQ(dialog->parameterName(5 + k + m), QString("Sweep 2 Motion %1").arg(m));

  // A new motion model on a sweep lays the vector out again.
  motions[1]->setSweepMotion(1.0, 1.0, false);
  // The motion was changed directly and not through its panel, so the signal is sent by hand to
  // tell the calibration panel that the number of parameters may differ. Only the second motion's
  // share of the vector is counted anew; k stays as it was.
  Q_EMIT dynamic_cast<SweepMotionController*>(window->controllerOf(motions[1]))->numParsChanged(motions[1]->numberOfParameters());
  EXPECT_EQ(dialog->numberOfParameters(), 6 + k + motions[1]->numberOfParameters());
}

}  // namespace UltrasoundCalibrationControllerTestFile
}  // namespace Velkaron::US
