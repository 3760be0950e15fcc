/*
 * Runs the geometry detection panel on synthetic ultrasound video in a main window and checks what
 * it draws and assigns. A test builds a set of frames, hands it to the window, which opens the
 * panel on it, then clicks Compute and lets the event queue run so that the queued drawing takes
 * place. The factories must be registered before the panel is opened, and a result can be assigned
 * to the sweep only after a run. The fan and the debug view are made on demand, reused by later
 * runs and removed when the panel closes.
 */
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/scanconversion/SyntheticVideo.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/scanconversion/GeometryDetection.h"
#include "us/scanconversion/GeometryDetectionAlgorithm.h"
#include "us/scanconversion/GeometryDetectionController.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCoreApplication>
#include <QLayout>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace Velkaron::US {
namespace GeometryDetectionControllerTestFile {

// Frames of synthetic video (speckle in a convex fan, static text and border) in a sweep or
// in a plain ultrasound image set, all frames selected.
template <typename Set>
std::unique_ptr<Set> videoSet(int frames) {
  const ImageDescriptor desc = Testing::videoDescriptor(0.15, 0.15);
  auto fan = Testing::convexVideoFan(desc);
  auto set = std::make_unique<Set>();
  set->setModality(Data::Modality::Ultrasound);
  // The returned container lives until the loop ends, so its frames can be moved into the shared
  // images instead of copied.
  for (auto& frame : Testing::syntheticVideo(*fan, frames))
    set->add(std::make_shared<SharedImage>(std::move(frame)));
  set->setSelection(Selection(Selection::fromAll(frames).selectedIndices(), 0));
  set->properties().setParam("topDown", true);
  return set;
}

// The tests keep their windows as local variables, so a window and its panels are gone before
// TearDown() removes the factories that made them.
class GeometryDetectionPanelTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<USAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<USAlgorithmControllerFactory>(), this);
  }
  void TearDown() override {
    FactoryRegistry::instance().removeFactoriesOf(this);
    Velkaron::Testing::GuiTest::TearDown();
  }

  // Adds the set to the window, selects it and opens "Detect Geometry" on it.
  GeometryDetectionController* open(MainWindowBase& window, std::unique_ptr<SharedImageSet> set) {
    window.addData(std::move(set));
    // Null if no panel or one of another type was opened, so callers assert on the result before
    // they use it.
    return dynamic_cast<GeometryDetectionController*>(window.openAlgorithm("US.GeometryDetection"));
  }

  static void run(GeometryDetectionController& panel) {
    // The detection itself runs inside click(), but the fan is drawn by a queued event. Without
    // the event processing that follows, fanAnnotation() would still be null.
    panel.computeButton()->click();
    QCoreApplication::processEvents();  // the queued drawing
  }

  // The cast is unchecked and relies on the panel having been opened through open(), which names
  // this algorithm.
  static GeometryDetectionAlgorithm& algorithmOf(GeometryDetectionController& panel) {
    return static_cast<GeometryDetectionAlgorithm&>(*panel.algorithm());
  }

  Velkaron::Test::TemporarySettings settings;
};

TEST_F(GeometryDetectionPanelTest, PanelFromTheChainAssignButtonOnlyForSweeps) {
  {
    // Each window has its own block, so the first is destroyed before the second opens.
    MainWindowBase window;
    GeometryDetectionController* panel = open(window, videoSet<UltrasoundSweep>(3));
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(panel->computeButton()->isHidden());
    ASSERT_NE(panel->assignButton(), nullptr);
    EXPECT_EQ(panel->assignButton()->text(), "Assign Geometry to Sweep");
    // The panel is not shown here, so the layout is applied by hand. The height of 1600 leaves far
    // more room than the buttons need, and the surplus must not end up between them.
    panel->layout()->setGeometry(QRect(0, 0, 320, 1600));  // right under Compute, however tall the panel
    // QRect::bottom() is the last row inside the button, so neighbours differ by the spacing plus
    // one. With a spacing of 6, a button ending at row 29 is followed by one at row 36, a
    // difference of 7 against a limit of 8.
    EXPECT_LE(panel->assignButton()->geometry().top() - panel->computeButton()->geometry().bottom(),
              panel->layout()->spacing() + 2);
  }
  {
    MainWindowBase window;
    GeometryDetectionController* panel = open(window, videoSet<SharedImageSet>(3));
    ASSERT_NE(panel, nullptr);
    // For a plain image set the button is not created at all, rather than hidden.
    EXPECT_EQ(panel->assignButton(), nullptr);
    run(*panel);
    EXPECT_NE(panel->fanAnnotation(), nullptr) << "the fan is drawn for any image set";
  }
}

TEST_F(GeometryDetectionPanelTest, FanDrawnAfterARunAndHiddenWhileTheInputIsDeselected) {
  MainWindowBase window;
  auto owned = videoSet<UltrasoundSweep>(4);
  // Taken before the set is moved into the window, which owns it from then on.
  UltrasoundSweep* sweep = owned.get();
  GeometryDetectionController* panel = open(window, std::move(owned));
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->fanAnnotation(), nullptr);
  run(*panel);
  // Checked first, so that a failed detection is reported here and not as a missing fan.
  ASSERT_EQ(panel->algorithm()->status(), 0);
  GlFanGeometry* fan = panel->fanAnnotation();
  ASSERT_NE(fan, nullptr);
  const auto& objects = window.display()->view2D(0)->objects();
  EXPECT_NE(std::find(objects.begin(), objects.end(), fan), objects.end());
  EXPECT_TRUE(fan->imageGeometry().isConvex());
  EXPECT_TRUE(fan->isVisible());

  // Deselecting hides the fan without destroying it, so the pointer stays usable for the checks
  // below.
  window.setSelectedData({});
  EXPECT_FALSE(fan->isVisible());
  window.setSelectedData(DataList{sweep});
  EXPECT_TRUE(fan->isVisible());

  run(*panel);
  EXPECT_EQ(panel->fanAnnotation(), fan) << "later runs update the same drawing";
  // Closing removes the fan as well, so neither the panel nor the fan pointer is used after this.
  window.closeController(panel);
  EXPECT_TRUE(window.display()->view2D(0)->objects().empty()) << "the fan leaves with the panel";
}

TEST_F(GeometryDetectionPanelTest, DebugViewMadeOnceAndRemovedWithThePanel) {
  MainWindowBase window;
  auto owned = videoSet<UltrasoundSweep>(3);
  UltrasoundSweep* sweep = owned.get();
  GeometryDetectionController* panel = open(window, std::move(owned));
  ASSERT_NE(panel, nullptr);
  run(*panel);
  EXPECT_EQ(panel->debugView(), nullptr) << "no debug image was asked for";
  EXPECT_EQ(window.display()->views().size(), 1u);

  // The switch is read at the next run, so the open panel can start producing debug images without
  // being reopened.
  algorithmOf(*panel).detector().enableDebugImage = true;
  run(*panel);
  ImageView2D* debugView = panel->debugView();
  ASSERT_NE(debugView, nullptr);
  EXPECT_EQ(debugView->imageSet(), algorithmOf(*panel).debugImage());
  EXPECT_EQ(window.display()->view2D(0)->imageSet(), sweep) << "the first view still shows the sweep";
  // A third run must reuse the view: two views in total, not three.
  run(*panel);
  EXPECT_EQ(panel->debugView(), debugView);
  EXPECT_EQ(window.display()->views().size(), 2u);

  window.closeController(panel);
  EXPECT_EQ(window.display()->views().size(), 1u);
}

TEST_F(GeometryDetectionPanelTest, TwoClicksWithMaskGiveTwoDistinctEqualMasks) {
  MainWindowBase window;
  auto owned = videoSet<UltrasoundSweep>(3);
  UltrasoundSweep* sweep = owned.get();
  GeometryDetectionController* panel = open(window, std::move(owned));
  ASSERT_NE(panel, nullptr);
  // With this set, assigning puts a mask on the frames in addition to the geometry.
  algorithmOf(*panel).mask = true;

  panel->assignButton()->click();
  EXPECT_EQ(sweep->mask(0), nullptr) << "nothing to assign before a run";

  run(*panel);
  panel->assignButton()->click();
  // Holding a shared pointer keeps the first mask alive after the second click replaces it on the
  // sweep. With a raw pointer the new mask could land at the old address, and the comparison below
  // would prove nothing.
  const std::shared_ptr<const Mask> first = sweep->get(0)->sharedMask();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(sweep->frameGeometry().isConvex());
  panel->assignButton()->click();
  const std::shared_ptr<const Mask> second = sweep->get(0)->sharedMask();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // One click makes a single mask that the frames share, so the same address is expected at each
  // index.
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->mask(i), second.get());
  // The masks are turned into pixels so that their content can be compared. Equal sizes are
  // asserted before memcmp(), which would otherwise read past the shorter one.
  const auto a = first->createExplicitMask(*sweep->get(0));
  const auto b = second->createExplicitMask(*sweep->get(0));
  ASSERT_EQ(a->byteSize(), b->byteSize());
  EXPECT_EQ(std::memcmp(a->data(), b->data(), a->byteSize()), 0);
}

}  // namespace GeometryDetectionControllerTestFile
}  // namespace Velkaron::US
