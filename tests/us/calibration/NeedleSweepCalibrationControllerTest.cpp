// The needle calibration panel in a real main window: marking tips frame by frame, the list of
// marked frames, automatic calibration, the context menu, the residual and the needle drawn in
// the 2D view.
#include "us/calibration/NeedleSweepCalibrationController.h"

#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/calibration/NeedleCalibrationTestSupport.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/plugin/USAlgorithmControllerFactory.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSlider>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

using Testing::makeNeedleSweep;
using Testing::NeedleSweep;

// Runs the needle calibration panel through its own widgets inside a real main window and compares
// the outcome with a 16-frame test sweep whose needle tips and true calibration are known. SetUp
// gives the sweep to the window and shows it, then each test opens the panel with openPanel, which
// fills the algorithm and panel pointers the widget helpers dereference. A mark travels from the
// Add button through the panel's pending point into the algorithm's point list, and the tests read
// it back from the list widget, the labels and the sweep's calibration.
class NeedleSweepCalibrationControllerTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    // The registry is a process-wide singleton, so the factory is registered under this fixture as
    // owner and TearDown can take out exactly what was added here.
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
    // needle.sweep is moved from here on. Tests reach the sweep through this raw pointer, while
    // needle still supplies the tips and the true calibration.
    sweep = static_cast<UltrasoundSweep*>(window->addData(std::move(needle.sweep)));
    window->display()->showData(sweep);
  }
  void TearDown() override {
    // The window goes first, while the factory is still registered and before the base class tears
    // down. The raw sweep, algorithm and panel pointers must not be used after this.
    window.reset();
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }

  /// Opens the panel as the menu does, optionally with marks already configured.
  NeedleSweepCalibrationController* openPanel(const std::vector<int>& markedFrames = {}) {
    auto made = std::make_unique<NeedleSweepCalibrationAlgorithm>(*sweep);
    // The marks are in place before the algorithm is handed over, so the panel has to pick them up
    // when it opens. Frames count from zero and index needle.tips unchecked, so they must stay
    // below 16.
    for (int f : markedFrames)
      made->points().addImagePoint(needle.tips[static_cast<size_t>(f)], f);
    // Taken before the move below, which leaves made null.
    algorithm = made.get();
    panel = dynamic_cast<NeedleSweepCalibrationController*>(window->openAlgorithm(std::move(made)));
    EXPECT_NE(panel, nullptr) << "the controller factory gives the needle calibration its panel";
    return panel;
  }

  /// Marks `position` on frame `frame` as the user does: "Add Point", then a click there.
  void mark(int frame, const Eigen::Vector3d& position) {
    // The focus has to move before the click, because the new mark belongs to the frame shown at
    // that moment.
    sweep->setFocus(frame);
    child<QPushButton>("pushButtonAdd1")->click();
    PointsOnDataManipulator::InteractivePoint* pending = panel->pointTool().pendingPoint();
    // A failed ASSERT leaves only this helper, so the calling test carries on.
    ASSERT_TRUE(pending);
    // These two calls stand in for the click in the view: the first places the pending point, the
    // second reports it to the panel as placed.
    pending->typedObject()->setPoints({position});
    pending->typedManipulator()->notifyListeners();
  }
  void markTip(int frame) { mark(frame, needle.tips[static_cast<size_t>(frame)]); }

  template <typename T>
  T* child(const char* name) const {
    T* found = panel->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QStringList listTexts() const {
    QStringList texts;
    auto* list = child<QListWidget>("corrListWidget");
    for (int row = 0; row < list->count(); ++row)
      texts << list->item(row)->text();
    return texts;
  }
  void selectRows(const std::vector<int>& rows) const {
    auto* list = child<QListWidget>("corrListWidget");
    // Clearing first makes the given rows the whole selection, so an empty vector leaves nothing
    // selected.
    list->clearSelection();
    for (int row : rows)
      list->item(row)->setSelected(true);
  }
  QList<QAction*> contextActions() const {
    // The menu dies on return, so the returned actions are usable afterwards only because they do
    // not belong to it.
    QMenu menu;
    panel->contextMenuCreate(menu, QModelIndex());
    return menu.actions();
  }
  Eigen::Matrix4d calibration() const { return sweep->tracking(-1)->calibration(); }

  NeedleSweep needle = makeNeedleSweep(16);
  std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
  UltrasoundSweep* sweep = nullptr;
  NeedleSweepCalibrationAlgorithm* algorithm = nullptr;
  NeedleSweepCalibrationController* panel = nullptr;
};

TEST_F(NeedleSweepCalibrationControllerTest, FormListsConfiguredMarksByFrameNumber) {
  // The marks are given as 6, 1 but listed in frame order. The text counts from one with four
  // digits, so frame 6 reads "Frame 0007", while the item's user data keeps the zero-based 6.
  ASSERT_TRUE(openPanel({6, 1}));
  EXPECT_EQ(panel->windowTitle(), "Needle Sweep Calibration");
  EXPECT_EQ(listTexts(), (QStringList{"Frame 0002", "Frame 0007"}));
  EXPECT_EQ(child<QListWidget>("corrListWidget")->item(1)->data(Qt::UserRole).toInt(), 6);
  EXPECT_EQ(child<QLabel>("labelPointSize")->text(), "5");
  EXPECT_EQ(child<QLabel>("labelPointSizeText")->text(), "Point size");
  EXPECT_EQ(child<QLabel>("label_3")->text(), "Mean Error:");
  EXPECT_EQ(child<QLabel>("labelError")->text(), QString("%1 mm").arg(algorithm->residualError()));
  EXPECT_FALSE(child<QPushButton>("pushButtonUndo")->isEnabled());
  EXPECT_FALSE(child<QCheckBox>("checkBoxAutoCalib")->isChecked());
  EXPECT_EQ(child<QCheckBox>("checkBoxAutoCalib")->text(), "Auto calibrate");

  child<QSlider>("pointSizeSlider")->setValue(12);
  EXPECT_EQ(panel->pointTool().pointSize(), 12.0);
  // The slider also resizes marks that already exist, not just later ones.
  EXPECT_EQ(panel->pointTool().framePoints().front().point->typedObject()->pointSize(), 12.0);
  EXPECT_EQ(child<QLabel>("labelPointSize")->text(), "5") << "the label shows the size the panel opened with";
}

TEST_F(NeedleSweepCalibrationControllerTest, OneMarkPerFrameAndAutoCalibrationAtTheFourth) {
  ASSERT_TRUE(openPanel());
  // Kept for exact comparison: three marks must leave the matrix untouched, and undo must bring
  // back these very values.
  const Eigen::Matrix4d before = calibration();
  child<QCheckBox>("checkBoxAutoCalib")->setChecked(true);

  sweep->setFocus(0);
  child<QPushButton>("pushButtonAdd1")->click();
  EXPECT_EQ(child<QPushButton>("pushButtonAdd1")->text(), "Cancel");
  EXPECT_FALSE(child<QPushButton>("pushButtonClear")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("pushButtonCalibrate")->isEnabled());
  markTip(0);
  EXPECT_EQ(child<QPushButton>("pushButtonAdd1")->text(), "Add point");
  EXPECT_TRUE(child<QPushButton>("pushButtonCalibrate")->isEnabled());

  // A first, misplaced mark on frame 9 is replaced by the second one.
  mark(9, Eigen::Vector3d(3, 3, 0));
  markTip(9);
  markTip(14);
  // Four positions were marked, but two share frame 9, so three marks remain, one short of an
  // automatic calibration.
  EXPECT_EQ(algorithm->points().size(), 3u);
  EXPECT_EQ(listTexts(), (QStringList{"Frame 0001", "Frame 0010", "Frame 0015"}));
  int onFrame9 = 0;
  for (size_t i = 0; i < algorithm->points().size(); ++i)
    if (algorithm->points().imagePoint(i).frame == 9) {
      ++onFrame9;
      EXPECT_TRUE(algorithm->points().imagePoint(i).position.isApprox(needle.tips[9])) << "the later mark stays";
    }
  EXPECT_EQ(onFrame9, 1);
  EXPECT_EQ(calibration(), before) << "three marks calibrate nothing";
  EXPECT_FALSE(child<QPushButton>("pushButtonUndo")->isEnabled());

  // The fourth distinct frame starts the calibration within the click handling itself, so status,
  // matrix and label can be checked at once.
  markTip(5);
  EXPECT_EQ(algorithm->status(), 0);
  EXPECT_TRUE(calibration().isApprox(needle.trueCalibration, 1e-6)) << calibration();
  EXPECT_TRUE(child<QPushButton>("pushButtonUndo")->isEnabled());
  EXPECT_EQ(child<QLabel>("labelError")->text(), QString("%1 mm").arg(algorithm->residualError()));
  EXPECT_LT(algorithm->residualError(), 1e-6);

  child<QPushButton>("pushButtonUndo")->click();
  EXPECT_EQ(calibration(), before);
  // Undo refreshes the residual along with the matrix: it was below 1e-6 and must now exceed 1 mm,
  // with the label following.
  EXPECT_EQ(child<QLabel>("labelError")->text(), QString("%1 mm").arg(algorithm->residualError()));
  EXPECT_GT(algorithm->residualError(), 1.0) << "the residual under the restored calibration";

  child<QPushButton>("pushButtonClear")->click();
  EXPECT_TRUE(algorithm->points().empty());
  EXPECT_TRUE(listTexts().isEmpty());
}

// A point placed on another frame than the one shown (by a tool or a configuration) is listed
// under its own frame.
TEST_F(NeedleSweepCalibrationControllerTest, APointIsListedUnderItsOwnFrame) {
  ASSERT_TRUE(openPanel());
  sweep->setFocus(3);
  // The point bypasses the panel's buttons, so the list must follow the algorithm's points. Had it
  // used the focus, it would read "Frame 0004".
  algorithm->points().addImagePoint(needle.tips[9], 9);
  EXPECT_EQ(listTexts(), (QStringList{"Frame 0010"}));
  algorithm->points().removePoint(0);
  EXPECT_TRUE(listTexts().isEmpty());
}

TEST_F(NeedleSweepCalibrationControllerTest, ContextMenuGoesToAndRemovesTheSelectedFrame) {
  ASSERT_TRUE(openPanel({2, 7, 11}));
  selectRows({0, 1});
  EXPECT_TRUE(contextActions().isEmpty()) << "nothing is offered for several frames";
  selectRows({});
  EXPECT_TRUE(contextActions().isEmpty());

  selectRows({1});
  const QList<QAction*> actions = contextActions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Go to");
  EXPECT_EQ(actions[1]->text(), "Remove");
  // Row 1 holds frame 7, the second of 2, 7 and 11, and the focus takes that zero-based number.
  actions[0]->trigger();
  EXPECT_EQ(sweep->focus(), 7);

  // Selected afresh, so the removal does not depend on what "Go to" did to the selection.
  selectRows({1});
  panel->actions().value("Remove")->trigger();
  EXPECT_EQ(algorithm->points().size(), 2u);
  EXPECT_EQ(listTexts(), (QStringList{"Frame 0003", "Frame 0012"}));
  // The context menu request of the list runs the same menu.
  EXPECT_EQ(child<QListWidget>("corrListWidget")->contextMenuPolicy(), Qt::CustomContextMenu);
}

TEST_F(NeedleSweepCalibrationControllerTest, TheNeedleIsDrawnRedAndThinnerOffThePlane) {
  // With the true calibration set, the drawn needle can be compared directly with the known tips.
  sweep->tracking(-1)->setCalibration(needle.trueCalibration);
  // Frame 4's needle lies 0.5 mm in front of the image plane.
  TrackingSequence& needleStream = *sweep->tracking(1);
  Eigen::Matrix4d shifted = needleStream.rawMatrix(4);
  // Column 2 of the image matrix is the plane's normal, so this moves the needle 0.5 mm straight
  // out of the plane of frame 4 alone.
  shifted.topRightCorner<3, 1>() += 0.5 * sweep->matrix(4).block<3, 1>(0, 2);
  needleStream.setRawMatrix(4, shifted);
  ASSERT_TRUE(openPanel());
  const ImageView2D* view = window->display()->view2D(0);
  const auto& objects = view->interactiveObjects();
  // Compared by address: the view must hold the panel's own line, not an equal one.
  EXPECT_NE(std::find_if(objects.begin(), objects.end(),
                         [this](const InteractiveObject* o) { return o->object() == &panel->needleLine(); }),
            objects.end());

  sweep->setFocus(2);
  // A reference, so the change made by setFocus(4) below shows in the same object.
  const GlLine& line = panel->needleLine();
  EXPECT_TRUE(line.isVisible());
  EXPECT_EQ(line.color(), Eigen::Vector4d(1, 0, 0, 1));
  ASSERT_EQ(line.points().size(), 2u);
  // The first point is the tip and the second lies 50 mm along the needle.
  EXPECT_TRUE(line.points()[0].isApprox(needle.tips[2], 1e-6)) << line.points()[0].transpose();
  EXPECT_NEAR((line.points()[1] - line.points()[0]).norm(), 50.0, 1e-9);
  EXPECT_NEAR(line.lineWidth(), 10.0, 1e-6) << "twice the point size in the plane";

  sweep->setFocus(4);
  EXPECT_NEAR(line.lineWidth(), 5.0, 1e-6) << "the point size half a millimetre off";
}

}  // namespace
}  // namespace Velkaron::US
