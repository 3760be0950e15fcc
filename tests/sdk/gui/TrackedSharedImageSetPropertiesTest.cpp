/*
 * Checks the panel that edits calibration, registration and temporal offset of tracked image sets,
 * and the algorithm that decides which data it accepts. The panel shows the values of the first
 * set's sequence in use and writes an edit to the sequence in use of both sets, leaving the others
 * alone. Tests prepare the sequences, call init(), edit through the widgets and read the result
 * back from the sequences. Helpers give each sequence a recognisable pose, so a mix-up between
 * sequences shows as a wrong translation.
 */
#include "sdk/gui/TrackedSharedImageSetProperties.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>

namespace Velkaron::Testing {
namespace {

// Builds one 4 x 4 frame with the given number of tracking sequences, each holding one pose; zero
// gives a tracked set without tracking.
std::unique_ptr<TrackedSharedImageSet> trackedSet(int sequences) {
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
  for (int i = 0; i < sequences; ++i) {
    auto tracking = std::make_unique<TrackingSequence>("sequence " + std::to_string(i));
    Eigen::Matrix4d raw = Eigen::Matrix4d::Identity();
    // The x translation equals the sequence's index, so sequence 1 of a set has the raw pose (1,
    // 0, 0) and can be told from sequence 0.
    raw(0, 3) = i;
    tracking->add(raw);
    set->addTracking(std::move(tracking));
  }
  return set;
}

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return m;
}

// The first set has a choice of two sequences and the second has one, so sequence 1 of the first
// is the one that edits must leave alone. The sets are declared before the algorithm and panel
// that refer to them, and so are destroyed after them.
class TrackedSharedImageSetPropertiesTest : public GuiTest {
protected:
  std::unique_ptr<TrackedSharedImageSet> first = trackedSet(2);
  std::unique_ptr<TrackedSharedImageSet> second = trackedSet(1);
  TrackedSharedImageSetPropertiesAlgorithm algorithm{{first.get(), second.get()}};
  TrackedSharedImageSetProperties panel{&algorithm};
};

TEST(TrackedSharedImageSetPropertiesAlgorithmTest, AcceptsOnlyTrackedImageSets) {
  auto tracked = trackedSet(1);
  SharedImageSet plain;
  Algorithm* created = nullptr;
  EXPECT_FALSE(TrackedSharedImageSetPropertiesAlgorithm::createCompatible({}, nullptr));
  EXPECT_FALSE(TrackedSharedImageSetPropertiesAlgorithm::createCompatible({&plain}, nullptr));
  // One untracked set is enough to refuse the whole list, even beside a tracked one.
  EXPECT_FALSE(TrackedSharedImageSetPropertiesAlgorithm::createCompatible({tracked.get(), &plain}, nullptr));
  ASSERT_TRUE(TrackedSharedImageSetPropertiesAlgorithm::createCompatible({tracked.get()}, &created));
  // Takes ownership before the assertions below, which may leave the test early.
  std::unique_ptr<Algorithm> owned(created);
  auto* properties = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(created);
  ASSERT_NE(properties, nullptr);
  EXPECT_EQ(properties->image(), tracked.get());
  properties->compute();
  EXPECT_EQ(properties->status(), 0);
}

TEST_F(TrackedSharedImageSetPropertiesTest, ShowsTheSequenceInUseAndWritesEveryEditedSequence) {
  // The panel object already exists at this point, so these values show up only if they are read
  // at init() or later.
  first->tracking(0)->setCalibration(translation(1, 2, 3));
  first->tracking(0)->setTemporalOffset(12.5);
  panel.init();
  EXPECT_EQ(panel.currentTracking(), first->tracking(0));
  // One sequence per set is edited: two here, although the sets hold three between them.
  ASSERT_EQ(panel.trackingSequences().size(), 2u);
  EXPECT_EQ(panel.calibrationWidget()->matrix(), translation(1, 2, 3));
  EXPECT_DOUBLE_EQ(panel.temporalOffsetField()->value(), 12.5);
  EXPECT_EQ(panel.temporalOffsetField()->text(), "12.5");  // never "12.500"
  EXPECT_EQ(panel.trackingChoice()->count(), 2);
  EXPECT_EQ(panel.trackingChoice()->itemText(1), "sequence 1");

  int changes = 0;
  QObject::connect(&panel, &TrackedSharedImageSetProperties::imageSetPropertiesChanged, [&] { ++changes; });
  panel.calibrationWidget()->field(0, 3)->setText("5");
  // QLineEdit does not emit editingFinished when its text is set from code, so the test emits it
  // to stand for the user leaving the field.
  Q_EMIT panel.calibrationWidget()->field(0, 3)->editingFinished();
  EXPECT_EQ(first->tracking(0)->calibration(), translation(5, 2, 3));
  // The second set's calibration was the identity, yet it ends at (5, 2, 3) and not (5, 0, 0): the
  // whole displayed matrix is written, not just the edited entry.
  EXPECT_EQ(second->tracking(0)->calibration(), translation(5, 2, 3));
  panel.registrationWidget()->setMatrix(translation(0, 0, 9));
  EXPECT_EQ(second->tracking(0)->registration(), translation(0, 0, 9));
  panel.temporalOffsetField()->setValue(-4.0);
  EXPECT_DOUBLE_EQ(second->tracking(0)->temporalOffset(), -4.0);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(first->tracking(1)->calibration(), Eigen::Matrix4d::Identity());  // not in use

  // Reset puts back what the sequences had when the panel was built.
  panel.resetValues();
  EXPECT_EQ(first->tracking(0)->calibration(), translation(1, 2, 3));
  EXPECT_EQ(second->tracking(0)->calibration(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(second->tracking(0)->registration(), Eigen::Matrix4d::Identity());
  EXPECT_DOUBLE_EQ(first->tracking(0)->temporalOffset(), 12.5);
  EXPECT_EQ(panel.calibrationWidget()->matrix(), translation(1, 2, 3));
}

TEST_F(TrackedSharedImageSetPropertiesTest, ChoosingASequencePutsItInUse) {
  first->tracking(1)->setCalibration(translation(0, 7, 0));
  panel.init();
  panel.trackingChoice()->setCurrentIndex(1);
  EXPECT_EQ(first->trackingUsed(), 1);
  EXPECT_EQ(panel.currentTracking(), first->tracking(1));
  EXPECT_EQ(panel.calibrationWidget()->matrix(), translation(0, 7, 0));
  // The frame's matrix combines the raw pose (1, 0, 0) of sequence 1 with its calibration (0, 7,
  // 0). Pure translations add up in either order, so this does not pin down the order of
  // multiplication.
  EXPECT_EQ(first->matrix(0), translation(1, 7, 0));
}

TEST_F(TrackedSharedImageSetPropertiesTest, WithoutTrackingTheEditorsAreOff) {
  auto untracked = trackedSet(0);
  TrackedSharedImageSetPropertiesAlgorithm alone({untracked.get()});
  TrackedSharedImageSetProperties lonely(&alone);
  lonely.init();
  EXPECT_EQ(lonely.currentTracking(), nullptr);
  EXPECT_TRUE(lonely.trackingSequences().empty());
  EXPECT_FALSE(lonely.calibrationWidget()->isEnabled());
  lonely.updateCal(translation(1, 1, 1));  // nothing to write into; must not fail
  // The editor still shows the identity, so the refused update did not reach the display either.
  EXPECT_EQ(lonely.calibrationWidget()->matrix(), Eigen::Matrix4d::Identity());
}

}  // namespace
}  // namespace Velkaron::Testing
