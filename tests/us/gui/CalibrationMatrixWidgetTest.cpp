#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/sweep/CalibrationMatrixWidget.h"

#include "tests/support/gui/GuiTest.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QVBoxLayout>

namespace Velkaron::US {
using Velkaron::Test::translationMatrix;

namespace {

class CalibrationMatrixWidgetTest : public Velkaron::Testing::GuiTest {};

using Options = TransformationMatrixWidget::Options;

Flags<Options> allButtons() {
  return Flags<Options>(Options::IdentityButton) | Options::InvertButton | Options::CopyButton | Options::PasteButton;
}

// A linear fan whose offset is (0, 20) mm in image coordinates: a 100 x 80 frame of 0.5 mm
// pixels has its centre at pixel (49.5, 39.5), so (49.5, 79.5) in pixels is 20 mm below it.
std::unique_ptr<FrameGeometry> geometryAt20mm(bool topDown = true) {
  auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  ImageDescriptor desc(PixelType::UByte, 100, 80);
  desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  g->setImgDesc(desc);
  g->setOffset(Eigen::Vector2d(49.5, 79.5));
  g->setTopDown(topDown);
  g->setWidth(40);
  g->setDepth(30);
  return g;
}

struct Parts {
  QCheckBox* checkBox;
  QLabel* note;
};

Parts partsOf(CalibrationMatrixWidget& w) {
  Parts parts{w.findChild<QCheckBox*>(), nullptr};
  // The note is the first item of the editor's layout, the check box the second.
  parts.note = qobject_cast<QLabel*>(w.editorLayout()->itemAt(0)->widget());
  return parts;
}

TEST_F(CalibrationMatrixWidgetTest, LayoutAndStartInTheProbeTipConvention) {
  CalibrationMatrixWidget w(Eigen::Matrix4d::Identity(), nullptr, Pose::TransformationConvention::SecondToFirst,
                            allButtons(), geometryAt20mm());
  const Parts parts = partsOf(w);
  ASSERT_NE(parts.checkBox, nullptr);
  ASSERT_NE(parts.note, nullptr);
  EXPECT_EQ(w.editorLayout()->itemAt(1)->widget(), parts.checkBox);
  EXPECT_EQ(parts.checkBox->text(), "Show internal calibration to image center");
  EXPECT_FALSE(w.isCalibrationConventionToImageCenter());
  EXPECT_EQ(w.firstFrameName(), "Tracker");
  EXPECT_EQ(w.secondFrameName(), "Probe");
  EXPECT_FALSE(parts.checkBox->isHidden());
  EXPECT_FALSE(parts.checkBox->isChecked());
  EXPECT_TRUE(parts.note->isHidden());
  EXPECT_FALSE(w.isReadOnly());
}

// Toggling converts the shown matrix with T = diag(1, s, s, 1) + translation (offset, 0) and
// emits nothing; toggling back restores it.
TEST_F(CalibrationMatrixWidgetTest, ToggleConvertsBetweenProbeTipAndImageCentre) {
  struct Case {
    bool topDown;
    Eigen::Matrix4d shown;     // in the probe-tip convention
    Eigen::Matrix4d expected;  // after switching to the image centre
  };
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  flip(1, 1) = flip(2, 2) = -1.0;
  const Eigen::Matrix4d someCalibration = translationMatrix(3, 4, 5);
  const std::vector<Case> cases = {
    {true, Eigen::Matrix4d::Identity(), translationMatrix(0, -20, 0)},
    {true, someCalibration, translationMatrix(3, -16, 5)},
    // Bottom-up: T = translationMatrix(0, 20, 0) * flip, its inverse flip * translationMatrix(0, -20, 0).
    {false, Eigen::Matrix4d::Identity(), Eigen::Matrix4d(flip * translationMatrix(0, -20, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topDown ? "top-down" : "bottom-up");
    CalibrationMatrixWidget w(c.shown, nullptr, Pose::TransformationConvention::SecondToFirst, allButtons(),
                              geometryAt20mm(c.topDown));
    QSignalSpy changed(&w, &TransformationMatrixWidget::matrixChanged);
    QCheckBox* box = partsOf(w).checkBox;

    box->setChecked(true);
    EXPECT_TRUE(w.isCalibrationConventionToImageCenter());
    EXPECT_TRUE(w.matrix().isApprox(c.expected, 1e-12)) << w.matrix();
    EXPECT_EQ(w.secondFrameName(), "Image");

    box->setChecked(false);
    EXPECT_FALSE(w.isCalibrationConventionToImageCenter());
    EXPECT_TRUE(w.matrix().isApprox(c.shown, 1e-12)) << w.matrix();
    EXPECT_EQ(w.secondFrameName(), "Probe");
    EXPECT_EQ(changed.count(), 0);
  }
}

TEST_F(CalibrationMatrixWidgetTest, WithoutGeometryTheNoteExplainsAndTheToggleDoesNothing) {
  CalibrationMatrixWidget w(translationMatrix(1, 2, 3), nullptr, Pose::TransformationConvention::SecondToFirst,
                            allButtons(), nullptr);
  const Parts parts = partsOf(w);
  EXPECT_TRUE(parts.checkBox->isHidden());
  EXPECT_FALSE(parts.note->isHidden());
  EXPECT_EQ(parts.note->text(), "Calibration is to the tip of the probe.");
  EXPECT_FALSE(w.isReadOnly());

  parts.checkBox->setChecked(true);
  EXPECT_FALSE(w.isCalibrationConventionToImageCenter());
  EXPECT_TRUE(w.matrix().isApprox(translationMatrix(1, 2, 3)));

  // Said to be to the image centre without a geometry: read-only with the three-line note;
  // the matrix is not converted, only the second frame renamed.
  w.setCalibrationConventionToImageCenter(true);
  EXPECT_EQ(parts.note->text(),
            "Calibration is to the image center,\nbut the frame geometry is unknown.\nTherefore, the matrix is set to "
            "read-only.");
  EXPECT_TRUE(w.isReadOnly());
  EXPECT_TRUE(w.field(0, 3)->isReadOnly());
  EXPECT_EQ(w.secondFrameName(), "Image");
  EXPECT_TRUE(w.matrix().isApprox(translationMatrix(1, 2, 3)));

  // A geometry arriving later makes it editable with the check box in the same convention.
  w.setFrameGeometry(geometryAt20mm());
  EXPECT_FALSE(w.isReadOnly());
  EXPECT_FALSE(parts.checkBox->isHidden());
  EXPECT_TRUE(parts.checkBox->isChecked());
  EXPECT_TRUE(parts.note->isHidden());
}

// A geometry that cannot be brought to millimetres (no valid frame descriptor) makes the
// toggle fail: logged, the convention and the matrix stay, the box goes back.
TEST_F(CalibrationMatrixWidgetTest, ToggleWithAnUnconvertibleGeometryChangesNothing) {
  auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  g->setWidth(10);
  g->setDepth(10);
  CalibrationMatrixWidget w(translationMatrix(1, 2, 3), nullptr, Pose::TransformationConvention::SecondToFirst,
                            allButtons(), std::move(g));
  Log::Capture capture;
  partsOf(w).checkBox->setChecked(true);
  EXPECT_EQ(capture.count(Log::Error, "US.CalibrationMatrixWidget", "Invalid image descriptor"), 1u);
  EXPECT_FALSE(w.isCalibrationConventionToImageCenter());
  EXPECT_FALSE(partsOf(w).checkBox->isChecked());
  EXPECT_TRUE(w.matrix().isApprox(translationMatrix(1, 2, 3)));
}

}  // namespace
}  // namespace Velkaron::US
