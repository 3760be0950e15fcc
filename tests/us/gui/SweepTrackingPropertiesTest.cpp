/*
 * Checks how the tracking properties panel shows, converts and stores a sweep's calibration, and
 * how it keeps and reapplies numbered results. Each test builds a Panel, which owns a sweep, the
 * algorithm that edits it and the widget on top; edits go in through the calibration editor or the
 * widget's methods and are read back from the sweep. Whether the sweep has a fan decides which
 * editor appears and whether a matrix is converted on its way to storage.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/sweep/CalibrationMatrixWidget.h"
#include "us/sweep/SweepTrackingProperties.h"

#include "tests/support/gui/GuiTest.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSignalSpy>

#include <Eigen/Geometry>

namespace Velkaron::US {
using Velkaron::Test::translationMatrix;

namespace {

class SweepTrackingPropertiesTest : public Velkaron::Testing::GuiTest {};

// 100 x 80 frames of 0.5 mm; with a fan the offset is (0, 20) mm in image coordinates.
std::unique_ptr<UltrasoundSweep> sweepWith(bool withFan) {
  Testing::SyntheticSweepSpec spec;
  spec.poses = {Eigen::Matrix4d::Identity(), translationMatrix(0, 0, 1)};
  if (withFan) {
    auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    // The centre of a 100 x 80 frame is pixel (49.5, 39.5), so this offset lies 40 pixels further
    // in y; at 0.5 mm each that is the 20 mm of T20.
    fan->setOffset(Eigen::Vector2d(49.5, 79.5));
    fan->setWidth(40);
    fan->setDepth(30);
    spec.fan = std::move(fan);
  }
  return Testing::makeSyntheticSweep(std::move(spec));
}

const Eigen::Matrix4d T20 = translationMatrix(0, 20, 0);  // image centre -> probe tip

// The rotation keeps this matrix from commuting with T20, so c * T20 and T20 * c differ and a
// wrong order of multiplication fails. The axis is normalised because AngleAxis requires a unit
// vector.
Eigen::Matrix4d someCalibration() {
  Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
  c.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  c.topRightCorner<3, 1>() = Eigen::Vector3d(5, -7, 11);
  return c;
}

// Declaration order matters: the algorithm's constructor takes the sweep's pointer, so the sweep
// must be initialised first, and destruction runs backwards, panel before algorithm before sweep.
// The calibration is set before the panel is created, so that the editor starts with it.
struct Panel {
  explicit Panel(bool withFan) : sweep(sweepWith(withFan)), algorithm(std::vector<TrackedSharedImageSet*>{sweep.get()}) {
    sweep->tracking()->setCalibration(someCalibration());
    panel = std::make_unique<SweepTrackingProperties>(&algorithm);
    panel->init();
  }
  std::unique_ptr<UltrasoundSweep> sweep;
  TrackedSharedImageSetPropertiesAlgorithm algorithm;
  std::unique_ptr<SweepTrackingProperties> panel;
};

TEST_F(SweepTrackingPropertiesTest, SweepWithoutGeometryKeepsTheHostEditor) {
  Panel p(false);
  ASSERT_NE(p.panel->calibrationWidget(), nullptr);
  EXPECT_EQ(dynamic_cast<CalibrationMatrixWidget*>(p.panel->calibrationWidget()), nullptr);
  EXPECT_TRUE(p.panel->calibrationWidget()->matrix().isApprox(someCalibration()));
  p.panel->calibrationWidget()->setMatrix(translationMatrix(1, 2, 3));
  EXPECT_TRUE(p.sweep->tracking()->calibration().isApprox(translationMatrix(1, 2, 3)));
}

// The editor shows C * T to the probe tip; what the user enters is stored as entered * T^-1,
// so entering the shown matrix again stores C unchanged.
TEST_F(SweepTrackingPropertiesTest, ProbeTipEditorStoresTheCalibrationToTheImageCentre) {
  Panel p(true);
  auto* widget = dynamic_cast<CalibrationMatrixWidget*>(p.panel->calibrationWidget());
  ASSERT_NE(widget, nullptr);
  EXPECT_FALSE(widget->isCalibrationConventionToImageCenter());
  const Eigen::Matrix4d c = someCalibration();
  EXPECT_TRUE(widget->matrix().isApprox(c * T20, 1e-12)) << widget->matrix();

  p.panel->updateCal(widget->matrix());
  EXPECT_TRUE(p.sweep->tracking()->calibration().isApprox(c, 1e-12));

  // The user's edit, through the editor's signal.
  QSignalSpy changed(p.panel.get(), &TrackedSharedImageSetProperties::imageSetPropertiesChanged);
  widget->setMatrix(translationMatrix(1, 2, 3));
  // This is entered * T^-1 for the translation (1, 2, 3): y becomes 2 - 20 = -18, while x and z
  // stay.
  EXPECT_TRUE(p.sweep->tracking()->calibration().isApprox(translationMatrix(1, -18, 3), 1e-12));
  EXPECT_EQ(changed.count(), 1);

  // In the image-centre convention the editor shows and takes the stored matrix as it is.
  widget->findChild<QCheckBox*>()->setChecked(true);
  EXPECT_TRUE(widget->matrix().isApprox(translationMatrix(1, -18, 3), 1e-12));
  widget->setMatrix(translationMatrix(4, 5, 6));
  EXPECT_TRUE(p.sweep->tracking()->calibration().isApprox(translationMatrix(4, 5, 6), 1e-12));
  p.panel->updateGUI();
  EXPECT_TRUE(widget->matrix().isApprox(translationMatrix(4, 5, 6), 1e-12));
}

TEST_F(SweepTrackingPropertiesTest, StoredResultsAreAppliedByNumberWithinTheirRange) {
  Panel p(true);
  TrackingSequence& tracking = *p.sweep->tracking();
  for (int i = 1; i <= 3; ++i) {
    tracking.setCalibration(translationMatrix(i, 0, 0));
    tracking.setRegistration(translationMatrix(0, i, 0));
    tracking.setTemporalOffset(10.0 * i);
    p.panel->addResult();
  }
  ASSERT_EQ(p.panel->numberOfResults(), 3);

  struct Case {
    int n;
    int applied;
  };
  // Numbers are clamped to 1..3, so 0 and -5 apply the first result and 99 the third. The
  // calibration is reset before each call; otherwise a call that did nothing could pass on the
  // value left by the case before.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{99, 3}, Case{-5, 1}}) {
    SCOPED_TRACE(c.n);
    tracking.setCalibration(Eigen::Matrix4d::Identity());
    p.panel->setResultNumber(c.n);
    EXPECT_TRUE(tracking.calibration().isApprox(translationMatrix(c.applied, 0, 0)));
    EXPECT_TRUE(p.sweep->registration().isApprox(translationMatrix(0, c.applied, 0)));
    EXPECT_DOUBLE_EQ(tracking.temporalOffset(), 10.0 * c.applied);
  }

  // Without a stored result nothing is applied (and nothing is read out of range).
  p.panel->clearResult();
  EXPECT_EQ(p.panel->numberOfResults(), 0);
  // No stored result had this matrix, so finding it unchanged shows that none of the cleared
  // results was applied.
  tracking.setCalibration(translationMatrix(7, 7, 7));
  Log::Capture capture;
  p.panel->setResultNumber(1);
  EXPECT_TRUE(tracking.calibration().isApprox(translationMatrix(7, 7, 7)));
  EXPECT_EQ(capture.count(Log::Warning, "US.SweepTrackingProperties"), 1u);
}

}  // namespace
}  // namespace Velkaron::US
