/*
 * Drives the sweep properties panel as a user would, through its tabs, buttons, fields and the
 * drawn fan, and reads the outcome back from the sweeps, the widgets and the 2D and 3D views.
 * Except for the steered fan, the panel opens on two sweeps, reached as sets; sets[0] is the main
 * one, whose fan is drawn and whose values are stored as results. A drag of the fan changes the
 * main sweep alone, whereas the mask, frame size, calibration and stored results go to both.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/gui/FanPanelTestSupport.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/SweepProperties.h"
#include "us/processing/SweepPropertiesAlgorithm.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"
#include "us/sweep/CalibrationMatrixWidget.h"

#include <Eigen/LU>

#include <QAction>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <algorithm>

namespace Velkaron::US {
namespace SweepPropertiesTestFile {

// The geometry is dereferenced unchecked, so the sweep must have one. This returns a reference,
// not a copy: a test that compares with an earlier state must clone or convert the geometry first,
// or it could end up comparing the live geometry with itself.
const FrameGeometry& sweepGeometry(const UltrasoundSweep& sweep) {
  return *getFrameGeometryMetadata(sweep).frameGeometry();
}

class SweepPropertiesPanelTest : public Testing::FanPanelTest {
protected:
  SweepProperties* open(std::vector<std::unique_ptr<UltrasoundSweep>> sweeps) {
    return openPanel<SweepProperties>(std::move(sweeps), "US.SweepProperties");
  }
  SweepProperties* openTwo() { return openPanelOnTwo<SweepProperties>("US.SweepProperties"); }
  bool outlineIn3DView(const SweepProperties& panel) const {
    const auto& shown = window.display()->view3D(0)->objects();
    return std::find(shown.begin(), shown.end(), panel.fanOutline3D()) != shown.end();
  }
};

// Walks one panel through a chain of states, each step relying on the one before: tab hidden, tab
// shown, other data selected, main sweep selected again, tab left, panel closed. The 2D fan needs
// both the Fan tab and the selection of the main sweep, while the 3D outline needs only the tab.
TEST_F(SweepPropertiesPanelTest, FanTabShowsTheFanInBothViewsWhileTheSweepIsSelected) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  QTabWidget* tabs = panel->tabWidget();
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(SweepProperties::fanTabIndex), "Fan");
  EXPECT_TRUE(tabs->widget(3)->isAncestorOf(panel->geometryWidget()));
  EXPECT_TRUE(tabs->widget(3)->isAncestorOf(panel->findChild<QPushButton*>("pushButtonFanCrop")));
  auto* align = panel->findChild<QPushButton*>("pushButtonMainAxisReg");
  ASSERT_NE(align, nullptr);
  EXPECT_EQ(align->text(), "Align to Main Axis");
  EXPECT_EQ(align->toolTip(), "Align registration to the main axis of the sweep");
  EXPECT_TRUE(tabs->widget(1)->isAncestorOf(align));
  const QList<QAction*> actions = panel->maskMenu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Add/Remove Fan Mask");
  EXPECT_EQ(actions[1]->toolTip(),
            "Set all pixels outside the fan to 0, and ensure that all inside pixels are at least 1");
  EXPECT_NE(dynamic_cast<CalibrationMatrixWidget*>(panel->calibrationWidget()), nullptr);

  ASSERT_NE(panel->fanAnnotation(), nullptr);
  EXPECT_FALSE(fanIn2DView(*panel)) << "not before the Fan tab is shown";
  EXPECT_FALSE(outlineIn3DView(*panel));

  tabs->setCurrentIndex(SweepProperties::fanTabIndex);
  EXPECT_TRUE(fanIn2DView(*panel));
  EXPECT_TRUE(outlineIn3DView(*panel));
  EXPECT_TRUE(panel->fanOutline3D()->matrix().isApprox(sets[0]->matrix()));
  sets[0]->setFocus(2);
  EXPECT_TRUE(panel->fanOutline3D()->matrix().isApprox(sets[0]->matrix(2))) << "the outline follows the frame";

  window.setSelectedData(DataList{sets[1]});
  EXPECT_FALSE(fanIn2DView(*panel)) << "other data selected";
  EXPECT_TRUE(panel->fanAnnotation()->typedManipulator()->listeners().empty());
  EXPECT_TRUE(outlineIn3DView(*panel));
  window.setSelectedData(DataList{sets[0]});
  EXPECT_TRUE(fanIn2DView(*panel));

  tabs->setCurrentIndex(0);
  EXPECT_FALSE(fanIn2DView(*panel));
  EXPECT_FALSE(outlineIn3DView(*panel));

  // The fan and the outline are brought back first; from the first tab both views would be empty
  // already and closing would prove nothing. The views are then checked without going through the
  // panel, which has just been closed.
  tabs->setCurrentIndex(SweepProperties::fanTabIndex);
  window.closeController(panel);
  EXPECT_TRUE(window.display()->view2D(0)->interactiveObjects().empty()) << "the fans leave with the panel";
  EXPECT_TRUE(window.display()->view3D(0)->objects().empty());
}

TEST_F(SweepPropertiesPanelTest, DragChangesTheMainSweepAndTheEditorAndOutlineFollow) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  panel->tabWidget()->setCurrentIndex(SweepProperties::fanTabIndex);
  const std::unique_ptr<FrameGeometry> secondBefore = sweepGeometry(*sets[1]).clone();
  const Eigen::Vector2d offsetBefore = sweepGeometry(*sets[0]).offset();
  int echoes = 0;
  QObject::connect(panel->geometryWidget(), &FrameGeometryWidget::frameGeometryChanged,
                   [&echoes](const FrameGeometry&) { ++echoes; });
  int changes = 0;
  QObject::connect(panel, &SweepProperties::sweepPropertiesChanged, [&](UltrasoundSweep* sweep) {
    EXPECT_EQ(sweep, sets[0]);
    ++changes;
  });

  GlFanGeometry& drawing = *panel->fanAnnotation()->typedObject();
  ASSERT_FALSE(drawing.fan().controlPoints.empty());
  // The drag is played without mouse events: the last control point's handler moves the drawn fan,
  // then notifying the manipulator's listeners carries the new shape to the panel, which stores it
  // in the main sweep. The assertion above keeps back() off an empty list, where it is undefined.
  drawing.fan().controlPoints.back().onDrag(Eigen::Vector2d(6.0, 4.0));
  panel->fanAnnotation()->typedManipulator()->notifyListeners();

  const FrameGeometry& first = sweepGeometry(*sets[0]);
  EXPECT_GT((first.offset() - offsetBefore).norm(), 1.0) << "the fan moved";
  EXPECT_TRUE(sweepGeometry(*sets[1]) == *secondBefore);
  EXPECT_EQ(echoes, 1) << "only the editor's refresh, which stores the same fan";
  EXPECT_TRUE(*panel->geometryWidget()->frameGeometry() == first);
  EXPECT_TRUE(panel->fanOutline3D()->imageGeometry() == first) << "the 3D outline follows";
  EXPECT_EQ(changes, 0) << "a geometry edit is no tracking change";
  // Sending the signal on request also shows that the zero above does not come from a slot that
  // was never connected.
  panel->emitImageSetPropertiesChangedSignal();
  EXPECT_EQ(changes, 1);
}

// Triggering the action changes the masks of both sweeps at once, so a later compute must not
// toggle again: that would remove the mask just added. Only the second trigger may do so, and it
// must clear each frame, hence the loop over frames there.
TEST_F(SweepPropertiesPanelTest, MaskToggledTwiceLeavesNoMaskAndComputeDoesNotRepeatIt) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  QAction* toggleMask = panel->maskMenu()->actions()[0];
  toggleMask->trigger();
  for (const UltrasoundSweep* sweep : sets)
    ASSERT_NE(sweep->mask(0), nullptr) << sweep->name();
  // The host runs the algorithm when the dialog is accepted: the mask stays.
  panel->algorithm()->compute();
  for (const UltrasoundSweep* sweep : sets)
    EXPECT_NE(sweep->mask(0), nullptr) << sweep->name() << ": compute applied the toggle again";

  toggleMask->trigger();
  for (const UltrasoundSweep* sweep : sets)
    for (int f = 0; f < sweep->size(); ++f)
      EXPECT_EQ(sweep->mask(f), nullptr) << sweep->name() << " frame " << f;
}

// Reset goes back to the state after the crop, not to the one at opening: the crop is kept, and
// only the size edit made after it is undone.
TEST_F(SweepPropertiesPanelTest, CropSurvivesTheReset) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  panel->findChild<QPushButton*>("pushButtonFanCrop")->click();
  const double croppedX = sets[0]->sizeX();
  const double croppedY = sets[0]->sizeY();
  const int croppedWidth = sets[0]->get(0)->width();
  // Guards the premise: with frames that the crop had not narrowed, the comparisons after the
  // reset would say nothing about the crop.
  ASSERT_LT(croppedWidth, 60);
  const std::unique_ptr<FrameGeometry> croppedFan = sweepGeometry(*sets[0]).convertTo(CoordinateSystem::Pixels);

  panel->sizeXField()->setValue(50.0);
  panel->resetButton()->click();
  EXPECT_EQ(sets[0]->get(0)->width(), croppedWidth);
  EXPECT_DOUBLE_EQ(sets[0]->sizeX(), croppedX);
  EXPECT_DOUBLE_EQ(sets[0]->sizeY(), croppedY);
  EXPECT_TRUE(*sweepGeometry(*sets[0]).convertTo(CoordinateSystem::Pixels) == *croppedFan);
  EXPECT_EQ(sweepGeometry(*sets[1]).imgDesc().width(), sets[1]->get(0)->width());
  EXPECT_DOUBLE_EQ(panel->sizeXField()->value(), croppedX);
}

// Width goes from 30 to 60 and height from 20 to 10, one doubled and the other halved, so swapped
// axes or a shared factor would be noticed.
TEST_F(SweepPropertiesPanelTest, FrameSizeFieldsResizeEverySweepKeepingTheFanInPixels) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  EXPECT_DOUBLE_EQ(panel->sizeXField()->value(), 30.0);
  EXPECT_DOUBLE_EQ(panel->sizeYField()->value(), 20.0);
  const std::unique_ptr<FrameGeometry> fanInPixels = sweepGeometry(*sets[1]).convertTo(CoordinateSystem::Pixels);

  panel->setSizeX(60.0);
  panel->setSizeY(10.0);
  for (const UltrasoundSweep* sweep : sets) {
    EXPECT_DOUBLE_EQ(sweep->sizeX(), 60.0) << sweep->name();
    EXPECT_DOUBLE_EQ(sweep->sizeY(), 10.0) << sweep->name();
  }
  // The saved fan still carries the old image descriptor, so it is given the new one before the
  // two are compared.
  fanInPixels->setImgDesc(sets[1]->descriptor(0));  // the same pixels, now larger
  EXPECT_TRUE(*sweepGeometry(*sets[1]).convertTo(CoordinateSystem::Pixels) == *fanInPixels);
  EXPECT_TRUE(panel->fanOutline3D()->imageGeometry() == *sweepGeometry(*sets[0]).convertTo(CoordinateSystem::Image))
    << "the outline follows the new spacing";
}

// With the probe-tip convention the entered matrix m is stored as m * g^-1, g being the fan's
// transformation in image coordinates, and shown as stored * g, which gives m again. With the
// image-centre convention g drops out. Were g the identity, the two conventions could not be told
// apart.
TEST_F(SweepPropertiesPanelTest, ProbeTipCalibrationIsStoredToTheImageCentreAndShownBack) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  auto* editor = dynamic_cast<CalibrationMatrixWidget*>(panel->calibrationWidget());
  ASSERT_NE(editor, nullptr);
  ASSERT_FALSE(editor->isCalibrationConventionToImageCenter());
  const Eigen::Matrix4d g = sweepGeometry(*sets[0]).convertTo(CoordinateSystem::Image)->transformation();
  ASSERT_FALSE(g.isIdentity()) << "the fan's origin is off the image centre";

  const Eigen::Matrix4d m = Velkaron::Test::translationMatrix(3.0, -2.0, 7.0);
  editor->setMatrix(m);
  for (const UltrasoundSweep* sweep : sets)
    EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->tracking()->calibration(), m * g.inverse())) << sweep->name();
  panel->updateGUI();
  EXPECT_TRUE(Velkaron::Test::matricesNear(editor->matrix(), m));

  editor->onToggleCalibrationConventionCheckbox(true);
  editor->setMatrix(m);
  EXPECT_TRUE(Velkaron::Test::matricesNear(sets[0]->tracking()->calibration(), m)) << "to the image centre: stored as entered";
}

// Results are numbered from 1, and a number out of range is moved to the nearest stored one: with
// two results, 0 applies the first and 7 the second. Adding takes the values of the main sweep,
// the only one changed here; applying writes them to both sweeps.
TEST_F(SweepPropertiesPanelTest, StoredResultsAreAppliedByNumberWithinTheirRange) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  TrackingSequence& tracking = *sets[0]->tracking();
  const Eigen::Matrix4d start = tracking.calibration();

  Log::Capture log;
  panel->resultNum(1);
  EXPECT_EQ(log.count(Log::Warning, "SweepProperties"), 1u) << "nothing stored: nothing applied";
  EXPECT_TRUE(tracking.calibration() == start);

  for (int k = 1; k <= 2; ++k) {
    // Result k has k in the calibration's x translation, k in the registration's y translation and
    // 10k as temporal offset, so swapping the two matrices would leave a 0 where k is expected.
    tracking.setCalibration(Velkaron::Test::translationMatrix(k, 0, 0));
    tracking.setRegistration(Velkaron::Test::translationMatrix(0, k, 0));
    tracking.setTemporalOffset(10.0 * k);
    panel->resultAdd();
  }
  ASSERT_EQ(panel->results().size(), 2u);
  struct Case {
    int number;
    double expected;
  };
  for (const Case& c : {Case{0, 1.0}, Case{1, 1.0}, Case{2, 2.0}, Case{7, 2.0}}) {
    panel->resultNum(c.number);
    for (const UltrasoundSweep* sweep : sets) {
      EXPECT_DOUBLE_EQ(sweep->tracking()->calibration()(0, 3), c.expected) << c.number << " " << sweep->name();
      EXPECT_DOUBLE_EQ(sweep->tracking()->registration()(1, 3), c.expected) << c.number;
      EXPECT_DOUBLE_EQ(sweep->tracking()->temporalOffset(), 10.0 * c.expected) << c.number;
    }
  }
  panel->resultClear();
  EXPECT_TRUE(panel->results().empty());
}

// Only the first sweep is given a registration and only its box is measured, yet both must end
// with the same product. The inverse stands on the right, so the box pose is undone first and the
// registration acts after it.
TEST_F(SweepPropertiesPanelTest, MainAxisAlignmentComposesTheRegistrationWithTheInverseBoxPose) {
  SweepProperties* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  const Eigen::Matrix4d registration = Velkaron::Test::translationMatrix(5.0, 0.0, -1.0);
  sets[0]->tracking()->setRegistration(registration);
  Eigen::Matrix4d box;
  Eigen::Vector3d extent;
  sets[0]->localBoundingBox(true, true, box, extent);

  panel->findChild<QPushButton*>("pushButtonMainAxisReg")->click();
  const Eigen::Matrix4d aligned = registration * box.inverse();
  for (const UltrasoundSweep* sweep : sets)
    EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->tracking()->registration(), aligned)) << sweep->name();
  EXPECT_TRUE(Velkaron::Test::matricesNear(panel->registrationWidget()->matrix(), aligned));
}

// A fan the mask cannot be made of (steered convex): the error is shown, nothing escapes the
// slot and the sweep keeps its frames, masks and geometry.
TEST_F(SweepPropertiesPanelTest, RefusedFanMaskIsShownAndChangesNothing) {
  auto* panel = openPanelOnSteeredFan<SweepProperties>("US.SweepProperties");
  ASSERT_NE(panel, nullptr);
  expectFanMaskOperationsRefused(*panel, "SweepProperties");
}

}  // namespace SweepPropertiesTestFile
}  // namespace Velkaron::US
