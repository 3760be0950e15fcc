/*
 * Drives the panel that edits the fan of the selected ultrasound sweeps, inside a real main
 * window. A test opens it on one or two synthetic sweeps, acts on the form, the mask menu, the
 * draggable fan or the selection, and then compares the places that hold the fan: the sweep's
 * metadata, the editor, the 2D drawing and the 3D outline. Drags and field edits must reach the
 * first sweep alone, while Initialize, the mask operations and Crop must reach both. The inherited
 * sets vector keeps the sweeps in the order they were added, so sets[0] is the one being edited.
 */
#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/gui/FanPanelTestSupport.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesController.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include <QAction>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

namespace Velkaron::US {
namespace FrameGeometryPropertiesControllerTestFile {

// The form's buttons, by their object names.
QPushButton* button(const FrameGeometryPropertiesController& panel, const char* name) {
  // EXPECT_NE records a wrong name but does not end the test, and callers dereference the result
  // at once, so the name has to match an object name in the form.
  auto* found = panel.findChild<QPushButton*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Gives a reference, not a copy, so a test that needs the state before an operation clones it
// first.
const FrameGeometry& geometryOf(const SharedImageSet& set) { return *getFrameGeometryMetadata(set).frameGeometry(); }

// Ties the shared fixture's templates to this controller type and its algorithm id, so the tests
// below need to name neither.
class FrameGeometryPanelTest : public Testing::FanPanelTest {
protected:
  // Takes over the sweeps and appends them to sets. The result is null when the window opens no
  // panel of this type, which is why callers assert on it before use.
  FrameGeometryPropertiesController* open(std::vector<std::unique_ptr<UltrasoundSweep>> sweeps) {
    return openPanel<FrameGeometryPropertiesController>(std::move(sweeps), "US.FrameGeometryProperties");
  }
  FrameGeometryPropertiesController* openTwo() { return openPanelOnTwo<FrameGeometryPropertiesController>("US.FrameGeometryProperties"); }
};

TEST_F(FrameGeometryPanelTest, OpensWithTheFirstSetInPixelsAndItsFanInBothViews) {
  // Opening the panel rewrites the first set's geometry, so the reference fan comes from a
  // separate sweep made by the same builder.
  const std::unique_ptr<FrameGeometry> original = Testing::makeBlackConvexSweep("x")->frameGeometry().clone();
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->title(), "Frame Geometry Properties") << "two sets leave the title as it is";

  const FrameGeometry& first = geometryOf(*sets[0]);
  EXPECT_EQ(first.coordinateSystem(), CoordinateSystem::Pixels) << "the editor's echo stores the pixel form";
  // The builder delivers the Image system, as the untouched second set shows below, so this
  // equality has to hold across coordinate systems.
  EXPECT_TRUE(first == *original) << "the same fan";
  EXPECT_EQ(geometryOf(*sets[1]).coordinateSystem(), CoordinateSystem::Image) << "other sets are not touched";
  EXPECT_TRUE(*panel->geometryWidget()->frameGeometry() == first);

  ASSERT_NE(panel->fanAnnotation(), nullptr);
  EXPECT_TRUE(fanIn2DView(*panel));
  EXPECT_TRUE(panel->fanAnnotation()->typedObject()->showControlPoints()) << "draggable";
  const GlFanGeometry* outline = panel->fanOutline3D();
  ASSERT_NE(outline, nullptr);
  const auto& objects3D = window.display()->view3D(0)->objects();
  // Looks for the very object the panel reports, by address, so an equal outline owned by
  // something else would not pass.
  EXPECT_NE(std::find(objects3D.begin(), objects3D.end(), outline), objects3D.end());
  EXPECT_TRUE(outline->matrix().isApprox(sets[0]->matrix()));

  // Only the 3D outline follows the current frame.
  sets[0]->setFocus(2);
  EXPECT_TRUE(outline->matrix().isApprox(sets[0]->matrix(2)));
  // Shows that frames 0 and 2 have different poses; without this the check above would also pass
  // for an outline that never moved.
  EXPECT_FALSE(outline->matrix().isApprox(sets[0]->matrix(0)));

  // The form and its menu.
  EXPECT_EQ(button(*panel, "pushButtonInitialize")->text(), "Initialize");
  EXPECT_EQ(button(*panel, "pushButtonFanCrop")->text(), "Crop");
  ASSERT_EQ(button(*panel, "pushButtonFanMask")->menu(), panel->maskMenu());
  // QMenu hides the tool tips of its actions by default, so the texts checked below would not
  // appear without this setting.
  EXPECT_TRUE(panel->maskMenu()->toolTipsVisible());
  const QList<QAction*> actions = panel->maskMenu()->actions();
  // An assertion, because the lines below index the list. The order matters too: other tests pick
  // the mask toggle as action 0 and the zeroing as action 1.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Add/Remove Fan Mask");
  EXPECT_EQ(actions[0]->toolTip(), "Add dedicated fan mask to sweep");
  EXPECT_EQ(actions[1]->text(), "Set Outside Pixels to Zero");
  EXPECT_EQ(actions[1]->toolTip(),
            "Set all pixels outside the fan to 0, and ensure that all inside pixels are at least 1");

  // The panel is not used after this call; the checks look at the views, which must hold no
  // leftover drawing.
  window.closeController(panel);
  EXPECT_TRUE(window.display()->view2D(0)->interactiveObjects().empty()) << "the fan leaves with the panel";
  EXPECT_TRUE(window.display()->view3D(0)->objects().empty());
}

TEST_F(FrameGeometryPanelTest, TitleNamesASingleNamedSet) {
  struct Case {
    const char* name;
    QString title;
  };
  for (const Case& c : {Case{"liver", "Frame geometry properties of liver"}, Case{"", "Frame Geometry Properties"}}) {
    std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
    sweeps.push_back(Testing::makeBlackConvexSweep(c.name));
    // The window still holds the sweep of the previous round, but openPanel selects just the new
    // one, so the panel sees a single set each time.
    FrameGeometryPropertiesController* panel = open(std::move(sweeps));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->title(), c.title) << "name '" << c.name << "'";
    window.closeController(panel);
  }
}

// A drag step moves the fan of the first set only; the editor follows with the pixel form,
// which it announces once (the panel's refresh does not echo back and forth).
TEST_F(FrameGeometryPanelTest, DragChangesTheFirstSetAndTheEditorFollows) {
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  // Each step refreshes the sweep display panel when it is open.
  ASSERT_NE(window.openDataController("Ultrasound;Sweep Display"), nullptr);
  const std::unique_ptr<FrameGeometry> secondBefore = geometryOf(*sets[1]).clone();
  const Eigen::Vector2d offsetBefore = geometryOf(*sets[0]).offset();
  int echoes = 0;
  // Connected after the panel has opened, so the echo that stores the pixel form at opening is not
  // counted.
  QObject::connect(panel->geometryWidget(), &FrameGeometryWidget::frameGeometryChanged,
                   [&echoes](const FrameGeometry&) { ++echoes; });

  // What the manipulator does on a mouse move over the centre point: drag it, then tell.
  GlFanGeometry& drawing = *panel->fanAnnotation()->typedObject();
  const auto& points = drawing.fan().controlPoints;
  ASSERT_FALSE(points.empty());
  points.back().onDrag(Eigen::Vector2d(6.0, 4.0));
  // No events are processed between this call and the checks, so the set, the editor and the 3D
  // outline have to be updated before it returns.
  panel->fanAnnotation()->typedManipulator()->notifyListeners();

  const FrameGeometry& first = geometryOf(*sets[0]);
  EXPECT_EQ(first.coordinateSystem(), CoordinateSystem::Pixels);
  // Both offsets are in pixels, since opening the panel had already converted the first set, so
  // the fan must have moved by more than one pixel.
  EXPECT_GT((first.offset() - offsetBefore).norm(), 1.0) << "the fan moved";
  EXPECT_TRUE(geometryOf(*sets[1]) == *secondBefore);
  EXPECT_EQ(echoes, 1);
  EXPECT_TRUE(*panel->geometryWidget()->frameGeometry() == first);
  EXPECT_TRUE(panel->fanOutline3D()->imageGeometry() == first) << "the 3D outline follows";
  EXPECT_TRUE(drawing.imageGeometry() == first);
}

TEST_F(FrameGeometryPanelTest, EditorChangesTheFirstSetAndBothDrawings) {
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  const std::unique_ptr<FrameGeometry> secondBefore = geometryOf(*sets[1]).clone();

  panel->geometryWidget()->field(FrameGeometryWidget::LongRadius)->setValue(30.0);  // pixels

  // The cast to a reference throws if the edit changed the kind of fan, so it also checks that the
  // set is still convex.
  const auto& first = dynamic_cast<const FrameGeometryConvex&>(geometryOf(*sets[0]));
  EXPECT_DOUBLE_EQ(first.longRadius(), 30.0);
  EXPECT_TRUE(geometryOf(*sets[1]) == *secondBefore);
  const auto& drawn = dynamic_cast<const FrameGeometryConvex&>(panel->fanAnnotation()->typedObject()->imageGeometry());
  // The 2D drawing keeps its geometry in millimetres while the set stores pixels: 30 * 0.5 = 15.
  EXPECT_NEAR(drawn.longRadius(), 15.0, 1e-9) << "30 pixels of 0.5 mm";
  EXPECT_TRUE(panel->fanOutline3D()->imageGeometry() == first);
}

TEST_F(FrameGeometryPanelTest, InitializeFitsTheFirstSetsImageAndGivesItToEverySet) {
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  // Makes the two sets differ before the click, so finding the same fan in both afterwards shows
  // that the first set's result was handed on.
  panel->geometryWidget()->field(FrameGeometryWidget::LongRadius)->setValue(30.0);

  // Computed before the click, which replaces the stored geometry. convertTo yields a separate
  // object, so fitting it here leaves the set alone.
  std::unique_ptr<FrameGeometry> expected = geometryOf(*sets[0]).convertTo(CoordinateSystem::Pixels);
  FrameGeometryUtils::initialize(*expected, sets[0]->descriptor(0));
  button(*panel, "pushButtonInitialize")->click();

  for (const UltrasoundSweep* set : sets) {
    const auto& fitted = dynamic_cast<const FrameGeometryConvex&>(geometryOf(*set));
    EXPECT_TRUE(fitted == *expected) << set->name();
    // Compares one number directly, so the test does not rest on the geometry's equality operator
    // alone.
    EXPECT_NEAR(fitted.longRadius(), dynamic_cast<const FrameGeometryConvex&>(*expected).longRadius(), 1e-9);
  }
  EXPECT_TRUE(panel->fanAnnotation()->typedObject()->imageGeometry() == *expected);
}

TEST_F(FrameGeometryPanelTest, MaskMenuTogglesASharedMaskAndBlanksOutsideTheFan) {
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  QAction* toggleMask = panel->maskMenu()->actions()[0];
  QAction* zeroOutside = panel->maskMenu()->actions()[1];

  // The same action adds the mask and removes it again: the first trigger must give both sets a
  // mask, the second must clear it from each frame.
  toggleMask->trigger();
  for (const UltrasoundSweep* set : sets) {
    ASSERT_NE(set->mask(0), nullptr) << set->name();
    for (int f = 1; f < set->size(); ++f)
      EXPECT_EQ(set->mask(f), set->mask(0)) << "one mask for every frame";
  }
  toggleMask->trigger();
  for (const UltrasoundSweep* set : sets)
    for (int f = 0; f < set->size(); ++f)
      EXPECT_EQ(set->mask(f), nullptr) << set->name() << " frame " << f;

  // Black frames: the fan's pixels become 1, the corners stay 0.
  zeroOutside->trigger();
  for (const UltrasoundSweep* set : sets) {
    // The static_cast is unchecked and relies on the synthetic frames having unsigned char pixels.
    // Frame 1 is read to show that the operation goes beyond the first frame.
    const auto& frame = static_cast<const TypedImage<unsigned char>&>(*set->get(1)->mem());
    // A black frame has 0 everywhere, so the corner alone would pass on untouched data; the 1
    // inside the fan is what proves that the operation ran.
    EXPECT_EQ(frame.at(30, 10, 0), 1) << set->name() << ": inside the fan";
    EXPECT_EQ(frame.at(0, 39, 0), 0) << set->name() << ": a corner";
  }
}

TEST_F(FrameGeometryPanelTest, CropShrinksEveryFrameToTheFanAndTheDrawingsFollow) {
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  button(*panel, "pushButtonFanCrop")->click();

  // Fan: 36 mm wide (72 px) would pass the 60 px frame; it is 18 mm * sin 30 = 9 mm (18 px)
  // either side of the centre and 4 .. 18 mm below its origin 12 mm above the centre.
  for (const UltrasoundSweep* set : sets) {
    EXPECT_LT(set->get(0)->width(), 60) << set->name();
    // The fan reaches from about 4 mm * cos 30 = 3.5 mm to 18 mm below its origin, so some 14.5 mm
    // or 29 rows of the original 40 remain.
    EXPECT_LT(set->get(0)->height(), 40) << set->name();
    // The geometry carries its own image descriptor, which conversions between pixels and
    // millimetres depend on, so it must be replaced together with the frames.
    EXPECT_EQ(geometryOf(*set).imgDesc().width(), set->get(0)->width());
  }
  EXPECT_EQ(panel->geometryWidget()->frameGeometry()->imgDesc().width(), sets[0]->get(0)->width());
  EXPECT_EQ(panel->fanAnnotation()->typedObject()->imgDesc().width(), sets[0]->get(0)->width());
}

TEST_F(FrameGeometryPanelTest, FanLeavesThe2DViewWhileTheFirstSetIsNotSelected) {
  FrameGeometryPropertiesController* panel = openTwo();
  ASSERT_NE(panel, nullptr);
  window.setSelectedData(DataList{sets[1]});
  EXPECT_FALSE(fanIn2DView(*panel));
  // Removing the fan from the view is not enough: the panel must also stop listening to the
  // manipulator while its set is not selected.
  EXPECT_TRUE(panel->fanAnnotation()->typedManipulator()->listeners().empty());
  window.setSelectedData(DataList{sets[0]});
  EXPECT_TRUE(fanIn2DView(*panel));
  // Exactly one listener: registering twice on reselection would handle each drag step twice.
  EXPECT_EQ(panel->fanAnnotation()->typedManipulator()->listeners().size(), 1u);
}

// A fan the mask cannot be made of (steered convex): the error is shown, nothing escapes the
// slot and the sets keep their frames, masks and geometry.
TEST_F(FrameGeometryPanelTest, RefusedFanOperationIsShownAndChangesNothing) {
  auto* panel = openPanelOnSteeredFan<FrameGeometryPropertiesController>("US.FrameGeometryProperties");
  ASSERT_NE(panel, nullptr);
  // The helper triggers both menu actions on sets[0] and expects one critical dialog and one
  // logged error for each, with this name as the log source.
  expectFanMaskOperationsRefused(*panel, "FrameGeometryPropertiesController");
}

}  // namespace FrameGeometryPropertiesControllerTestFile
}  // namespace Velkaron::US
