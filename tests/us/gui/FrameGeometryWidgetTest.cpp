/*
 * Exercises the fan geometry editor on its own, without a main window or sweep. A test hands the
 * widget a geometry with setFrameGeometry or by pasting, then operates its child controls, found
 * by object name, as a user would. It checks the geometry the widget holds afterwards and how
 * often frameGeometryChanged was emitted. The cases cover snapping to the pixel grid, switching
 * the kind of fan, changing units, the clipboard, and input the widget has to refuse while keeping
 * its old geometry.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/support/gui/GuiTest.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace FrameGeometryWidgetTestFile {

/// Counts the widget's announcements and keeps the last geometry announced.
struct GeometryAnnouncements {
  // The connected lambda captures this, so the recorder must not be copied or moved. Tests create
  // it after their setup calls, so that count starts at zero for the action under test.
  explicit GeometryAnnouncements(FrameGeometryWidget& widget) {
    QObject::connect(&widget, &FrameGeometryWidget::frameGeometryChanged, [this](const FrameGeometry& g) {
      ++count;
      // The signal passes a reference, so a clone is kept for use after the emission. Until the
      // first announcement last is null, which is why tests assert on count before reading it.
      last = g.clone();
    });
  }
  int count = 0;
  std::unique_ptr<FrameGeometry> last;
};

// 100 x 80 pixels of 0.5 mm.
ImageDescriptor editorFrameDescriptor() {
  ImageDescriptor desc(PixelType::UByte, 100, 80);
  // At 0.5 mm per pixel a length in millimetres is half its pixel value, which makes wrong units
  // easy to spot in the checks.
  desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  return desc;
}

// Builds a new object on each call, so a test can give one to the widget and compare against
// another equal one. The fan is centred on column 50 of 100 and opens bottom-up.
std::unique_ptr<FrameGeometryConvex> editorConvexFan() {
  auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixels);
  convex->setImgDesc(editorFrameDescriptor());
  convex->setOffset(Eigen::Vector2d(50.0, -10.0));
  convex->setTopDown(false);
  convex->setOpeningAngle(30.0);
  convex->setShortRadius(20.0);
  convex->setLongRadius(70.0);
  return convex;
}

template <typename T>
T* editorChild(const FrameGeometryWidget& widget, const char* name) {
  // findChild searches the whole tree below the widget by type and name, so controls on stacked
  // pages that are not showing are found as well.
  T* child = widget.findChild<T*>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}

// Adds no state to the GUI fixture; each test builds its own widget, so nothing but the clipboard
// carries over between them.
class FrameGeometryWidgetTest : public ::Velkaron::Testing::GuiTest {};

TEST_F(FrameGeometryWidgetTest, NewWidgetEditsASnappedLinearGeometryInPixels) {
  FrameGeometryWidget widget;
  EXPECT_TRUE(editorChild<QPushButton>(widget, "linearButton")->isChecked());
  EXPECT_FALSE(editorChild<QPushButton>(widget, "customButton")->isEnabled());
  EXPECT_EQ(editorChild<QStackedWidget>(widget, "stackedWidget")->currentIndex(), 0);
  auto* systems = editorChild<QComboBox>(widget, "comboBoxCoordSys");
  // Index 0 is pixels and index 1 is millimetres (CoordinateSystem::Image); later tests select the
  // system by these indices.
  EXPECT_EQ(systems->count(), 2);
  EXPECT_EQ(systems->currentText(), "Pixels");
  EXPECT_TRUE(editorChild<QCheckBox>(widget, "linearLockToGridCheckBox")->isChecked());

  const FrameGeometryLinear* linear = widget.frameGeometry()->asLinear();
  ASSERT_NE(linear, nullptr);
  // The snapped width of 1 is odd, so the integral x of 0 already fits the grid, while y moves
  // from 0 to 0.5.
  EXPECT_EQ(linear->offset(), Eigen::Vector2d(0.0, 0.5));
  EXPECT_DOUBLE_EQ(linear->width(), 1.0);
  EXPECT_DOUBLE_EQ(linear->depth(), 0.0);
  // The origin fields were filled before the snap.
  EXPECT_DOUBLE_EQ(widget.field(FrameGeometryWidget::OffsetY)->value(), 0.0);
  EXPECT_EQ(widget.field(FrameGeometryWidget::Width)->suffix(), " px");
  EXPECT_EQ(widget.field(FrameGeometryWidget::OffsetY)->text(), "0 px");  // never "0.0 px"
}

// One edit of a linear geometry: the starting state, the field and value typed, and the centre and
// width that must come out. The starting values already fit the grid, so any snapping seen comes
// from the edit.
struct LockToGridCase {
  const char* name;
  CoordinateSystem system;
  bool lock;
  Eigen::Vector2d startOffset;
  double startWidth;
  FrameGeometryWidget::Field edited;
  double typed;
  double expectedX;
  double expectedWidth;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of its raw bytes.
void PrintTo(const LockToGridCase& c, std::ostream* os) { *os << c.name; }

class LockToGridTest : public ::Velkaron::Testing::GuiTest, public ::testing::WithParamInterface<LockToGridCase> {};

TEST_P(LockToGridTest, LinearEdit) {
  const LockToGridCase& c = GetParam();
  FrameGeometryWidget widget;
  // The lock is set before the geometry arrives, so the starting values and the edit are both
  // handled under the same setting.
  editorChild<QCheckBox>(widget, "linearLockToGridCheckBox")->setChecked(c.lock);
  auto linear = std::make_unique<FrameGeometryLinear>(c.system);
  linear->setImgDesc(editorFrameDescriptor());
  linear->setOffset(c.startOffset);
  linear->setWidth(c.startWidth);
  linear->setDepth(30.0);
  widget.setFrameGeometry(std::move(linear));
  GeometryAnnouncements announced(widget);

  widget.field(c.edited)->setValue(c.typed);

  // One edit gives one announcement, even when snapping also corrects the other value and the
  // fields are refilled. The assertion also guards last, which would be null without an
  // announcement.
  ASSERT_EQ(announced.count, 1);
  const FrameGeometryLinear& edited = *announced.last->asLinear();
  EXPECT_DOUBLE_EQ(edited.offset().x(), c.expectedX);
  EXPECT_DOUBLE_EQ(edited.width(), c.expectedWidth);
  EXPECT_TRUE(edited == *widget.frameGeometry());
}

// Snapping needs both the lock and the pixel system. In WidthSnapsMovingX the typed 20.4 becomes
// 20; that is even, so the centre 10.0 has to move to 10.5. In OffsetSnapsToHalfPixel the width
// stays 20 and 10.3 goes to the nearest half-integral value, 10.5. The unlocked and the millimetre
// cases keep the typed number as it is. The lambda turns the case name into the test name, so
// names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Editor, LockToGridTest,
    ::testing::Values(
        // An even width needs a half-integral centre, an odd one an integral centre.
        LockToGridCase{"OffsetSnapsToHalfPixel", CoordinateSystem::Pixels, true, {10.5, 0.5}, 20.0,
                       FrameGeometryWidget::OffsetX, 10.3, 10.5, 20.0},
        LockToGridCase{"WidthSnapsMovingX", CoordinateSystem::Pixels, true, {10.0, 0.5}, 21.0,
                       FrameGeometryWidget::Width, 20.4, 10.5, 20.0},
        LockToGridCase{"UnlockedOffsetKept", CoordinateSystem::Pixels, false, {10.5, 0.5}, 20.0,
                       FrameGeometryWidget::OffsetX, 10.3, 10.3, 20.0},
        LockToGridCase{"UnlockedWidthKept", CoordinateSystem::Pixels, false, {10.0, 0.5}, 21.0,
                       FrameGeometryWidget::Width, 20.4, 10.0, 20.4},
        LockToGridCase{"MmOffsetKept", CoordinateSystem::Image, true, {10.5, 0.5}, 20.0,
                       FrameGeometryWidget::OffsetX, 10.3, 10.3, 20.0},
        LockToGridCase{"MmWidthKept", CoordinateSystem::Image, true, {10.0, 0.5}, 21.0,
                       FrameGeometryWidget::Width, 20.4, 10.0, 20.4}),
    [](const ::testing::TestParamInfo<LockToGridCase>& info) { return std::string(info.param.name); });

TEST_F(FrameGeometryWidgetTest, KindButtonDerivesTheNewKindAndDropsTheOldPage) {
  FrameGeometryWidget widget;
  widget.setFrameGeometry(editorConvexFan());
  EXPECT_EQ(editorChild<QStackedWidget>(widget, "stackedWidget")->currentIndex(), 1);
  GeometryAnnouncements announced(widget);

  editorChild<QPushButton>(widget, "sectorButton")->click();

  FrameGeometrySector expected(CoordinateSystem::Pixels);
  // The expected sector is derived from an equal convex fan with the same utility, so the test
  // pins down which geometry the new one is based on, not the fitting rule itself.
  FrameGeometryUtils::initialize(expected, *editorConvexFan());
  ASSERT_EQ(announced.count, 1);
  ASSERT_TRUE(widget.frameGeometry()->isSector());
  EXPECT_TRUE(*widget.frameGeometry() == expected);
  // Origin, orientation and image descriptor do not depend on the kind of fan and must survive the
  // switch.
  EXPECT_EQ(widget.frameGeometry()->offset(), Eigen::Vector2d(50.0, -10.0));
  EXPECT_FALSE(widget.frameGeometry()->isTopDown());
  EXPECT_EQ(widget.frameGeometry()->imgDesc(), editorFrameDescriptor());
  EXPECT_EQ(editorChild<QStackedWidget>(widget, "stackedWidget")->currentIndex(), 2);
  EXPECT_TRUE(editorChild<QToolButton>(widget, "bottomUp")->isChecked());

  // The old spin box can still be looked up and changed here; what counts is that its value no
  // longer reaches the geometry, which is now a sector.
  editorChild<QDoubleSpinBox>(widget, "convexLongRadiusSpin")->setValue(99.0);
  EXPECT_EQ(announced.count, 1) << "the convex page and its connections are gone";
  editorChild<QToolButton>(widget, "topDown")->click();
  EXPECT_EQ(announced.count, 2);
  EXPECT_TRUE(widget.frameGeometry()->isTopDown());
  // The origin fields and direction buttons are shared between kinds, so they must act on the new
  // sector. Editing y alone leaves x at 50.
  widget.field(FrameGeometryWidget::OffsetY)->setValue(-4.0);
  EXPECT_EQ(widget.frameGeometry()->offset(), Eigen::Vector2d(50.0, -4.0));
}

TEST_F(FrameGeometryWidgetTest, BottomCurvatureSliderCountsNinetyNinths) {
  FrameGeometryWidget widget;
  auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixels);
  sector->setBottomCurvature(0.999);
  widget.setFrameGeometry(std::move(sector));
  auto* slider = editorChild<QSlider>(widget, "sectorBottomCurvatureSlider");
  // The slider value is truncated, not rounded: 0.999 * 99 = 98.9 gives 98.
  EXPECT_EQ(slider->value(), 98);

  slider->setValue(50);
  // Moving the slider divides by the same 99, so position 50 stores 50 / 99, about 0.505.
  EXPECT_DOUBLE_EQ(widget.frameGeometry()->asSector()->bottomCurvature(), 50.0 / 99.0);
}

TEST_F(FrameGeometryWidgetTest, CoordinateSystemChoiceConvertsTheGeometry) {
  FrameGeometryWidget widget;
  widget.setFrameGeometry(editorConvexFan());
  GeometryAnnouncements announced(widget);
  auto* systems = editorChild<QComboBox>(widget, "comboBoxCoordSys");

  // QComboBox emits no index change when the current index is set again, so the geometry is
  // neither converted nor announced.
  systems->setCurrentIndex(0);
  EXPECT_EQ(announced.count, 0) << "the current system again changes nothing";

  systems->setCurrentIndex(1);
  ASSERT_EQ(announced.count, 1);
  EXPECT_EQ(widget.frameGeometry()->coordinateSystem(), CoordinateSystem::Image);
  EXPECT_TRUE(*widget.frameGeometry() == *editorConvexFan()->convertTo(CoordinateSystem::Image));
  // The fields show the converted geometry in its unit at once, and the convex page works on it.
  EXPECT_EQ(editorChild<QDoubleSpinBox>(widget, "convexLongRadiusSpin")->text(), "35 mm");
  // The typed number is now taken as millimetres and stored unchanged, which shows that the page
  // edits the converted geometry and not the earlier pixel one.
  editorChild<QDoubleSpinBox>(widget, "convexLongRadiusSpin")->setValue(10.25);
  EXPECT_DOUBLE_EQ(widget.frameGeometry()->asConvex()->longRadius(), 10.25);
  EXPECT_EQ(editorChild<QDoubleSpinBox>(widget, "convexLongRadiusSpin")->text(), "10.25 mm");
}

TEST_F(FrameGeometryWidgetTest, CoordinateSystemWithoutDescriptorKeepsTheGeometry) {
  FrameGeometryWidget widget;
  GeometryAnnouncements announced(widget);
  Log::Capture log;
  // A new widget's geometry has had no image descriptor set, so there is no pixel spacing to
  // convert with and the choice has to be rejected.
  editorChild<QComboBox>(widget, "comboBoxCoordSys")->setCurrentIndex(1);
  EXPECT_EQ(announced.count, 0);
  EXPECT_EQ(widget.frameGeometry()->coordinateSystem(), CoordinateSystem::Pixels);
  // The combo box must go back to pixels, or it would show a unit that the geometry does not have.
  EXPECT_EQ(editorChild<QComboBox>(widget, "comboBoxCoordSys")->currentIndex(), 0);
  EXPECT_EQ(log.count(Log::Error, "", "Could not convert the frame geometry"), 1u);
}

TEST_F(FrameGeometryWidgetTest, PastingACircularGeometryShowsItsPageSilently) {
  auto circular = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Pixels);
  circular->setImgDesc(editorFrameDescriptor());
  circular->setOffset(Eigen::Vector2d(40.0, 30.0));
  circular->setShortRadius(5.0);
  circular->setLongRadius(25.0);
  // Cloned before the original is moved into the source widget, as the comparison at the end needs
  // it.
  const std::unique_ptr<FrameGeometry> copied = circular->clone();
  FrameGeometryWidget source;
  source.setFrameGeometry(std::move(circular));
  // Source and target are separate widgets that share nothing but the clipboard, so the geometry
  // has to survive being written as text and read back.
  source.copyFrameGeometry();

  FrameGeometryWidget target;
  GeometryAnnouncements announced(target);
  int toggles = 0;
  QObject::connect(editorChild<QPushButton>(target, "circularButton"), &QPushButton::toggled, [&toggles] { ++toggles; });
  editorChild<QPushButton>(target, "pushButtonPaste")->click();

  // The button ends up checked without emitting toggled. A change of kind by button derives a new
  // geometry from the old one, so the pasted fan must not arrive looking like such a change.
  EXPECT_EQ(toggles, 0);
  EXPECT_TRUE(editorChild<QPushButton>(target, "circularButton")->isChecked());
  EXPECT_EQ(editorChild<QStackedWidget>(target, "stackedWidget")->currentIndex(), 3);
  ASSERT_EQ(announced.count, 1);
  EXPECT_TRUE(*target.frameGeometry() == *copied);
  EXPECT_DOUBLE_EQ(editorChild<QDoubleSpinBox>(target, "circularLongRadiusSpin")->value(), 25.0);
}

TEST_F(FrameGeometryWidgetTest, ClipboardWithoutAGeometryChangesNothing) {
  // Two ways to fail: text that is no XML at all, and valid properties XML that holds no geometry.
  // Both must end in the same single error.
  for (const std::string& text : {std::string("not a geometry"), PropertiesXml::toXml(Properties())}) {
    FrameGeometryWidget widget;
    const std::unique_ptr<FrameGeometry> before = widget.frameGeometry()->clone();
    GeometryAnnouncements announced(widget);
    QApplication::clipboard()->setText(QString::fromStdString(text));
    // A new capture in each round keeps the count at one per text.
    Log::Capture log;
    widget.pasteFrameGeometry();
    EXPECT_EQ(log.count(Log::Error, "", "Could not deserialize ultrasound frame geometry from clipboard content"), 1u)
        << text;
    EXPECT_EQ(announced.count, 0) << text;
    EXPECT_TRUE(*widget.frameGeometry() == *before) << text;
  }
}

TEST_F(FrameGeometryWidgetTest, SteeredConvexGeometryDisablesTheWidgetUntilAKnownKindComes) {
  FrameGeometryWidget widget;
  widget.setFrameGeometry(editorConvexFan());
  GeometryAnnouncements announced(widget);
  // The editor has no page for this kind, so it disables itself and keeps the convex fan it had
  // instead of taking the new geometry.
  widget.setFrameGeometry(std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels));
  EXPECT_FALSE(widget.isEnabled());
  EXPECT_EQ(announced.count, 0);
  EXPECT_TRUE(*widget.frameGeometry() == *editorConvexFan());

  // Being disabled is not final: the next geometry of a supported kind is accepted and enables the
  // widget again.
  widget.setFrameGeometry(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels));
  EXPECT_TRUE(widget.isEnabled());
  EXPECT_TRUE(widget.frameGeometry()->isLinear());
}

}  // namespace FrameGeometryWidgetTestFile
}  // namespace Velkaron::US
