// Points on the frames of a sweep, in a real main window: where new points go, which frame
// shows them, navigation, hand-over to the annotation model, the resliced visual guide and the
// registration with the point-correspondence tools.
#include "sdk/core/Log.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointCorrespondencesAlgorithm.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <QMouseEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

namespace Velkaron::US {
namespace {

constexpr int kPointSweepFrames = 10;
// Expected world positions in the tests are written out from this gap, such as z = 10 for frame 5
// and z = 14 for frame 7, so a new value means new expectations there.
constexpr double kPointSweepFrameGap = 2.0;

/// Frame i lies in the plane z = 2 i mm (image x, y along world x, y); 20 x 16 pixels of
/// 0.5 mm, every frame selected.
std::unique_ptr<UltrasoundSweep> pointSweep() {
  return Testing::makeStackedSweep(kPointSweepFrames, 20, 16, kPointSweepFrameGap, "points sweep");
}

// Compares addresses, so it tells whether this very object is registered in the view. A registered
// object may still be hidden, which the tests check separately through isVisible().
bool viewHolds(const GlView& view, const InteractiveObject* object) {
  const auto& objects = view.interactiveObjects();
  return std::find(objects.begin(), objects.end(), object) != objects.end();
}

bool viewShowsData(const GlView& view, const Data* data) {
  // The list is kept in a local so that begin() and end() below belong to the same container.
  const DataList shown = view.visibleData();
  return std::find(shown.begin(), shown.end(), data) != shown.end();
}

/// A main window showing the sweep in its 2D view and one view group, with a manipulator on
/// the sweep's point set "landmarks". The plug-in's shaders are in the resource system for the
/// reslicing of the visual guide.
class PointsOnSweepTest : public Velkaron::Testing::GuiTest {
protected:
  // A static SetUpTestSuite() hides the one of the base class, so that one is called explicitly.
  // GoogleTest runs this again for the derived placement suite, which then gets a fresh repository
  // because the previous one was reset.
  static void SetUpTestSuite() {
    GuiTest::SetUpTestSuite();
    pointShaders() = std::make_unique<Repository_VelkaronUS>();
    // Only a raw pointer is passed; the unique_ptr behind pointShaders() keeps ownership until the
    // suite is torn down.
    Resource::addRepository(pointShaders().get());
  }
  static void TearDownTestSuite() { pointShaders().reset(); }

  void SetUp() override {
    group = window.display()->addViewGroup();
    // The window takes over the sweep and hands back a plain pointer. The cast holds because
    // pointSweep() creates an UltrasoundSweep.
    sweep = static_cast<UltrasoundSweep*>(window.addData(pointSweep()));
    // The set is stored with the sweep, so this pointer is borrowed and must not outlive it.
    points = &PointsOnImage::getOrCreate(*sweep, "landmarks");
    manipulator = std::make_unique<PointsOnSweepManipulator>(*points);
    manipulator->init(window.display());
  }
  void TearDown() override {
    // The manipulator goes first, while the window, the sweep and the point set it works on still
    // exist.
    manipulator.reset();
    GuiTest::TearDown();
  }

  // This dereferences the display's first 2D view, so it must not be called once a test has
  // removed that view.
  ImageView2D& frameView() const { return *window.display()->view2D(0); }
  // The index is that of the point set, as the manipulator keeps one frame point and one world
  // point for each entry. at() throws on a bad index instead of reading past the end.
  GlPoint& framePoint(size_t i) const { return *manipulator->framePoints().at(i).point->typedObject(); }
  GlPoint& worldPoint(size_t i) const { return *manipulator->worldPoints().at(i)->typedObject(); }
  /// Places the pending point at `position` as a click of its manipulator would.
  void placePending(const Eigen::Vector3d& position) const {
    PointsOnDataManipulator::InteractivePoint* pending = manipulator->pendingPoint();
    // ASSERT_TRUE leaves this helper alone, not the calling test, so callers check the number of
    // points afterwards.
    ASSERT_TRUE(pending);
    // The position has to be set before the listeners are notified, since the notification is what
    // turns the pending point into an entry of the set.
    pending->typedObject()->setPoints({position});
    pending->typedManipulator()->notifyListeners();
  }

  // Declared before the manipulator, so it is destroyed after it. The raw pointers below refer to
  // objects held by the window or the sweep.
  MainWindowBase window;
  ViewGroup* group = nullptr;
  UltrasoundSweep* sweep = nullptr;
  PointsOnImage* points = nullptr;
  std::unique_ptr<PointsOnSweepManipulator> manipulator;

private:
  // Returns a reference to the one static pointer, so set-up and tear-down act on the same
  // repository.
  static std::unique_ptr<Repository_VelkaronUS>& pointShaders() {
    static std::unique_ptr<Repository_VelkaronUS> repository;
    return repository;
  }
};

// One row of the placement table. The name becomes part of the test name, so GoogleTest needs it
// to be unique and made of letters and digits.
struct PlacementCase {
  std::string name;
  int placementMode;
  bool keepFrameView;
  bool expectWorldPoint;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlacementCase; without it a failing case would not be shown by its name.
void PrintTo(const PlacementCase& c, std::ostream* os) {
  *os << c.name;
}

class PointsOnSweepPlacement : public PointsOnSweepTest, public ::testing::WithParamInterface<PlacementCase> {};

// A new point is a world point or a frame point on the focus frame, after the placement mode
// and whether the display has a first 2D view showing something.
TEST_P(PointsOnSweepPlacement, KindOfNewPoint) {
  const PlacementCase& c = GetParam();
  if (!c.keepFrameView) {
    // The view is removed before point creation starts, because the automatic mode decides by
    // whether that view is there.
    ASSERT_TRUE(window.display()->removeView(&frameView()));
  }
  // Frame 5 differs from frame 3, the one nearest to the world click, so the two ways of choosing
  // a frame give different results.
  sweep->setFocus(5);
  manipulator->setPlacementMode(c.placementMode);
  manipulator->startPointCreation();
  EXPECT_EQ(manipulator->worldMode(), c.expectWorldPoint);
  // The pending point waits in the views of its kind.
  const InteractiveObject* pending = manipulator->pendingPoint();
  EXPECT_EQ(viewHolds(*group->mprViews()[0], pending), c.expectWorldPoint);
  if (c.keepFrameView) {
    EXPECT_EQ(viewHolds(frameView(), pending), !c.expectWorldPoint);
  }

  // A world click is given in world millimetres: z = 6.2 is 0.2 mm from frame 3 at z = 6 and 1.8
  // mm from frame 4. A frame click is given in image coordinates with z = 0, and frame 5 then puts
  // it at world z = 2 * 5 = 10.
  const Eigen::Vector3d clicked(1.5, -2.0, c.expectWorldPoint ? 6.2 : 0.0);
  placePending(clicked);
  ASSERT_EQ(points->size(), 1u);
  if (c.expectWorldPoint) {
    EXPECT_TRUE(points->worldPoint(0).isApprox(clicked));
    EXPECT_EQ(points->imagePoint(0).frame, 3) << "the frame nearest to z = 6.2";
  } else {
    EXPECT_EQ(points->imagePoint(0).frame, 5) << "the focus frame";
    EXPECT_TRUE(points->imagePoint(0).position.isApprox(clicked));
    EXPECT_TRUE(points->worldPoint(0).isApprox(Eigen::Vector3d(1.5, -2.0, 10.0)));
  }
  // Either kind of point ends up with both representations, one for the reslice views and one for
  // the frame view.
  EXPECT_EQ(manipulator->worldPoints().size(), 1u);
  EXPECT_EQ(manipulator->framePoints().size(), 1u);
}

// Automatic makes a frame point when the first 2D view is there and a world point otherwise. The
// two fixed modes keep their kind even when the view situation would suggest the other.
INSTANTIATE_TEST_SUITE_P(
    Modes, PointsOnSweepPlacement,
    ::testing::Values(PlacementCase{"AutomaticWithoutFrameView", PointsOnSweepManipulator::Automatic, false, true},
                      PlacementCase{"AutomaticWithFrameView", PointsOnSweepManipulator::Automatic, true, false},
                      PlacementCase{"FramePointsWithoutFrameView", PointsOnSweepManipulator::FramePoints, false, false},
                      PlacementCase{"WorldPointsWithFrameView", PointsOnSweepManipulator::WorldPoints, true, true}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return info.param.name; });

TEST_F(PointsOnSweepTest, AClickInTheFrameViewPlacesAndADragMovesAPointOnTheFocusFrame) {
  sweep->setFocus(2);
  // 200 x 160 pixels have the aspect ratio of the 10 x 8 mm frame, so the scale is the same in
  // both directions and pixel (100, 80) is the image centre.
  frameView().resize(200, 160);
  frameView().render();
  manipulator->startPointCreation();
  const QPointF centre(100.0, 80.0);
  QMouseEvent press(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  ASSERT_TRUE(frameView().dispatchToManipulators(&press));
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ(points->imagePoint(0).frame, 2);
  EXPECT_LT(points->imagePoint(0).position.norm(), 0.1) << "the view's centre is the image centre";
  EXPECT_FALSE(manipulator->pendingPoint()->typedObject()->isVisible()) << "the placed pending point steps aside";

  frameView().render();
  QMouseEvent grab(QEvent::MouseButtonPress, centre, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // The pending point is hidden by now, so a press on the same pixel takes hold of the placed
  // point instead of adding another.
  ASSERT_TRUE(frameView().dispatchToManipulators(&grab));
  // The 10 x 8 mm frame fills the 200 x 160 view: 20 pixels per millimetre.
  QMouseEvent move(QEvent::MouseMove, centre + QPointF(40.0, 20.0), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  frameView().dispatchToManipulators(&move);
  QMouseEvent release(QEvent::MouseButtonRelease, centre + QPointF(40.0, 20.0), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  // The drag of (40, 20) pixels is (2, 1) mm at 20 pixels per millimetre. The point stays on frame
  // 2, whose plane lies at z = 4, and that is the z expected of the world point.
  frameView().dispatchToManipulators(&release);
  EXPECT_EQ(points->imagePoint(0).frame, 2);
  EXPECT_TRUE(points->imagePoint(0).position.isApprox(Eigen::Vector3d(2.0, 1.0, 0.0), 1e-2))
      << points->imagePoint(0).position.transpose();
  EXPECT_TRUE(worldPoint(0).points().front().isApprox(Eigen::Vector3d(2.0, 1.0, 4.0), 1e-2)) << "the world point follows";
}

TEST_F(PointsOnSweepTest, FramePointsShowOnlyOnTheirFocusFrame) {
  sweep->setFocus(5);
  points->addImagePoint(Eigen::Vector3d(1, 1, 0), 5);
  points->addImagePoint(Eigen::Vector3d(-1, 2, 0), 3);
  ASSERT_EQ(manipulator->framePoints().size(), 2u);
  EXPECT_EQ(manipulator->framePoints()[0].frame, 5);
  // Frame points are registered in the frame view and world points in the reslice views; a world
  // point must not turn up in the frame view.
  EXPECT_TRUE(viewHolds(frameView(), manipulator->framePoints()[0].point.get()));
  EXPECT_TRUE(viewHolds(*group->mprViews()[1], manipulator->worldPoints()[0].get()));
  EXPECT_FALSE(viewHolds(frameView(), manipulator->worldPoints()[0].get()));
  EXPECT_TRUE(framePoint(0).isVisible());
  EXPECT_FALSE(framePoint(1).isVisible());

  // Moving the focus swaps the visible point: point 0 sits on frame 5, point 1 on frame 3.
  sweep->setFocus(3);
  EXPECT_FALSE(framePoint(0).isVisible());
  EXPECT_TRUE(framePoint(1).isVisible());

  manipulator->setVisible(false);
  EXPECT_FALSE(framePoint(1).isVisible());
  EXPECT_FALSE(worldPoint(0).isVisible());
  // Hiding does not last over a focus change: point 0 on the new focus frame reappears although
  // setVisible(false) was the last request.
  sweep->setFocus(5);
  EXPECT_TRUE(framePoint(0).isVisible()) << "a focus change shows the focus frame's points again";
  EXPECT_FALSE(framePoint(1).isVisible());

  manipulator->setVisible(true);
  // After this call a frame point needs its frame in focus and its selection flag set. Point 0 is
  // on focus frame 5 but unselected, so it disappears until setSelected(); point 1 fails on the
  // frame alone.
  manipulator->onPointsChanged(0, 1);
  EXPECT_FALSE(framePoint(0).isVisible()) << "on the focus frame but not selected";
  points->setSelected(0, true);
  EXPECT_TRUE(framePoint(0).isVisible());
  EXPECT_FALSE(framePoint(1).isVisible()) << "selected or not, frame 3 is not in focus";
}

TEST_F(PointsOnSweepTest, PointsFollowRenamesColoursEditabilityAndRemovals) {
  points->addImagePoint(Eigen::Vector3d(0, 0, 0), 1);
  points->addImagePoint(Eigen::Vector3d(1, 0, 0), 2);
  // The name reaches the frame point as its label and the world point as its object name, so both
  // are checked.
  points->setName("tip", 1);
  EXPECT_EQ(framePoint(1).label(), "tip");
  EXPECT_EQ(worldPoint(1).name(), "tip");
  manipulator->setPointColor(Eigen::Vector4d(0, 1, 0, 1));
  EXPECT_EQ(framePoint(0).color(), Eigen::Vector4d(0, 1, 0, 1));
  manipulator->setEditable(false);
  EXPECT_EQ(manipulator->framePoints()[1].point->typedManipulator()->mode(), PointBasedAnnotationManipulator::Off);
  EXPECT_EQ(manipulator->worldPoints()[1]->typedManipulator()->mode(), PointBasedAnnotationManipulator::Off);

  // The address is taken before the removal and later serves for comparison only; it must not be
  // dereferenced after removePoint().
  const InteractiveObject* removed = manipulator->framePoints()[1].point.get();
  points->removePoint(1);
  ASSERT_EQ(manipulator->framePoints().size(), 1u);
  ASSERT_EQ(manipulator->worldPoints().size(), 1u);
  EXPECT_FALSE(viewHolds(frameView(), removed));
  // Removing index 1 leaves the point on frame 1 at index 0, so the lists still line up with the
  // point set.
  EXPECT_EQ(manipulator->framePoints()[0].frame, 1);
}

TEST_F(PointsOnSweepTest, GoToPointMovesTheFocusBeforeTheViews) {
  sweep->setFocus(5);
  points->addImagePoint(Eigen::Vector3d(0.5, 0.5, 0), 7);
  const Eigen::Matrix4d mprBefore = group->mprViews()[0]->matrix();

  // Valid indices end at size() - 1 = 0, so this request is ignored: neither the focus nor the
  // views move.
  manipulator->goToPoint(1);  // the number of points
  EXPECT_EQ(sweep->focus(), 5);
  EXPECT_TRUE(group->mprViews()[0]->matrix().isApprox(mprBefore));

  // A marker value that stays in place if the signal never fires, in which case the comparison
  // with the earlier view centre is meant to fail.
  Eigen::Vector3d centreAtFocusChange = Eigen::Vector3d::Constant(-1);
  SignalReceiver watcher;
  // The callback records the reslice centre at the moment the focus changes. If the views were
  // moved first, it would already see the target.
  sweep->signalSelectionChanged.connect(&watcher, [&](Data*) {
    centreAtFocusChange = group->mprViews()[0]->matrix().topRightCorner<3, 1>();
  });
  manipulator->goToPoint(0);
  EXPECT_EQ(sweep->focus(), 7);
  EXPECT_TRUE(centreAtFocusChange.isApprox(mprBefore.topRightCorner<3, 1>())) << "the focus moved first";
  // Frame 7 lies at z = 2 * 7 = 14, and the image position (0.5, 0.5) carries over unchanged to
  // world x and y.
  const Eigen::Vector3d target(0.5, 0.5, 14.0);
  for (ImageView2D* mpr : group->mprViews())
    EXPECT_TRUE((mpr->matrix().topRightCorner<3, 1>() - target).norm() < 1e-9);
}

TEST_F(PointsOnSweepTest, ExportedFramePointsBelongToTheModelAndAreLeftAlone) {
  sweep->setFocus(5);
  points->addImagePoint(Eigen::Vector3d(1, 1, 0), 5);
  points->addImagePoint(Eigen::Vector3d(2, 2, 0), 3);
  // The addresses are collected before the export, because framePoints() is empty afterwards.
  std::vector<const InteractiveObject*> handed{manipulator->framePoints()[0].point.get(),
                                               manipulator->framePoints()[1].point.get()};
  AnnotationModel& model = window.annotationModel();
  // Without a model there is nobody to take the points, so both have to stay in the set.
  manipulator->exportPoints(nullptr);
  EXPECT_EQ(points->size(), 2u);

  manipulator->exportPoints(&model);
  const std::vector<InteractiveObject*> annotations = model.getAnnotations(sweep);
  ASSERT_EQ(annotations.size(), 2u);
  // The model receives the same object, not a copy, and the frame number travels along as the
  // parent frame.
  EXPECT_EQ(annotations[0], handed[0]);
  EXPECT_EQ(model.getParentFrame(annotations[0]), 5);
  EXPECT_EQ(model.getParentFrame(annotations[1]), 3);
  EXPECT_TRUE(points->empty());
  EXPECT_TRUE(manipulator->framePoints().empty());
  EXPECT_TRUE(manipulator->worldPoints().empty());

  // Visibility, focus changes, drags and the manipulator's end leave them as they were.
  const GlObject* first = annotations[0]->object();
  // Neither call may reach the exported objects: the first stays visible although it was hidden
  // and frame 5 lost the focus, and the second stays hidden although its frame 3 is now in focus.
  manipulator->setVisible(false);
  sweep->setFocus(3);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(annotations[1]->object()->isVisible());
  // A moved annotation announces itself this way; the manipulator must no longer turn that into a
  // point of its own set.
  annotations[0]->manipulator()->notifyListeners();
  EXPECT_TRUE(points->empty());
  EXPECT_TRUE(viewHolds(frameView(), annotations[0]));
  // Destroying the manipulator must not take the handed-over object out of the view, since it now
  // belongs to the model.
  manipulator.reset();
  EXPECT_TRUE(viewHolds(frameView(), annotations[0]));
  EXPECT_EQ(model.getAnnotations(sweep).size(), 2u);
}

TEST_F(PointsOnSweepTest, WithoutAnImageSetVisibilityAndChangesLeaveThePointsAlone) {
  PointsOnImage loose;  // bound to no image set
  PointsOnSweepManipulator unbound(loose);
  unbound.init(window.display());
  loose.addWorldPoint(Eigen::Vector3d(1, 2, 3));
  ASSERT_EQ(unbound.worldPoints().size(), 1u);
  ASSERT_EQ(unbound.framePoints().size(), 1u);
  // With no image set there are no frames to search for the nearest one, and -1 stands for that.
  EXPECT_EQ(unbound.framePoints()[0].frame, -1);
  const GlPoint& world = *unbound.worldPoints()[0]->typedObject();
  const GlPoint& onFrame = *unbound.framePoints()[0].point->typedObject();
  // The state is recorded rather than assumed, since the checks below are about it not changing.
  const bool frameShown = onFrame.isVisible();

  unbound.setVisible(false);
  EXPECT_TRUE(world.isVisible());
  EXPECT_EQ(onFrame.isVisible(), frameShown);
  EXPECT_TRUE(unbound.isVisible());
  // The set takes the new position, but the displayed world point stays at (1, 2, 3), because
  // changes are not passed on without an image set.
  loose.setWorldPoint(Eigen::Vector3d(4, 5, 6), 0);  // reaches onPointsChanged
  unbound.onPointsChanged(0, 0);
  EXPECT_TRUE(world.points().front().isApprox(Eigen::Vector3d(1, 2, 3)));
  EXPECT_EQ(onFrame.isVisible(), frameShown);

  // Navigation and both ways of creating a point have to return quietly here, leaving the single
  // existing point.
  unbound.goToPoint(0);
  unbound.startPointCreation();
  unbound.onCreatePointInteraction(Eigen::Vector3d::Zero());
  EXPECT_EQ(loose.size(), 1u) << "no point is made without an image set";
}

TEST_F(PointsOnSweepTest, TheVisualGuideNeedsADisplayAndASweep) {
  Log::Capture log;
  // init() is not called on this manipulator, so it has no display and the request ends in one
  // logged error.
  PointsOnSweepManipulator withoutDisplay(*points);
  withoutDisplay.showVisualGuideInViews(nullptr, sweep, nullptr);
  EXPECT_EQ(log.count(Log::Error, "", "DisplayWidgetMulti is nullptr. Cannot show visual guide."), 1u);

  // Clearing the log lets the second half prove that a volume is turned down without any message.
  log.clear();
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  auto* shownVolume = window.addData(std::move(volume));
  PointsOnImage& volumePoints = PointsOnImage::getOrCreate(*static_cast<SharedImageSet*>(shownVolume), "on volume");
  PointsOnSweepManipulator onVolume(volumePoints);
  onVolume.init(window.display());
  // A guide that is shown switches the view to Blend, so starting from Overlay makes an unwanted
  // change visible.
  frameView().setBlendingMode(GlSlice::Overlay);
  onVolume.showVisualGuideInViews(nullptr, static_cast<SharedImageSet*>(shownVolume), nullptr);
  EXPECT_EQ(onVolume.visualGuide(), nullptr);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(frameView().blendingMode(), GlSlice::Overlay);
}

/// A CT volume of 40 x 40 x 40 voxels of 1 mm around the sweep whose voxels hold 3 + x + 2 z
/// (world millimetres): the guide's frame k holds 3 + x + 4 k.
std::unique_ptr<SharedImageSet> guideVolume() {
  auto image = std::make_unique<TypedImage<float>>(40, 40, 40);
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const Eigen::Vector3d world = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        // The values rise linearly in x and z, so linear interpolation between voxels reproduces
        // the formula and the reslice can be checked against it directly.
        image->at(x, y, z) = static_cast<float>(3.0 + world.x() + 2.0 * world.z());
      }
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(Data::Modality::CT);
  return set;
}

TEST_F(PointsOnSweepTest, AResliceOfAVolumeIsBlendedIntoTheFrameViewsAndHiddenAgain) {
  auto volume = guideVolume();
  // The marker lives on the stack while the views refer to it, so it has to be taken out of them
  // before the test ends; hideVisualGuideInViews() does that.
  PointsOnDataManipulator::InteractivePoint marker(new GlPoint, nullptr, true);
  DisplayOptions2d transfer;
  // The window value 7 serves as a tag: finding it in the guide's component and in the view's
  // options shows that the transfer settings reached both.
  transfer.setWindow(7.0);
  frameView().setBlendingMode(GlSlice::Overlay);

  manipulator->showVisualGuideInViews(&marker, volume.get(), &transfer);
  UltrasoundSweep* guide = manipulator->visualGuide();
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->name(), "visualGuide");
  ASSERT_EQ(guide->size(), kPointSweepFrames);
  for (int k : {0, 6}) {
    // The pixel right of the frame centre: image x 0.25 mm, world z 2 k.
    const MemImage& frame = *guide->mem(k);
    // With 20 columns the centre lies at 9.5, so column 10 is 0.5 * 0.5 = 0.25 mm to its right.
    // Frame 0 should hold 3.25 and frame 6 3 + 0.25 + 24 = 27.25; neighbouring frames differ by 4,
    // so the tolerance of 0.5 still tells them apart.
    EXPECT_NEAR(frame.valueAsDouble(10, 8, 0, 0), 3.0 + 0.25 + 2.0 * kPointSweepFrameGap * k, 0.5) << "frame " << k;
  }
  ASSERT_TRUE(guide->components().get<DisplayOptions2d>());
  EXPECT_EQ(guide->components().get<DisplayOptions2d>()->window(), 7.0);
  EXPECT_TRUE(viewShowsData(frameView(), guide));
  EXPECT_EQ(frameView().displayOptions(guide).window(), 7.0);
  EXPECT_EQ(frameView().blendingMode(), GlSlice::Blend);
  // The guide joins as a further layer; the view must still treat the sweep as its image.
  EXPECT_EQ(frameView().imageData(), sweep) << "the sweep stays the frame";
  EXPECT_FALSE(frameView().render().isNull());
  for (ImageView2D* mpr : group->mprViews())
    EXPECT_TRUE(viewHolds(*mpr, &marker));

  // Hiding undoes what showing changed: the guide leaves the frame view, the blending mode returns
  // to Overlay and the marker leaves the reslice views. The guide object itself stays alive, so
  // the pointer remains usable.
  manipulator->hideVisualGuideInViews();
  EXPECT_FALSE(viewShowsData(frameView(), guide));
  EXPECT_EQ(frameView().blendingMode(), GlSlice::Overlay);
  for (ImageView2D* mpr : group->mprViews())
    EXPECT_FALSE(viewHolds(*mpr, &marker));
  EXPECT_EQ(manipulator->visualGuide(), guide) << "kept until the next guide";
}

TEST_F(PointsOnSweepTest, AVolumeThatCannotBeReslicedLeavesNoGuide) {
  Log::Capture log;
  // With neither marker, volume nor transfer settings, the missing volume is reported once as an
  // error and no guide is left behind.
  manipulator->showVisualGuideInViews(nullptr, nullptr, nullptr);
  EXPECT_EQ(manipulator->visualGuide(), nullptr);
  EXPECT_EQ(log.count(Log::Error, "", "Could not reslice visual guide volume to UltrasoundSweep."), 1u);
}

using PointsOnSweepRegistration = Velkaron::Testing::GuiTest;

TEST_F(PointsOnSweepRegistration, ThePluginRegistersPointsOnSweepsUnderIndexThree) {
  // The data sets are declared outside the inner block, so they outlive the factory.
  auto sweep = pointSweep();
  SharedImageSet plain;
  {
    // Constructing the factory registers the functions and destroying it at the end of this block
    // takes them back, so the looked-up pointer must not be used after the block.
    USAlgorithmFactory factory;
    const auto* functions = PointCorrespondencesAlgorithm::pointsOnData(USAlgorithmFactory::kPointsOnSweepsIndex);
    ASSERT_TRUE(functions);
    EXPECT_EQ(PointCorrespondencesAlgorithm::pointsOnDataFor(*sweep), functions);
    EXPECT_TRUE(functions->isCompatible(*sweep));
    EXPECT_FALSE(functions->isCompatible(plain));

    // The first call creates the set and files it under its name in the sweep's storage component;
    // the second finds that same set. A plain image set gets a null pointer instead.
    PointsOnData* created = functions->pointSet(*sweep, "needle");
    ASSERT_TRUE(dynamic_cast<PointsOnImage*>(created));
    EXPECT_EQ(static_cast<PointsOnImage*>(created)->imageSet(), sweep.get());
    EXPECT_EQ(functions->pointSet(*sweep, "needle"), created) << "found the second time";
    EXPECT_EQ(sweep->components().get<PointsStorageComponent>()->get("needle"), created);
    EXPECT_EQ(functions->pointSet(plain, "needle"), nullptr);

    EXPECT_TRUE(dynamic_cast<PointsOnSweepManipulator*>(functions->manipulator(*created).get()));
    // Two ways to be refused: a point set of the right type whose images are not a sweep, and a
    // point set that is not tied to images at all.
    PointsOnImage onPlain(&plain);
    EXPECT_EQ(functions->manipulator(onPlain), nullptr);
    PointsOnData untyped;
    EXPECT_EQ(functions->manipulator(untyped), nullptr);
  }
  EXPECT_EQ(PointCorrespondencesAlgorithm::pointsOnData(USAlgorithmFactory::kPointsOnSweepsIndex), nullptr)
      << "taken back with the plug-in's factory";
}

}  // namespace
}  // namespace Velkaron::US
