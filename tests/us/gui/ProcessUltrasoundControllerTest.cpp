// The frame processing panel and the clip panel that embeds it, offscreen.
#include "tests/support/gui/GuiTest.h"
#include "tests/us/gui/PluginPanelsTest.h"
#include "tests/us/processing/ProcessUltrasoundTestSupport.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/processing/ProcessUltrasoundClipController.h"
#include "us/processing/ProcessUltrasoundController.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// Widgets, with the plug-in's panels registered so that the main window opens the clip's.
class ProcessingPanelTest : public Velkaron::US::Testing::PluginPanelsTest {};

// Looks a control up by object name and type. The search goes down through nested widgets, so the
// clip panel also finds controls inside its group boxes. QWidget as the type matches a widget of
// whatever class.
template <typename W>
W* processingControl(QWidget& panel, const char* name) {
  W* widget = panel.findChild<W*>(name);
  // Throwing ends the test with the missing name in the message, where a null pointer would crash
  // at the caller.
  if (!widget)
    throw std::runtime_error(std::string("no control ") + name);
  return widget;
}

/// A linear fan 440 pixels wide in a 640 x 480 frame.
std::unique_ptr<FrameGeometry> makePanelFan() {
  // The offset is the middle of the top edge, so the fan covers columns 100 to 540 and rows 20 to
  // 420. The margin test relies on the width of 440.
  return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, ImageDescriptor(PixelType::UByte, 640, 480, 1, 3),
                                          Eigen::Vector2d(320, 20), 440.0, 400.0, 0.0, true);
}

TEST_F(ProcessingPanelTest, GeometryIsLockedWhileCroppingMaskingOrDepthIsOn) {
  ProcessUltrasound processing;
  // The geometry is set before the panel is made, so init() already has a fan to draw.
  processing.updateGeometry(makePanelFan(), -1);
  ProcessUltrasoundController panel(&processing);
  panel.init();
  ASSERT_NE(panel.fanAnnotation(), nullptr);
  EXPECT_EQ(processingControl<QDoubleSpinBox>(panel, "doubleSpinBoxDepth")->text(), "0 mm");  // never "0.00 mm"
  // Each box is switched on alone, which shows that one of them is enough to lock the geometry.
  for (const char* lock : {"checkBox_applyCrop", "checkBox_applyMask", "checkBox_applyDepth"}) {
    processingControl<QCheckBox>(panel, lock)->setChecked(true);
    EXPECT_FALSE(panel.geometryEditor()->isEnabled()) << lock;
    EXPECT_EQ(panel.geometryEditor()->toolTip(), "Can't edit FrameGeometry while cropping, masking, or depth is set");
    // The fan in the view is locked together with the editor. Otherwise the geometry could still
    // be changed by dragging.
    EXPECT_FALSE(panel.fanAnnotation()->typedManipulator()->enabled()) << lock;
    // Cleared before the next pass, since a lock left on would keep the editor disabled and hide
    // whether the next box has an effect.
    processingControl<QCheckBox>(panel, lock)->setChecked(false);
    EXPECT_TRUE(panel.geometryEditor()->isEnabled()) << lock;
    EXPECT_TRUE(panel.geometryEditor()->toolTip().isEmpty());
    EXPECT_TRUE(panel.fanAnnotation()->typedManipulator()->enabled()) << lock;
  }
}

TEST_F(ProcessingPanelTest, EditorEditsReachTheProcessingObject) {
  ProcessUltrasound processing;
  processing.updateGeometry(makePanelFan(), -1);
  ProcessUltrasoundController panel(&processing);
  panel.init();
  // The new width replaces the 440 pixels in the processing object within this call, with nothing
  // to confirm.
  panel.geometryEditor()->field(FrameGeometryWidget::Width)->setValue(300.0);
  EXPECT_DOUBLE_EQ(processing.frameGeometry()->asLinear()->width(), 300.0);
}

TEST_F(ProcessingPanelTest, OppositeMarginsLeaveTwoPixelsOfTheFan) {
  ProcessUltrasound processing;
  processing.updateGeometry(makePanelFan(), -1);
  ProcessUltrasoundController panel(&processing);
  panel.init();
  // Cropping goes on first because the extra margins belong to it: switching it off again, as
  // below, clears them.
  processingControl<QCheckBox>(panel, "checkBox_applyCrop")->setChecked(true);
  processingControl<QCheckBox>(panel, "checkBox_extraCrop")->setChecked(true);
  processingControl<QSpinBox>(panel, "spinBox_marginRight")->setValue(30);
  // The right margin is the second component, and setting it leaves the other three at 0.
  EXPECT_EQ(processing.parameters().extraCrop, Eigen::Vector4i(0, 30, 0, 0));
  // The limit for one side depends on the opposite one: 440 pixels of fan, less the 30 on the
  // right, less the 2 that must remain, is 408.
  EXPECT_EQ(processingControl<QSpinBox>(panel, "spinBox_marginLeft")->maximum(), 408);
  processingControl<QCheckBox>(panel, "checkBox_extraCropAbsolute")->setChecked(true);
  // Absolute margins are limited by the frame instead of the fan, so the maxima are the full 640
  // columns and 480 rows.
  EXPECT_EQ(processingControl<QSpinBox>(panel, "spinBox_marginLeft")->maximum(), 640);
  EXPECT_EQ(processingControl<QSpinBox>(panel, "spinBox_marginTop")->maximum(), 480);

  // Switching cropping off clears the margins and folds them away.
  processingControl<QCheckBox>(panel, "checkBox_applyCrop")->setChecked(false);
  // The processing parameters are cleared too, not just the controls, so no margin stays in force
  // unseen.
  EXPECT_EQ(processing.parameters().extraCrop, Eigen::Vector4i::Zero());
  EXPECT_FALSE(processingControl<QCheckBox>(panel, "checkBox_extraCrop")->isChecked());
  // isHidden() reports an explicit hide. isVisible() would be false here in either case, because
  // the panel itself is not shown.
  EXPECT_TRUE(processingControl<QWidget>(panel, "widget_margins")->isHidden());
}

TEST_F(ProcessingPanelTest, LinkingTheDepthNeedsADepth) {
  ProcessUltrasound processing;
  processing.updateGeometry(makePanelFan(), -1);
  ProcessUltrasoundController panel(&processing);
  panel.init();
  // The button has to be asked for before it can be used.
  panel.showButtonLinkDepth(true);
  ASSERT_NE(panel.linkDepthButton(), nullptr);
  // No depth has been entered, so there is nothing to take a ratio from. The panel unchecks the
  // button again within this call and the ratio stays at 1.
  panel.linkDepthButton()->setChecked(true);
  EXPECT_FALSE(panel.linkDepthButton()->isChecked());
  EXPECT_EQ(panel.depthLinkRatio(), 1.0);
}

TEST_F(ProcessingPanelTest, DuplicateRemovalShowsAndKeepsAConfiguredRemover) {
  MainWindowBase window;
  ProcessUltrasound processing;
  // The remover is created before the panel exists, so init() has to pick up its state and show
  // the box checked.
  processing.setRemoveDuplicates(true);
  Properties change("change");
  change.setParam("diffMax", 9);
  processing.configureRemoveDuplicates(change);
  ProcessUltrasoundController panel(&processing);
  // The panel is given a main window before init() here. The next test leaves it out and still
  // gets the sub-panel.
  panel.setMainWindowBase(&window);
  panel.init();
  auto* box = processingControl<QCheckBox>(panel, "checkBox_duplicateFrames");
  EXPECT_TRUE(box->isChecked()) << "a remover exists";

  // Unchecking drops the remover and checking makes a new one, so the 9 set above gives way to the
  // default of 0.
  box->setChecked(false);
  box->setChecked(true);
  EXPECT_NE(processing.getRemoveDuplicates(), nullptr);
  EXPECT_EQ(processing.getRemoveDuplicates()->parameter("diffMax")->valueText(), "0") << "off and on: a fresh one";

  DefaultAlgorithmController* sub = panel.duplicatesPanel();
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->decorator(), nullptr);
  // The sub-panel is part of this panel and not a tool of its own: it has a title but no close
  // button. Its compute button is hidden because parameter changes are applied as they are made.
  EXPECT_EQ(sub->decorator()->title(), "Remove Duplicate Frames");
  EXPECT_FALSE(sub->decorator()->showCloseButton());
  EXPECT_TRUE(sub->computeButton()->isHidden());
  EXPECT_TRUE(sub->configureOnChanged());
  EXPECT_TRUE(panel.isAncestorOf(sub));
}

TEST_F(ProcessingPanelTest, CheckingTheBoxKeepsAConfiguredRemover) {
  ProcessUltrasound processing;
  Properties block("Process Ultrasound Stream");
  // A block with this name inside the configuration is enough to create the remover.
  // setRemoveDuplicates() is not called.
  block.addSubProperties("Remove Duplicate Frames")->setParam("diffMax", 9);
  processing.configure(&block);
  ProcessUltrasoundController panel(&processing);
  panel.init();
  // Checking the box (here without unchecking it first) keeps the remover the configuration
  // made, with its parameters.
  auto* box = processingControl<QCheckBox>(panel, "checkBox_duplicateFrames");
  {
    // With its signals blocked, the box is unchecked without the panel hearing of it, so the
    // remover survives. The inner scope ends the blocking before the box is checked again, and
    // that change does reach the panel.
    const QSignalBlocker blocker(box);
    box->setChecked(false);
  }
  // The panel now finds a remover already in place and must keep it: diffMax stays 9, whereas the
  // off and on of the test above ends at 0.
  box->setChecked(true);
  ASSERT_NE(processing.getRemoveDuplicates(), nullptr);
  EXPECT_EQ(processing.getRemoveDuplicates()->parameter("diffMax")->valueText(), "9");
  ASSERT_NE(panel.duplicatesPanel(), nullptr);
  EXPECT_TRUE(panel.duplicatesPanel()->computeButton()->isHidden());
}

// -- the clip panel -------------------------------------------------------------------------

std::unique_ptr<TrackedSharedImageSet> makePanelClip(int frames = 3) {
  // No tracking is added, so the frames are untracked although the set could hold it.
  auto clip = std::make_unique<TrackedSharedImageSet>();
  for (int i = 0; i < frames; ++i)
    clip->add(std::make_shared<SharedImage>(US::Testing::makeGrabbedFrame(false)));
  return clip;
}

TEST_F(ProcessingPanelTest, ClipPanelEmbedsTheProcessingPanelAndFollowsCreateNewImage) {
  MainWindowBase window;
  Data* clip = window.addData(makePanelClip());
  // The cast holds because makePanelClip() made the object as a kind of SharedImageSet.
  auto algorithm = std::make_unique<ProcessUltrasoundClip>(*static_cast<SharedImageSet*>(clip), nullptr);
  // Kept because the algorithm is moved into the window on the next line, and the test still needs
  // to read its processing object.
  ProcessUltrasoundClip* clipAlgorithm = algorithm.get();
  auto* panel = dynamic_cast<ProcessUltrasoundClipController*>(window.openAlgorithm(std::move(algorithm)));
  ASSERT_NE(panel, nullptr);
  auto* group = processingControl<QWidget>(*panel, "groupBox_geometryDefinition");
  EXPECT_TRUE(group->isAncestorOf(panel->processingPanel()));
  ASSERT_NE(panel->processingPanel()->linkDepthButton(), nullptr);
  EXPECT_TRUE(processingControl<QCheckBox>(*panel, "checkBox_createNewImage")->isChecked());

  auto* createNew = processingControl<QCheckBox>(*panel, "checkBox_createNewImage");
  auto* convert = processingControl<QCheckBox>(*panel, "checkBox_convertSweep");
  // The box starts checked, so the click turns it off. The conversion box is then locked, but in
  // its checked state.
  createNew->click();
  EXPECT_FALSE(convert->isEnabled());
  EXPECT_TRUE(convert->isChecked());

  // "Whole image" fits the fan to the frames.
  processingControl<QPushButton>(*panel, "pushButton_wholeImageGeometry")->click();
  // Read from the algorithm and not from the panel, which shows that the button changes the
  // geometry used for processing. 640 is the width of the grabbed frames.
  EXPECT_EQ(clipAlgorithm->processing().frameGeometry()->asLinear()->width(), 640.0);

  // Other data selected: no fan drawn; the clip again: drawn.
  window.setSelectedData(DataList{});
  EXPECT_FALSE(panel->processingPanel()->shouldDrawOutline());
  window.setSelectedData(DataList{clip});
  EXPECT_TRUE(panel->processingPanel()->shouldDrawOutline());
}

TEST_F(ProcessingPanelTest, ProcessClipPublishesOrFailsAndCloses) {
  // Each pass has its own window and clip, so the failing run starts without anything left over
  // from the successful one.
  for (const bool succeeds : {true, false}) {
    MainWindowBase window;
    // A single untracked frame gives the conversion to a sweep one tracking sample: it fails.
    Data* clip = window.addData(makePanelClip(succeeds ? 3 : 1));
    auto algorithm = std::make_unique<ProcessUltrasoundClip>(*static_cast<SharedImageSet*>(clip), nullptr);
    auto* panel = dynamic_cast<ProcessUltrasoundClipController*>(window.openAlgorithm(std::move(algorithm)));
    ASSERT_NE(panel, nullptr);
    // The spy, the dialog responder and the log capture are set up before the click, because the
    // whole run, including the closing, takes place inside it.
    QSignalSpy closed(panel, &AlgorithmController::algorithmClosed);
    Dialogs::ScopedResponder quiet(nullptr);
    Log::Capture log;
    const size_t before = window.data().size();
    processingControl<QPushButton>(*panel, "pushButton_apply")->click();
    // The panel closes exactly once whether or not the run succeeds. The count is asserted because
    // the next line reads the first recorded signal.
    ASSERT_EQ(closed.count(), 1);
    // The signal's first argument carries the outcome.
    EXPECT_EQ(closed.at(0).at(0).toBool(), succeeds);
    // Success adds one set to the window, while a failed run must leave the data as it was.
    EXPECT_EQ(window.data().size(), before + (succeeds ? 1 : 0));
  }
}

}  // namespace
