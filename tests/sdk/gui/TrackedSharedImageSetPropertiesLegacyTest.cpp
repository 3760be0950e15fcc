/*
 * Checks the tabbed tracking panel on two image sets edited together: its tab layout, the hooks a
 * subclass uses to extend it, and the frame size fields. The fixture passes raw pointers to both
 * sets to an algorithm and the algorithm to the panel; init() then has to run before the widgets
 * are used. Edits go in through the panel and are read back from the sets, which shows whether
 * they reached both.
 */
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesLegacy.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>

namespace Velkaron::Testing {
namespace {

// One tracked frame of 10 x 20 pixels of 1 mm.
std::unique_ptr<TrackedSharedImageSet> legacyTrackedSet() {
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(10, 20)));
  auto tracking = std::make_unique<TrackingSequence>("probe");
  // One pose for the one frame.
  tracking->add(Eigen::Matrix4d::Identity());
  set->addTracking(std::move(tracking));
  return set;
}

// Records the tabs it is told about, as a subclass adding its own tab would see them.
class TabRecordingLegacyPanel : public TrackedSharedImageSetPropertiesLegacy {
public:
  using TrackedSharedImageSetPropertiesLegacy::TrackedSharedImageSetPropertiesLegacy;
  void propertiesTabChanged(int index) override { tabs.push_back(index); }
  std::vector<int> tabs;
};

// Members are built in this order and destroyed in reverse, so the sets outlive the algorithm that
// is given raw pointers to them, and the algorithm outlives the panel.
class LegacyTrackingPanelTest : public GuiTest {
protected:
  std::unique_ptr<TrackedSharedImageSet> first = legacyTrackedSet();
  std::unique_ptr<TrackedSharedImageSet> second = legacyTrackedSet();
  TrackedSharedImageSetPropertiesAlgorithm algorithm{{first.get(), second.get()}};
  TabRecordingLegacyPanel panel{&algorithm};
};

TEST_F(LegacyTrackingPanelTest, ShowsTheEditorsInThreeTabsAndReportsTabChanges) {
  panel.init();
  QTabWidget* tabs = panel.tabWidget();
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_TRUE(tabs->widget(0)->isAncestorOf(panel.calibrationWidget()));
  EXPECT_TRUE(tabs->widget(1)->isAncestorOf(panel.registrationWidget()));
  EXPECT_TRUE(tabs->widget(2)->isAncestorOf(panel.sizeXField()));

  // A subclass's button on the registration row and its own fourth tab.
  auto* extra = new QPushButton("extra", &panel);
  panel.registrationButtonRow()->addWidget(extra);
  EXPECT_TRUE(tabs->widget(1)->isAncestorOf(extra));
  tabs->addTab(new QWidget, "Own");
  // Neither index is current when it is chosen, so each call is a real change and is recorded;
  // adding the fourth tab records nothing, which leaves exactly 3 and 1.
  tabs->setCurrentIndex(3);
  tabs->setCurrentIndex(1);
  EXPECT_EQ(panel.tabs, (std::vector<int>{3, 1}));

  // The editing itself is the tracking panel's.
  panel.registrationWidget()->setMatrix(Eigen::Matrix4d::Identity() * 2.0);
  EXPECT_EQ(second->tracking(0)->registration(), Eigen::Matrix4d::Identity() * 2.0);
}

TEST_F(LegacyTrackingPanelTest, FrameSizeFieldsResizeEverySetAndResetPutsTheSizeBack) {
  // The sets must differ before init(): second is 5 x 40 and first 10 x 20, so a width edit that
  // also copied the height would show up.
  second->setSize(5.0, 40.0, true);
  panel.init();
  EXPECT_DOUBLE_EQ(panel.sizeXField()->value(), 10.0) << "the first set's size is shown";
  EXPECT_EQ(panel.sizeXField()->text(), "10 mm");  // never "10.000 mm"
  EXPECT_DOUBLE_EQ(panel.sizeYField()->value(), 20.0);

  int changes = 0;
  QObject::connect(&panel, &TrackedSharedImageSetProperties::imageSetPropertiesChanged, [&] { ++changes; });
  panel.sizeXField()->setValue(30.0);
  EXPECT_DOUBLE_EQ(first->sizeX(), 30.0);
  EXPECT_DOUBLE_EQ(first->sizeY(), 20.0) << "each set keeps its height";
  EXPECT_DOUBLE_EQ(second->sizeX(), 30.0);
  EXPECT_DOUBLE_EQ(second->sizeY(), 40.0);
  panel.setSizeY(8.0);
  EXPECT_DOUBLE_EQ(first->sizeY(), 8.0);
  EXPECT_DOUBLE_EQ(second->sizeX(), 30.0) << "each set keeps its width";
  // The signal counts edits, not sets: one width and one height edit, each written to two sets,
  // give 2 and not 4.
  EXPECT_EQ(changes, 2);

  panel.updateGUI();
  EXPECT_DOUBLE_EQ(panel.sizeYField()->value(), 8.0);
  EXPECT_EQ(changes, 2) << "showing the size edits nothing";

  // Each set returns to its own size, not to the one displayed. The fixture constructed the panel
  // before second was resized, so the 5 x 40 expected here cannot have been recorded in the
  // constructor.
  panel.resetValues();
  EXPECT_DOUBLE_EQ(first->sizeX(), 10.0);
  EXPECT_DOUBLE_EQ(first->sizeY(), 20.0);
  EXPECT_DOUBLE_EQ(second->sizeX(), 5.0);
  EXPECT_DOUBLE_EQ(second->sizeY(), 40.0);
  EXPECT_DOUBLE_EQ(panel.sizeXField()->value(), 10.0);
}

}  // namespace
}  // namespace Velkaron::Testing
