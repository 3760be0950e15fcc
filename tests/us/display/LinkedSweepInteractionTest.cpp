/*
 * Drives LinkedSweepInteractionView2D with synthetic wheel and key events and checks what they
 * change. In FocusFrame mode an event moves the focus of the sweep, while the slice and rotation
 * modes change the matrix of the view. The fixture binds one linked sweep to an axial view, and
 * each test adds the interaction mode it needs. Most events go straight to sceneEvent(), whose
 * return value tells whether the event was used; one test sends them through the view instead.
 */
#include "sdk/core/Pose.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/Selection.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/LinkedSweepInteractionView2D.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Velkaron::US {
namespace {

/// 20 upright frames 1 mm apart along world y, linked, focus 10, all selected; a convex fan
/// (apex 10 mm above the image centre) or the default linear one.
std::unique_ptr<UltrasoundSweep> linkedInteractionSweep(bool convex = false) {
  auto sweep = Testing::makeUprightSweep(convex);
  // Linking has to be switched on for the interaction to react: with linkMPR false, sceneEvent()
  // returns false and the focus stays put.
  sweep->components().getOrCreate<SweepDisplayOptions>(*sweep)->linkMPR = true;
  return sweep;
}

// Qt counts the wheel angle in eighths of a degree, so 120 is one notch of a usual mouse. An
// omitted pixelDelta is null.
QWheelEvent linkedWheel(QPoint angleDelta, QPoint pixelDelta = {}) {
  return QWheelEvent(QPointF(5, 5), QPointF(5, 5), pixelDelta, angleDelta, Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
}

class LinkedSweepInteractionTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    view.slice().setData({{sweep.get(), &view.displayOptions(sweep.get())}});
  }
  LinkedSweepInteractionView2D& addInteraction(LinkedSweepInteractionView2D::LinkedMprMode mode) {
    auto* interaction = new LinkedSweepInteractionView2D(view, mode);
    view.addInteraction(interaction, 0);
    return *interaction;
  }
  bool key(LinkedSweepInteractionView2D& interaction, int code) {
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
    return interaction.sceneEvent(&event);
  }

  // Declared before the view, so the view, which is given a raw pointer to this sweep, is
  // destroyed first.
  std::unique_ptr<UltrasoundSweep> sweep = linkedInteractionSweep();
  ImageView2D view{Slice::Axial};
};

TEST_F(LinkedSweepInteractionTest, FocusStepsByWheelAndKeys) {
  auto& interaction = addInteraction(LinkedSweepInteractionView2D::FocusFrame);
  struct StepCase {
    const char* what;
    std::function<bool()> send;
    bool inverted;
    bool handled;
    int focus;
  };
  // The focus starts at 10, or at 15 for PageUp. Forward wheel motion lowers it: 240 / 120 = 2
  // notches gives 8, or 12 when inverted. An angle of 50 rounds to 0 notches, so the 3 pixels
  // count and give 7; 60 is half a notch, rounds to 1 and gives 9. Page keys move by 10 and are
  // clamped, so 15 + 10 ends at 19. Left and Right are refused.
  const StepCase cases[] = {
    {"two notches forward", [&] { auto e = linkedWheel({0, 240}); return interaction.sceneEvent(&e); }, false, true, 8},
    {"inverted", [&] { auto e = linkedWheel({0, 240}); return interaction.sceneEvent(&e); }, true, true, 12},
    {"rounds to no notch: pixels", [&] { auto e = linkedWheel({0, 50}, {0, 3}); return interaction.sceneEvent(&e); },
     false, true, 7},
    {"half a notch rounds up", [&] { auto e = linkedWheel({0, 60}); return interaction.sceneEvent(&e); }, false, true, 9},
    {"Up", [&] { return key(interaction, Qt::Key_Up); }, false, true, 11},
    {"Down", [&] { return key(interaction, Qt::Key_Down); }, false, true, 9},
    {"PageDown", [&] { return key(interaction, Qt::Key_PageDown); }, false, true, 0},
    {"PageUp stops at the last frame", [&] { return key(interaction, Qt::Key_PageUp); }, false, true, 19},
    {"Right", [&] { return key(interaction, Qt::Key_Right); }, false, false, 10},
    {"Left", [&] { return key(interaction, Qt::Key_Left); }, false, false, 10},
  };
  for (const StepCase& c : cases) {
    // The start frame is chosen by the text of the case, so renaming the PageUp case also means
    // changing this comparison.
    sweep->setFocus(c.what == std::string("PageUp stops at the last frame") ? 15 : 10);
    interaction.invertScrollDirection = c.inverted;
    EXPECT_EQ(c.send(), c.handled) << c.what;
    EXPECT_EQ(sweep->focus(), c.focus) << c.what;
  }
}

TEST_F(LinkedSweepInteractionTest, FocusStaysInsideTheSelectionWhenLimited) {
  auto& interaction = addInteraction(LinkedSweepInteractionView2D::FocusFrame);
  interaction.setLimitAxialScrollToSelection(true);
  Selection some = Selection::fromFirstLastSkip(5, 9, 0);
  // The selection carries its own focus, so setSelection() also moves the sweep from frame 10 to
  // frame 8.
  some.setFocus(8);
  sweep->setSelection(some);
  EXPECT_TRUE(key(interaction, Qt::Key_PageUp));
  EXPECT_EQ(sweep->focus(), 8) << "18 is not selected";
  sweep->setFocus(2);
  EXPECT_TRUE(key(interaction, Qt::Key_Up));
  EXPECT_EQ(sweep->focus(), 5) << "from an unselected frame to the first selected one";
}

TEST_F(LinkedSweepInteractionTest, NothingHappensUnlinkedOrWithoutFrames) {
  auto& interaction = addInteraction(LinkedSweepInteractionView2D::FocusFrame);
  // The options component exists already because linkedInteractionSweep() created it, so get() can
  // be dereferenced here.
  sweep->components().get<SweepDisplayOptions>()->linkMPR = false;
  auto wheel = linkedWheel({0, 120});
  EXPECT_FALSE(interaction.sceneEvent(&wheel));
  EXPECT_EQ(sweep->focus(), 10);

  UltrasoundSweep empty;
  view.slice().setData({{&empty, &view.displayOptions(&empty)}});
  EXPECT_FALSE(key(interaction, Qt::Key_Up));
}

TEST_F(LinkedSweepInteractionTest, KeyPressesReachTheInteractionThroughTheView) {
  addInteraction(LinkedSweepInteractionView2D::FocusFrame);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(&view, &press);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
  // The release must not step again: the focus goes from 10 to 9, and a second step would give 8.
  QApplication::sendEvent(&view, &release);
  EXPECT_EQ(sweep->focus(), 9) << "one step per press";
}

TEST_F(LinkedSweepInteractionTest, SliceStepsAndRotationsOnALinearFanStep) {
  const Eigen::Vector3d start = view.matrix().topRightCorner<3, 1>();
  auto& nextSlice = addInteraction(LinkedSweepInteractionView2D::NextSlice);
  EXPECT_EQ(nextSlice.scrollDir(), -1);
  EXPECT_TRUE(key(nextSlice, Qt::Key_Down));  // +1, negated in a first view
  Eigen::Vector3d moved = view.matrix().topRightCorner<3, 1>();
  EXPECT_TRUE(moved.isApprox(start - Eigen::Vector3d(0, 0, 0.5))) << moved.transpose();  // 0.5 mm pixels

  view.removeInteraction(&nextSlice);
  auto& rotate = addInteraction(LinkedSweepInteractionView2D::RotateAboutX);
  // Flipping makes scrollDir() 1, so the same Down key now steps by +0.5 mm and cancels the
  // earlier -0.5 mm; the slice ends where it started.
  view.setFlip(true);
  EXPECT_EQ(rotate.scrollDir(), 1);
  EXPECT_TRUE(key(rotate, Qt::Key_Down));
  moved = view.matrix().topRightCorner<3, 1>();
  EXPECT_TRUE(moved.isApprox(start)) << "a linear fan has no apex: the slice steps instead";
}

TEST_F(LinkedSweepInteractionTest, RotationTurnsTheSecondPlaneAboutTheApexLine) {
  // This replaces the linear sweep bound in SetUp(), so the view has to be given the new one
  // before it is used again.
  sweep = linkedInteractionSweep(true);
  view.slice().setData({{sweep.get(), &view.displayOptions(sweep.get())}});
  const Eigen::Matrix4d second = SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, 2, true);
  view.setMatrix(second);
  auto& rotate = addInteraction(LinkedSweepInteractionView2D::RotateAboutY);
  EXPECT_TRUE(key(rotate, Qt::Key_PageDown));  // +10 degrees
  const Eigen::Matrix4d turned = view.matrix();
  // The third column is the plane normal, so this is the angle between both normals. Rounding can
  // push the dot product just past 1, where acos would return NaN; the clamp prevents that.
  const double angle = std::acos(std::clamp(turned.col(2).head<3>().dot(second.col(2).head<3>()), -1.0, 1.0));
  EXPECT_NEAR(angle * 180.0 / std::numbers::pi, 10.0, 1e-6);
  EXPECT_TRUE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*sweep, turned)) << "still through the apex";

  // A plane that misses the apex snaps back to the default second plane.
  Eigen::Matrix4d away = second;
  // A shift of 5 mm along the plane's own normal takes it well beyond the one-pixel tolerance
  // around the apex.
  away.block<3, 1>(0, 3) += 5.0 * second.col(2).head<3>();
  view.setMatrix(away);
  // The key is still reported as handled, but the reset replaces the rotation: the result equals
  // the default plane with no extra turn.
  EXPECT_TRUE(key(rotate, Qt::Key_Up));
  EXPECT_TRUE(view.matrix().isApprox(second));
}

}  // namespace
}  // namespace Velkaron::US
