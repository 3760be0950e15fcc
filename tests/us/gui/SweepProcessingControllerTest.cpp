/*
 * Drives the sweep processing panel through its Qt widgets and checks what reaches the algorithm,
 * the sweep's frame selection and the main window. Each test builds a small synthetic or empty
 * sweep, hands it to a window, opens a controller on it, then sets controls and reads the results
 * back at once, without running an event loop itself. Controls are looked up by object name, so
 * renaming one in the form breaks these tests at run time, not at compile time. Window, algorithm
 * and controller share the one sweep, which is why their lifetimes are tied together in a single
 * struct.
 */
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Selection.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepProcessingController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron::US {
namespace {

// Five frames of `width` x `height` pixels of the given spacing, 1 mm apart.
std::unique_ptr<UltrasoundSweep> processingPanelSweep(int width, int height, Eigen::Vector2d spacing) {
  Testing::SyntheticSweepSpec spec;
  spec.width = width;
  spec.height = height;
  spec.spacing = spacing;
  // The poses differ only in z, 0 to 4, with no rotation, so neighbouring frames are 1 mm apart at
  // the top, center and bottom alike. The summary test relies on this.
  for (int f = 0; f < 5; ++f)
    spec.poses.push_back(Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, f)));
  return Testing::makeSyntheticSweep(std::move(spec));
}

// The form's controls, found by their object names.
struct ProcessingPanelControls {
  // Looks up every control at once, so a single missing one makes construction throw, even in a
  // test that never uses it.
  explicit ProcessingPanelControls(const QWidget& panel)
    : labelSummary(find<QLabel>(panel, "labelSummary")), labelTopMargin(find<QLabel>(panel, "labelTopMargin")),
      comboBoxFrames(find<QComboBox>(panel, "comboBoxFrames")), lineEditFrames(find<QLineEdit>(panel, "lineEditFrames")),
      checkBoxSetMask(find<QCheckBox>(panel, "checkBoxSetMask")),
      doubleSpinBoxTopMargin(find<QDoubleSpinBox>(panel, "doubleSpinBoxTopMargin")),
      checkBoxResample(find<QCheckBox>(panel, "checkBoxResample")),
      comboBoxResample(find<QComboBox>(panel, "comboBoxResample")),
      doubleSpinBoxSpacing(find<QDoubleSpinBox>(panel, "doubleSpinBoxSpacing")),
      spinBoxResolution(find<QSpinBox>(panel, "spinBoxResolution")),
      checkBoxRemoveDup(find<QCheckBox>(panel, "checkBoxRemoveDup")),
      checkBoxSkipFrames(find<QCheckBox>(panel, "checkBoxSkipFrames")),
      checkBoxCreateNew(find<QCheckBox>(panel, "checkBoxCreateNew")),
      pushButtonCompute(find<QPushButton>(panel, "pushButtonCompute")) {}

  template <typename Control>
  static Control* find(const QWidget& panel, const char* name) {
    // The search covers nested children and matches both type and name, so a control that changed
    // its widget class comes back null as well.
    auto* control = panel.findChild<Control*>(name);
    // Throwing ends the test with the control's name instead of a null dereference later. A gtest
    // ASSERT would not compile here, because it needs a function returning void.
    if (!control)
      throw std::runtime_error(std::string("no control ") + name);
    return control;
  }

  // These pointers are borrowed from the panel's widget tree and dangle once the panel is
  // destroyed.
  QLabel* labelSummary;
  QLabel* labelTopMargin;
  QComboBox* comboBoxFrames;
  QLineEdit* lineEditFrames;
  QCheckBox* checkBoxSetMask;
  QDoubleSpinBox* doubleSpinBoxTopMargin;
  QCheckBox* checkBoxResample;
  QComboBox* comboBoxResample;
  QDoubleSpinBox* doubleSpinBoxSpacing;
  QSpinBox* spinBoxResolution;
  QCheckBox* checkBoxRemoveDup;
  QCheckBox* checkBoxSkipFrames;
  QCheckBox* checkBoxCreateNew;
  QPushButton* pushButtonCompute;
};

// The panel as the host opens it: on a sweep of the window's data model, initialised.
struct ProcessingPanel {
  explicit ProcessingPanel(std::unique_ptr<UltrasoundSweep> input) {
    // The window takes over the sweep, and only a raw pointer is kept for the checks. The cast is
    // unchecked and relies on addData returning the object passed in.
    sweep = static_cast<UltrasoundSweep*>(window.addData(std::move(input)));
    algorithm = std::make_unique<SweepProcessingAlgorithm>(*sweep);
    // The second string is the one the form test expects as the window title.
    algorithm->setFactoryInfo({"US.SweepProcessing", "Sweep Processing", DataList{sweep}});
    panel = std::make_unique<SweepProcessingController>(algorithm.get());
    panel->setMainWindowBase(&window);
    panel->init();
  }
  // Does a fresh lookup on each call and dereferences the panel, so it must not be called after
  // the panel has been reset.
  ProcessingPanelControls ui() const { return ProcessingPanelControls(*panel); }
  std::vector<int> selectedFrames() const { return sweep->selection().selectedIndices(); }

  // Members are destroyed in reverse order: first the controller, then the algorithm it points to,
  // and last the window that was given the sweep. Reordering them would leave dangling pointers
  // during teardown.
  MainWindowBase window;
  UltrasoundSweep* sweep = nullptr;
  std::unique_ptr<SweepProcessingAlgorithm> algorithm;
  std::unique_ptr<SweepProcessingController> panel;
};

class SweepProcessingControllerTest : public Velkaron::Testing::GuiTest {};

TEST_F(SweepProcessingControllerTest, FormAsBuilt) {
  ProcessingPanel p(processingPanelSweep(128, 96, {0.5, 0.5}));
  const ProcessingPanelControls ui = p.ui();
  EXPECT_EQ(p.panel->windowTitle(), "Sweep Processing");
  EXPECT_TRUE(ui.labelSummary->text().startsWith("Bounding volumes: ")) << ui.labelSummary->text().toStdString();
  // The summary wraps: each number stays with its word (a no-break space between them).
  EXPECT_TRUE(ui.labelSummary->text().contains(
    QString::fromUtf8("\nElevational spacing: 1\u00a0top, 1\u00a0center, 1\u00a0bottom (mm)")))
    << ui.labelSummary->text().toStdString();
  // Later tests choose entries by index, so the order matters: 2 is "Custom" here, and 1 is
  // "Width" in the resampling box.
  EXPECT_EQ(ui.comboBoxFrames->count(), 3);
  EXPECT_EQ(ui.comboBoxFrames->itemText(2), "Custom");
  EXPECT_EQ(ui.comboBoxResample->itemText(1), "Width");
  // The panel is never shown, so isVisible() would be false for every control. isVisibleTo() tells
  // whether the control would appear if the panel did.
  EXPECT_FALSE(ui.lineEditFrames->isVisibleTo(p.panel.get()));
  EXPECT_FALSE(ui.spinBoxResolution->isVisibleTo(p.panel.get()));
  EXPECT_FALSE(ui.doubleSpinBoxTopMargin->isEnabled());
  ui.checkBoxSetMask->setChecked(true);
  EXPECT_TRUE(ui.doubleSpinBoxTopMargin->isEnabled());
  EXPECT_TRUE(ui.labelTopMargin->isEnabled());
  EXPECT_EQ(ui.doubleSpinBoxSpacing->text(), "0.5 mm");  // never padded to a count of decimals
  EXPECT_DOUBLE_EQ(ui.doubleSpinBoxSpacing->maximum(), 9.999);
  EXPECT_EQ(ui.spinBoxResolution->maximum(), 9999);
  EXPECT_EQ(ui.doubleSpinBoxTopMargin->suffix(), " mm");
}

// Frames with oblong pixels open with resampling proposed at the coarser spacing; square
// pixels keep the algorithm's values.
TEST_F(SweepProcessingControllerTest, OblongPixelsOpenWithResamplingProposed) {
  struct Opening {
    const char* name;
    int width, height;
    Eigen::Vector2d spacing;
    bool resample;
    double shownSpacing;
  };
  // For the oblong case the coarser of 0.2 and 0.4 is 0.4, so resampling is ticked and 0.4 is
  // shown. The square case leaves it off at 0.5.
  for (const Opening& o : {Opening{"oblong", 200, 100, {0.2, 0.4}, true, 0.4},
                           Opening{"square", 128, 96, {0.5, 0.5}, false, 0.5}}) {
    // A new panel for each case, since the proposal is made on opening.
    ProcessingPanel p(processingPanelSweep(o.width, o.height, o.spacing));
    EXPECT_EQ(p.ui().checkBoxResample->isChecked(), o.resample) << o.name;
    EXPECT_EQ(p.ui().comboBoxResample->isEnabled(), o.resample) << o.name;
    EXPECT_DOUBLE_EQ(p.ui().doubleSpinBoxSpacing->value(), o.shownSpacing) << o.name;
  }
}

// 64 x 48 mm frames: at 0.5 mm the width is 128; 256 pixels across make the spacing 0.25 mm.
TEST_F(SweepProcessingControllerTest, TargetSizeAndSpacingFollowEachOther) {
  ProcessingPanel p(processingPanelSweep(128, 96, {0.5, 0.5}));
  const ProcessingPanelControls ui = p.ui();
  ui.checkBoxResample->setChecked(true);
  ui.comboBoxResample->setCurrentIndex(1);
  EXPECT_TRUE(ui.spinBoxResolution->isVisibleTo(p.panel.get()));
  EXPECT_FALSE(ui.doubleSpinBoxSpacing->isVisibleTo(p.panel.get()));
  EXPECT_EQ(ui.spinBoxResolution->value(), 128);

  // 64 mm over 256 pixels gives 0.25 mm, and 48 mm at 0.25 mm gives the 192 rows in the message.
  // The spacing box follows even while hidden.
  ui.spinBoxResolution->setValue(256);
  EXPECT_DOUBLE_EQ(p.algorithm->resampleSpacing, 0.25);
  EXPECT_DOUBLE_EQ(ui.doubleSpinBoxSpacing->value(), 0.25);
  EXPECT_EQ(p.window.statusBar()->currentMessage(), "Target resolution 256 x 192, spacing 0.25 mm");

  // Switching to height keeps the spacing and only restates it: 48 / 0.25 = 192.
  ui.comboBoxResample->setCurrentIndex(2);
  EXPECT_EQ(ui.spinBoxResolution->value(), 192);
  // Now the height leads: 48 / 60 = 0.8 mm, and 64 / 0.8 = 80 columns.
  ui.spinBoxResolution->setValue(60);
  EXPECT_DOUBLE_EQ(p.algorithm->resampleSpacing, 0.8);
  EXPECT_EQ(p.window.statusBar()->currentMessage(), "Target resolution 80 x 60, spacing 0.8 mm");

  ui.comboBoxResample->setCurrentIndex(0);
  EXPECT_TRUE(ui.doubleSpinBoxSpacing->isVisibleTo(p.panel.get()));
  // 64 / 0.4 = 160 and 48 / 0.4 = 120. The message leaves out the spacing when it is the value
  // being entered.
  ui.doubleSpinBoxSpacing->setValue(0.4);
  EXPECT_DOUBLE_EQ(p.algorithm->resampleSpacing, 0.4);
  EXPECT_EQ(p.window.statusBar()->currentMessage(), "Target resolution 160 x 120");
}

// "Custom" makes the typed list the selection and takes the window's frame-selection tool
// away; "All" and "Selection" start again from all frames and give it back.
TEST_F(SweepProcessingControllerTest, CustomFramesAreTheSelection) {
  ProcessingPanel p(processingPanelSweep(64, 48, {0.5, 0.5}));
  const ProcessingPanelControls ui = p.ui();
  // Entered before "Custom" is chosen, so the switch itself must apply text that is already there.
  ui.lineEditFrames->setText("1 3");
  ui.comboBoxFrames->setCurrentIndex(2);
  EXPECT_TRUE(ui.lineEditFrames->isVisibleTo(p.panel.get()));
  EXPECT_EQ(p.selectedFrames(), (std::vector<int>{1, 3}));
  EXPECT_FALSE(p.window.frameSelectionAction()->isEnabled());

  // Editing while in "Custom" takes effect immediately, and the indices come back ascending
  // whatever order was typed.
  ui.lineEditFrames->setText("4 0 2");
  EXPECT_EQ(p.selectedFrames(), (std::vector<int>{0, 2, 4}));

  // Passing through "Custom" between 0 and 1 matters: going straight from 0 to 1 would start with
  // all frames selected and the tool enabled, so the checks for 1 would prove nothing.
  for (int mode : {0, 2, 1}) {
    ui.comboBoxFrames->setCurrentIndex(mode);
    if (mode == 2)
      continue;
    EXPECT_FALSE(ui.lineEditFrames->isVisibleTo(p.panel.get())) << mode;
    EXPECT_EQ(p.selectedFrames(), (std::vector<int>{0, 1, 2, 3, 4})) << mode;
    EXPECT_TRUE(p.window.frameSelectionAction()->isEnabled()) << mode;
  }

  // Closing the panel in "Custom" gives the window its tool back.
  ui.comboBoxFrames->setCurrentIndex(2);
  EXPECT_FALSE(p.window.frameSelectionAction()->isEnabled());
  // From here on the pointers in ui dangle, so only the window may be examined.
  p.panel.reset();
  EXPECT_TRUE(p.window.frameSelectionAction()->isEnabled());
}

// "Custom" runs as Selection; "Create New" puts the new sweep into the data model, and the
// window hears of the finished run.
TEST_F(SweepProcessingControllerTest, ComputeWithCustomFramesAddsTheNewSweep) {
  ProcessingPanel p(processingPanelSweep(64, 48, {0.5, 0.5}));
  const ProcessingPanelControls ui = p.ui();
  std::vector<std::pair<Algorithm*, bool>> finished;
  QObject::connect(&p.window, &MainWindowBase::algorithmFinished,
                   [&](Algorithm* a, bool success) { finished.emplace_back(a, success); });
  ui.comboBoxFrames->setCurrentIndex(2);
  ui.lineEditFrames->setText("1 3");
  ui.checkBoxCreateNew->setChecked(true);
  // click() calls the connected slots directly, and the checks below count on the run being
  // complete when it returns.
  ui.pushButtonCompute->click();

  EXPECT_EQ(p.algorithm->frameMode.value(), SweepProcessingAlgorithm::Selection);
  EXPECT_TRUE(p.algorithm->createNew);
  // Must stop the test on failure, because the next line indexes the second entry.
  ASSERT_EQ(p.window.data().size(), 2u);
  auto* made = dynamic_cast<UltrasoundSweep*>(p.window.data()[1]);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->size(), 2);
  EXPECT_EQ(p.sweep->size(), 5) << "the input stays as it was";
  // Comparing the whole list also proves that the signal came exactly once.
  EXPECT_EQ(finished, (std::vector<std::pair<Algorithm*, bool>>{{p.algorithm.get(), true}}));
}

// A sweep without frames cannot be analysed or processed: the panel says so and reports the
// failed run instead of letting the exception out of the slot.
TEST_F(SweepProcessingControllerTest, SweepWithoutFramesFailsVisibly) {
  // Must exist before the panel, because the first dialog is already raised while the panel opens.
  Dialogs::ScopedResponder dialogs([](const Dialogs::Request&) { return std::nullopt; });
  ProcessingPanel p(std::make_unique<UltrasoundSweep>());
  ASSERT_EQ(dialogs.requests().size(), 1u);
  EXPECT_EQ(dialogs.requests().front().kind, Dialogs::Kind::Critical);
  EXPECT_EQ(p.ui().labelSummary->text(), "No analysis");
  // Starts as true, so the check below passes only if the signal really arrived and reported
  // failure.
  bool succeeded = true;
  QObject::connect(&p.window, &MainWindowBase::algorithmFinished, [&](Algorithm*, bool success) { succeeded = success; });
  p.ui().checkBoxResample->setChecked(true);
  p.ui().comboBoxResample->setCurrentIndex(1);
  p.ui().pushButtonCompute->click();
  EXPECT_FALSE(succeeded);
  // One dialog came from opening, so at least two more must come from the three steps above.
  EXPECT_GE(dialogs.requests().size(), 3u);
}

}  // namespace
}  // namespace Velkaron::US
