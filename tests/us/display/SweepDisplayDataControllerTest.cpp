/*
 * Drives the sweep display panel through its buttons, setters and data notifications, and checks
 * what arrives in the sweep's options, the three slice views and a gated volume set. Data moved
 * into the window is reached by raw pointer afterwards, because the window then owns it. The link
 * tests set a focus frame, check the link button and compare the view matrices with linked(n), the
 * plane expected for the frame in focus at the time of the call. Later fixtures put a full ring
 * buffer in place of the recorded sweep, or open a volume ahead of it.
 */
#include "sdk/core/Pose.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/InteractionView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/display/SweepDisplayPanelTestSupport.h"
#include "us/display/LinkedSweepInteractionView2D.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QAction>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

using Testing::panelFramePose;
using Testing::panelSweep;
using SweepDisplayDataControllerTest = Testing::SweepDisplayPanelTest;

using SweepDisplayDataControllerCompatibility = Velkaron::Testing::GuiTest;

// A data list qualifies as soon as it holds a sweep, even behind a volume. On refusal the output
// pointer is left as it was, here null.
TEST_F(SweepDisplayDataControllerCompatibility, NeedsASweep) {
  DataController* created = nullptr;
  EXPECT_FALSE(SweepDisplayDataController::createCompatible({}, &created));
  SharedImageSet volume;
  volume.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(2, 2, 2)));
  EXPECT_FALSE(SweepDisplayDataController::createCompatible({&volume}, &created));
  EXPECT_EQ(created, nullptr);
  auto sweep = panelSweep();
  // A null output pointer only asks whether the data fits, so there is no controller to take over
  // here.
  EXPECT_TRUE(SweepDisplayDataController::createCompatible({&volume, sweep.get()}, nullptr));
  ASSERT_TRUE(SweepDisplayDataController::createCompatible({sweep.get()}, &created));
  // The caller owns the controller it gets back; the unique_ptr frees it when the test ends.
  std::unique_ptr<DataController> owned(created);
  EXPECT_EQ(owned->title(), "Sweep Display");
}

TEST_F(SweepDisplayDataControllerTest, StartsEnabledWithTheSweepsOptions) {
  EXPECT_TRUE(panel->isEnabled());
  for (QToolButton* button : {panel->showButton(), panel->rulerButton(), panel->linkButton(), panel->centerButton()})
    EXPECT_FALSE(button->icon().availableSizes().empty()) << button->text().toStdString() << ": icon from the resource";
  EXPECT_TRUE(panel->rulerButton()->isChecked());
  EXPECT_TRUE(panel->showButton()->isChecked());
  EXPECT_FALSE(panel->linkButton()->isChecked());
  // This points at the sweep's own component, so the effect of later clicks is read through it
  // without fetching it again.
  const auto* options = sweep->components().get<SweepDisplayOptions>();
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->rulerVisible);
  EXPECT_EQ(sweep->selection().size(), 20) << "an empty selection becomes all frames";

  // The show button stands for two options together: it stays checked while the 3D one is still on
  // after the MPR one goes off. Unchecking the button itself then clears the 3D option, and with
  // the sweep shown nowhere, centring is disabled.
  panel->showInMprAction()->trigger();  // unchecks
  EXPECT_FALSE(options->showInMPR);
  EXPECT_TRUE(panel->showButton()->isChecked()) << "still shown in 3D";
  panel->showButton()->setChecked(false);
  EXPECT_FALSE(options->showIn3d);
  EXPECT_FALSE(panel->centerButton()->isEnabled());

  window.removeData(sweep);
  panel->onVisibleDataChanged({});
  EXPECT_FALSE(panel->isEnabled());
}

TEST_F(SweepDisplayDataControllerTest, LinkingFollowsTheFocusFrameAndUnlinkingRestoresThePoses) {
  // Copies taken before linking, since unlinking must bring back exactly these matrices after the
  // views have been moved several times.
  const Eigen::Matrix4d before[3] = {mpr(0).matrix(), mpr(1).matrix(), mpr(2).matrix()};
  std::vector<bool> signalled;
  QObject::connect(panel.get(), &SweepDisplayDataController::mprLinked, [&](bool on) { signalled.push_back(on); });
  sweep->setFocus(4);
  panel->linkButton()->setChecked(true);
  EXPECT_EQ(signalled, std::vector<bool>{true});
  EXPECT_TRUE(panel->isMprLinked());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(mpr(i).matrix().isApprox(linked(i + 1))) << "view " << i;
    ASSERT_TRUE(getSweepLinkInteraction(&mpr(i))) << i;
  }
  // The default modes differ by view: the first steps through frames, the second turns its plane
  // and the third steps through slices.
  EXPECT_EQ(getSweepLinkInteraction(&mpr(0))->mode(), LinkedSweepInteractionView2D::FocusFrame);
  EXPECT_EQ(getSweepLinkInteraction(&mpr(1))->mode(), LinkedSweepInteractionView2D::RotateAboutX);
  EXPECT_EQ(getSweepLinkInteraction(&mpr(2))->mode(), LinkedSweepInteractionView2D::NextSlice);

  // A focus change re-poses the views on the new frame.
  sweep->setFocus(9);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(mpr(i).matrix().isApprox(linked(i + 1))) << "view " << i;

  // The user turns the second plane; the turn stays relative to the frame as it moves.
  const Eigen::Matrix4d turn = Pose::eulerToMat(Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 0, 15));
  // Multiplying on the right applies the turn in the plane's own coordinates, as a user's rotation
  // of that view would.
  mpr(1).setMatrix(mpr(1).matrix() * turn);
  // The offset is measured from linked(1), the focus frame's plane, and not from linked(2), the
  // second view's default. After the focus moves to 12, linked(1) is a new matrix, and the same
  // offset on top of it gives the expected pose.
  const Eigen::Matrix4d relative = linked(1).inverse() * mpr(1).matrix();
  sweep->setFocus(12);
  EXPECT_TRUE(mpr(0).matrix().isApprox(linked(1)));
  EXPECT_TRUE(mpr(1).matrix().isApprox(linked(1) * relative));
  // Guards against the view having snapped back to its default plane, which would discard the
  // user's turn.
  EXPECT_FALSE(mpr(1).matrix().isApprox(linked(2)));

  // While an image is dragged the views stay; the end of the drag poses them again.
  const Eigen::Matrix4d held = mpr(0).matrix();
  // The drag takes place in the third view, yet it must hold the first one as well.
  mpr(2).interaction2D()->setMovingImage(true);
  sweep->setFocus(15);
  EXPECT_TRUE(mpr(0).matrix().isApprox(held));
  // Ending the drag has to catch up with frame 15 by itself, as no further focus change follows.
  mpr(2).interaction2D()->setMovingImage(false);
  EXPECT_TRUE(mpr(0).matrix().isApprox(linked(1)));

  panel->linkButton()->setChecked(false);
  EXPECT_EQ(signalled, (std::vector<bool>{true, false}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(mpr(i).matrix().isApprox(before[i])) << "view " << i;
    EXPECT_EQ(getSweepLinkInteraction(&mpr(i)), nullptr);
  }
  // Linking again starts from the default planes.
  panel->linkButton()->setChecked(true);
  EXPECT_TRUE(mpr(1).matrix().isApprox(linked(2)));
}

// With the sagittal second plane, scanline scrolling decides the second view's mode: slice steps
// without it, rotation about y with it. The setting is changed while unlinked, so the next linking
// picks the mode up.
TEST_F(SweepDisplayDataControllerTest, SecondViewStepsSlicesWithoutScanlineScrolling) {
  panel->setEnableScanlineScrolling(false);
  panel->setSecondLinkPlaneSagittal(true);
  panel->linkButton()->setChecked(true);
  EXPECT_EQ(getSweepLinkInteraction(&mpr(1))->mode(), LinkedSweepInteractionView2D::NextSlice);
  panel->linkButton()->setChecked(false);
  panel->setEnableScanlineScrolling(true);
  panel->linkButton()->setChecked(true);
  EXPECT_EQ(getSweepLinkInteraction(&mpr(1))->mode(), LinkedSweepInteractionView2D::RotateAboutY);
  // Unlike the mode above, this is checked on the interaction already in place, without linking
  // again.
  panel->setInvertFocusFrameScrollDir(true);
  EXPECT_TRUE(getSweepLinkInteraction(&mpr(0))->invertScrollDirection);
}

TEST_F(SweepDisplayDataControllerTest, CenterPutsTheCameraBehindTheSweepCentre) {
  const Eigen::Vector3d centre = centreAndExpectCameraAt(2.0);
  // The last column of the matrix is the plane's origin, so centring must move the first slice
  // view to the sweep centre along with the camera.
  const Eigen::Vector3d planeCentre = mpr(0).matrix().topRightCorner<3, 1>();
  EXPECT_TRUE(planeCentre.isApprox(centre));
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

TEST_F(SweepDisplayDataControllerTest, GatedSweepMovesTheFocusOfTheVisibleVolumeSetUntilItIsRemoved) {
  std::vector<double> phases;
  // Twenty frames spread evenly over one cycle, from phase 0 to 0.95.
  for (int i = 0; i < 20; ++i)
    phases.push_back(i / 20.0);
  sweep->components().add(std::make_unique<GatingMetadata>(phases));
  auto volumes = std::make_unique<SharedImageSet>();
  for (int i = 0; i < 4; ++i)
    volumes->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(2, 2, 2)));
  // Taken before the move below, which leaves the unique_ptr empty.
  SharedImageSet* volumeSet = volumes.get();
  window.addData(std::move(volumes));
  window.setSelectedData({sweep, volumeSet});
  panel->onVisibleDataChanged(window.selectedData());
  ASSERT_EQ(panel->gatedVolumeSet(), volumeSet);
  // 0.35 times 4 volumes is 1.4, which selects volume 1.
  sweep->setFocus(7);  // phase 0.35 of four volumes per cycle
  EXPECT_EQ(volumeSet->focus(), 1);
  // The panel must drop its pointer on the removal itself; no visible-data notification is sent
  // here.
  window.removeData(volumeSet);
  EXPECT_EQ(panel->gatedVolumeSet(), nullptr);
  sweep->setFocus(12);  // nothing to follow any more
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

// One live image, 50 by 40 mm at 0.5 mm per pixel, filled with a single value.
std::shared_ptr<SharedImage> liveFrame(unsigned char value) {
  auto image = std::make_unique<TypedImage<unsigned char>>(100, 80);
  image->fill(value);
  image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  return std::make_shared<SharedImage>(std::move(image));
}

/// The same panel over a live sweep: a ring buffer of five frames at panelFramePose(0..4)
/// with a linear fan.
class SweepDisplayLiveSweepTest : public SweepDisplayDataControllerTest {
protected:
  // Fills the buffer to its capacity of five, so the next insert in a test already pushes a frame
  // out.
  std::unique_ptr<UltrasoundSweep> makeSweep() override {
    auto live = std::make_unique<UltrasoundSweepRingBuffer>(5);
    live->addTracking(std::make_unique<TrackingSequence>("live"));
    for (int i = 0; i < 5; ++i)
      live->insert(liveFrame(static_cast<unsigned char>(i + 1)), panelFramePose(i));
    live->setFrameGeometry(linearFan(30));
    return live;
  }
  // The offset is the image centre in pixel indices: 99 / 2 = 49.5 across and 79 / 2 = 39.5 down.
  // Only the depth varies, so a test can change the fan and nothing else.
  static std::unique_ptr<FrameGeometry> linearFan(double depth) {
    auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    fan->setOffset(Eigen::Vector2d(49.5, 39.5));
    fan->setWidth(60);
    fan->setDepth(depth);
    return fan;
  }
  // The cast holds because this fixture's makeSweep builds a ring buffer; a derived fixture that
  // returns another kind of sweep must not use it.
  UltrasoundSweepRingBuffer& live() const { return static_cast<UltrasoundSweepRingBuffer&>(*sweep); }
};

TEST_F(SweepDisplayLiveSweepTest, LinkedViewsFollowTheFocusFrameAsFramesArrive) {
  ASSERT_EQ(sweep->size(), 5);
  sweep->setFocus(4);
  panel->linkButton()->setChecked(true);
  const Eigen::Matrix4d onFrame4 = mpr(0).matrix();
  ASSERT_TRUE(onFrame4.isApprox(linked(1)));

  // The buffer is full: a new frame pushes the oldest out, and the focus index now holds it.
  // The frame alone must re-pose the views, so the sweep's pose signal is kept quiet here.
  {
    SignalBlocker quietPoses(sweep->signalTransformationChanged);
    live().insert(liveFrame(9), panelFramePose(8));
  }
  ASSERT_EQ(sweep->size(), 5);
  // Index 4 held pose 4 and now holds pose 8, while size and focus index are unchanged. The panel
  // therefore cannot rely on a focus change to notice the new frame.
  ASSERT_EQ(sweep->focus(), 4);
  EXPECT_FALSE(mpr(0).matrix().isApprox(onFrame4)) << "the focus frame moved";
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(mpr(i).matrix().isApprox(linked(i + 1))) << "view " << i;

  // Once the sweep is no longer visible, new frames leave the views alone.
  window.display()->hideData(sweep);
  panel->onVisibleDataChanged({});
  const Eigen::Matrix4d unlinked = mpr(0).matrix();
  // The pose signal is not held back this time, so neither the frame nor its pose may reach the
  // views.
  live().insert(liveFrame(10), panelFramePose(12));
  EXPECT_TRUE(mpr(0).matrix().isApprox(unlinked));
}

TEST_F(SweepDisplayLiveSweepTest, FanAndFrameChangesRedrawTheViews) {
  // Rendering clears the pending flags; otherwise a redraw left over from setup would satisfy the
  // checks below.
  for (int i = 0; i < 3; ++i)
    mpr(i).render();
  ASSERT_FALSE(mpr(0).isRenderPending());
  sweep->setFrameGeometry(linearFan(20));
  EXPECT_TRUE(mpr(0).isRenderPending()) << "a new fan";

  // Clears the request made by the new fan, so that the next check can only see the one made by
  // the frame.
  for (int i = 0; i < 3; ++i)
    mpr(i).render();
  // Without this, the redraw could come from the pose change instead of the new image.
  SignalBlocker quietPoses(sweep->signalTransformationChanged);
  live().insert(liveFrame(7), panelFramePose(6));
  EXPECT_TRUE(mpr(2).isRenderPending()) << "a new frame";
}

TEST_F(SweepDisplayLiveSweepTest, CenterPutsTheCameraTwoAndAHalfTimesFartherThanForARecordedSweep) {
  centreAndExpectCameraAt(2.5 * 2.0);
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

/// The panel on a window where a volume was opened before the sweep.
class SweepDisplayAfterAVolumeTest : public Testing::SweepDisplayPanelTest {
protected:
  // Builds everything itself instead of calling the base SetUp, because the volume has to enter
  // the window and the selection before the sweep. The panel is given its window before init runs.
  void SetUp() override {
    group = window.display()->addViewGroup();
    auto volume = std::make_unique<SharedImageSet>();
    volume->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(16, 16, 16)));
    Data* shownFirst = window.addData(std::move(volume));
    sweep = static_cast<UltrasoundSweep*>(window.addData(makeSweep()));
    // The user clicks the volume, then adds the sweep to the selection.
    window.setSelectedData({shownFirst});
    window.setSelectedData({shownFirst, sweep});
    panel = std::make_unique<SweepDisplayDataController>(DataList{sweep});
    panel->setMainWindowBase(&window);
    panel->init();
  }
};

TEST_F(SweepDisplayAfterAVolumeTest, WheelStepsTheFocusFrameOfTheLinkedSweep) {
  // If the sweep were the view's own image, the test could not tell whether the wheel acts on the
  // linked sweep or on whatever the view shows first.
  ASSERT_NE(mpr(0).imageData(), sweep) << "the volume comes first in the view";
  sweep->setFocus(10);
  panel->linkButton()->setChecked(true);
  // An angle delta of 120 is one notch of a standard wheel. Turned in the positive direction, it
  // takes the focus from 10 back to 9.
  QWheelEvent notch(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  ASSERT_TRUE(getSweepLinkInteraction(&mpr(0)));
  // The event goes straight to the link interaction, and the true result reports it as handled.
  EXPECT_TRUE(getSweepLinkInteraction(&mpr(0))->sceneEvent(&notch));
  EXPECT_EQ(sweep->focus(), 9);
  EXPECT_TRUE(mpr(0).matrix().isApprox(linked(1))) << "the plane stays on the focus frame";
}

}  // namespace
}  // namespace Velkaron::US
