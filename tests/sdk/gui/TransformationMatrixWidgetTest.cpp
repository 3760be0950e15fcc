/*
 * Checks the widget that shows and edits a 4 x 4 matrix: how numbers are rounded for display,
 * which changes emit matrixChanged, and what its optional buttons do. The thread through the tests
 * is that the text in a field is a shortened view while the widget keeps the exact doubles, so
 * finishing an unedited field must not write the rounded text back. User input is imitated by
 * setting a field's text and emitting editingFinished, or by clicking a button found by its label.
 */
#include "sdk/gui/TransformationMatrixWidget.h"
#include "tests/support/gui/GuiTest.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <vector>

namespace Velkaron::Testing {
namespace {

using Options = TransformationMatrixWidget::Options;
using Types = TransformationMatrixWidget::Types;

class TransformationMatrixWidgetTest : public GuiTest {
protected:
  // Mixes a value that is exact in binary (10.25), one that is not but prints short (-0.1) and one
  // with no short form (1/3). The entry of 1/3 makes this a general affine matrix rather than a
  // rigid pose.
  Eigen::Matrix4d pose() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = 10.25;
    m(1, 3) = -0.1;
    m(0, 1) = 1.0 / 3.0;
    return m;
  }

  // Returns null when no button has this text, which lets a test check that a button is absent; a
  // caller that clicks the result needs the button to exist.
  QPushButton* button(QWidget& widget, const char* text) {
    for (auto* b : widget.findChildren<QPushButton*>())
      if (b->text() == text)
        return b;
    return nullptr;
  }
};

TEST_F(TransformationMatrixWidgetTest, ShowsTheMatrixExactlyAndNamesTheFrames) {
  TransformationMatrixWidget widget(pose(), nullptr, Pose::TransformationConvention::SecondToFirst, "Tracker", "Probe");
  EXPECT_EQ(widget.field(0, 3)->text(), "10.25");
  EXPECT_EQ(widget.field(1, 3)->text(), "-0.1");
  // A long value shows whole at six digits; its tool tip reads back to the same double, and
  // finishing the field as shown changes nothing.
  EXPECT_EQ(widget.field(0, 1)->text(), "0.333333");
  EXPECT_EQ(widget.field(0, 1)->toolTip().toDouble(), 1.0 / 3.0);
  // The cursor sits at the start, so a value too long for the field shows its leading digits.
  EXPECT_EQ(widget.field(0, 1)->cursorPosition(), 0);
  Q_EMIT widget.field(0, 1)->editingFinished();
  // Reading the displayed 0.333333 back would have changed the entry, so exact equality is needed
  // here.
  EXPECT_EQ(widget.matrix()(0, 1), 1.0 / 3.0);
  EXPECT_EQ(widget.frameNamesText(), QString::fromUtf8("Probe \u2192 Tracker"));
  TransformationMatrixWidget forward(pose(), nullptr, Pose::TransformationConvention::FirstToSecond, "A", "B");
  EXPECT_EQ(forward.frameNamesText(), QString::fromUtf8("A \u2192 B"));
  widget.setFrameNames("Tracker", "Image");
  EXPECT_EQ(widget.findChild<QLabel*>("frameNames")->text(), QString::fromUtf8("Image \u2192 Tracker"));
}

// A computed calibration as the ultrasound calibration's panel shows it: each field at the
// precision of its column's largest entry, so rounding beside the rotation's 0.99 reads as the
// figure it is, never "-0"; a field left as shown keeps the exact value.
TEST_F(TransformationMatrixWidgetTest, FieldsShowTheirColumnsPrecisionWithoutNoise) {
  Eigen::Matrix4d calibration;
  // Six significant digits of a column's largest entry set its decimals. In the last column
  // 31.28722 leaves four, so 7.968571 shows as 7.9686; in the third 0.992099 leaves six, so
  // -0.0600001 rounds to -0.060000 and shows as -0.06, and -1e-17 becomes 0.
  calibration << 0.9937683, -0.0939421, -0.0600001, 7.968571, 0.0869434, 0.990102, -0.110177, -31.28722, 0.0697565,
    0.104274, 0.992099, 13.70493, 0, 0, -1e-17, 1;
  TransformationMatrixWidget widget(calibration);
  EXPECT_EQ(widget.field(0, 2)->text(), "-0.06");
  EXPECT_EQ(widget.field(0, 0)->text(), "0.993768");
  EXPECT_EQ(widget.field(1, 3)->text(), "-31.2872");
  EXPECT_EQ(widget.field(0, 3)->text(), "7.9686");
  EXPECT_EQ(widget.field(3, 2)->text(), "0");
  Q_EMIT widget.field(0, 2)->editingFinished();
  EXPECT_EQ(widget.matrix()(0, 2), -0.0600001);
}

TEST_F(TransformationMatrixWidgetTest, UserEditsEmitAndSilentChangesDoNot) {
  TransformationMatrixWidget widget(Eigen::Matrix4d::Identity());
  std::vector<Eigen::Matrix4d> emitted;
  QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged,
                   [&](const Eigen::Matrix4d& m) { emitted.push_back(m); });

  widget.setMatrixSilent(pose());
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(widget.matrix(), pose());

  widget.field(2, 3)->setText("7.5");
  Q_EMIT widget.field(2, 3)->editingFinished();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0](2, 3), 7.5);
  EXPECT_EQ(widget.matrix()(2, 3), 7.5);

  // Not a number: the field shows the value again, nothing is emitted; nor when nothing changed.
  widget.field(2, 3)->setText("seven");
  Q_EMIT widget.field(2, 3)->editingFinished();
  Q_EMIT widget.field(0, 0)->editingFinished();
  EXPECT_EQ(widget.field(2, 3)->text(), "7.5");
  EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(TransformationMatrixWidgetTest, ButtonsAndReadOnly) {
  const Flags<Options> all =
    Flags<Options>(Options::IdentityButton) | Options::InvertButton | Options::CopyButton | Options::PasteButton;
  TransformationMatrixWidget widget(pose(), nullptr, Pose::TransformationConvention::FirstToSecond, {}, {},
                                    Types::Matrix, all);
  int emitted = 0;
  QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&] { ++emitted; });

  button(widget, "Invert")->click();
  // Compared approximately, because inverting and multiplying back leaves rounding errors.
  EXPECT_TRUE((widget.matrix() * pose()).isApprox(Eigen::Matrix4d::Identity()));
  button(widget, "Copy")->click();
  // Identity replaces the copied inverse first, so the check after Paste can pass only if the
  // matrix really came from the clipboard.
  button(widget, "Identity")->click();
  EXPECT_EQ(widget.matrix(), Eigen::Matrix4d::Identity());
  button(widget, "Paste")->click();
  EXPECT_TRUE((widget.matrix() * pose()).isApprox(Eigen::Matrix4d::Identity()));
  // Invert, Identity and Paste emit once each; Copy changes nothing and emits nothing.
  EXPECT_EQ(emitted, 3);

  QApplication::clipboard()->setText("1 2 3");  // not 16 numbers
  button(widget, "Paste")->click();
  EXPECT_EQ(emitted, 3);

  widget.setReadOnly(true);
  EXPECT_TRUE(widget.field(0, 0)->isReadOnly());
  EXPECT_FALSE(button(widget, "Identity")->isEnabled());
  EXPECT_FALSE(button(widget, "Paste")->isEnabled());
  // Copy stays available because it only reads the matrix.
  EXPECT_TRUE(button(widget, "Copy")->isEnabled());

  TransformationMatrixWidget bare(pose(), nullptr, Pose::TransformationConvention::FirstToSecond, {}, {},
                                  Types::Matrix);
  EXPECT_EQ(button(bare, "Identity"), nullptr);
  // The widget is never shown, so isVisible() would be false regardless; isVisibleTo() tells
  // whether the label would appear along with its parent.
  EXPECT_FALSE(bare.findChild<QLabel*>("frameNames")->isVisibleTo(&bare));
}

}  // namespace
}  // namespace Velkaron::Testing
