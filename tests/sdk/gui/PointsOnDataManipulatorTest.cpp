/*
 * Checks how a set of points is shown as objects in the views and how mouse events place and drag
 * points. Two small manipulators supply the point set; one keeps the base's choice of views and
 * the other picks the 2D frame views. The tests change the set and then look at the manipulator's
 * world points and at the views that hold them. The mouse tests send events straight to a
 * manipulator and read both its answer, handled or not, and the points it changed.
 */
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/core/Spline.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointBasedAnnotationManipulator.h"
#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/PointsOnData.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/gui/GuiTest.h"

#include <QMouseEvent>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Velkaron;

namespace {

using PointsOnDataManipulatorTest = Velkaron::Testing::GuiTest;

/// The base's own handling: world points in the MPR and 3D views.
class PlainPointsManipulator : public PointsOnDataManipulator {
public:
  // Keeps a reference only, so the point set must outlive the manipulator; the tests declare the
  // set first.
  explicit PlainPointsManipulator(PointsOnData& points) : m_points(points) {}
  // Can hand out a changeable set from a const method because the member is a reference, and const
  // does not reach through it.
  PointsOnData& pointHandler() const override { return m_points; }

private:
  PointsOnData& m_points;
};

/// Shows its points in the 2D frame views instead.
class FrameViewPointsManipulator : public PlainPointsManipulator {
public:
  using PlainPointsManipulator::PlainPointsManipulator;
  // Filters the display's views by type. It goes through display(), so the manipulator must have
  // been given its display, as init does, before this is called.
  std::vector<GlView*> availableViews() const override {
    std::vector<GlView*> views;
    for (GlView* view : display()->views())
      if (view->viewType() == GlView::SliceView2D)
        views.push_back(view);
    return views;
  }
};

// Looks for this very object by its address; another object showing an equal point does not count.
bool holdsPoint(const GlView& view, const InteractiveObject* object) {
  return std::find(view.interactiveObjects().begin(), view.interactiveObjects().end(), object) !=
         view.interactiveObjects().end();
}

// The objects follow the set: added, moved, renamed and removed points, the ones present at
// init included, labelled by name or number; export hands them to the model and empties the set.
TEST_F(PointsOnDataManipulatorTest, WorldPointsFollowTheSetUntilExported) {
  MainWindowBase window;
  ViewGroup* group = window.display()->addViewGroup();
  PointsOnData points;
  // Added before init, so the manipulator gets no change to react to and has to pick the point up
  // itself.
  points.addPoint(Eigen::Vector3d(1, 0, 0), "first");
  PlainPointsManipulator manipulator(points);
  manipulator.init(window.display());
  ASSERT_EQ(manipulator.worldPoints().size(), 1u);
  EXPECT_EQ(manipulator.worldPoints()[0]->typedObject()->label(), "first");
  EXPECT_TRUE(holdsPoint(*group->mprViews()[0], manipulator.worldPoints()[0].get()));
  EXPECT_FALSE(holdsPoint(*window.display()->view2D(0), manipulator.worldPoints()[0].get()));

  points.addPoint(Eigen::Vector3d(2, 0, 0), "second");
  // The index is the last argument here and in setName, and counts from 0.
  points.setPoint(Eigen::Vector3d(1, 1, 1), 0);
  points.setName("renamed", 1);
  ASSERT_EQ(manipulator.worldPoints().size(), 2u);
  EXPECT_TRUE(manipulator.worldPoints()[0]->typedObject()->points().front().isApprox(Eigen::Vector3d(1, 1, 1)));
  EXPECT_EQ(manipulator.worldPoints()[1]->typedObject()->name(), "renamed");
  EXPECT_EQ(manipulator.worldPoints()[1]->typedObject()->label(), "renamed");
  // Numbered labels (point correspondences): the point's number, its name kept.
  manipulator.setNumberedLabels(true);
  // The rename gives the manipulator a change to follow after the switch to numbers. The label
  // then reads "2" for index 1, as the numbers count from 1, while the name takes the new text.
  points.setName("numbered", 1);
  EXPECT_EQ(manipulator.worldPoints()[1]->typedObject()->label(), "2");
  EXPECT_EQ(manipulator.worldPoints()[1]->typedObject()->name(), "numbered");
  manipulator.setNumberedLabels(false);
  points.setName("renamed", 1);

  // The second point moves down to index 0, and object 0 must now carry its position (2, 0, 0) and
  // its name. An object that kept the removed point's data would fail here.
  points.removePoint(0);
  ASSERT_EQ(manipulator.worldPoints().size(), 1u);
  EXPECT_TRUE(manipulator.worldPoints()[0]->typedObject()->points().front().isApprox(Eigen::Vector3d(2, 0, 0)))
      << "the remaining object shows the remaining point";
  EXPECT_EQ(manipulator.worldPoints()[0]->typedObject()->name(), "renamed");

  AnnotationModel& model = window.annotationModel();
  manipulator.exportPoints(&model);
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(manipulator.worldPoints().empty());
  // The one point left in the set becomes one annotation, listed under null data and with -1 as
  // its parent frame.
  ASSERT_EQ(model.getAnnotations(nullptr).size(), 1u);
  EXPECT_EQ(model.getParentFrame(model.getAnnotations(nullptr)[0]), -1);
}

// Create places the point at the press; Edit drags it only from within a few pixels; Off
// leaves every event to others.
TEST_F(PointsOnDataManipulatorTest, PointManipulatorModes) {
  MainWindowBase window;
  window.addData(Velkaron::Testing::makeImageSet("frame"));
  ImageView2D& view = *window.display()->view2D(0);
  // Makes (50, 50) the middle of the view, and lets the distances below be read directly in
  // pixels.
  view.resize(100, 100);
  view.render();
  GlPoint point;
  PointBasedAnnotationManipulator manipulator(point, PointBasedAnnotationManipulator::Create);
  // Calls sceneEvent directly instead of posting through Qt, because the return value, whether the
  // manipulator took the event, is what the test needs.
  auto mouse = [&](QEvent::Type type, double x, double y) {
    QMouseEvent event(type, QPointF(x, y), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    return manipulator.sceneEvent(&event, view);
  };
  EXPECT_TRUE(mouse(QEvent::MouseButtonPress, 50, 50));
  ASSERT_EQ(point.points().size(), 1u);
  const Eigen::Vector3d placed = point.points().front();
  EXPECT_NEAR(placed.z(), 0.0, 1e-6) << "on the frame's plane";

  manipulator.setMode(PointBasedAnnotationManipulator::Edit);
  // The point was placed at x = 50: a press 20 pixels away is left to others, while one 3 pixels
  // away starts the drag.
  EXPECT_FALSE(mouse(QEvent::MouseButtonPress, 70, 50)) << "too far from the point";
  EXPECT_TRUE(mouse(QEvent::MouseButtonPress, 53, 50));
  EXPECT_TRUE(manipulator.requiresFocus());
  EXPECT_TRUE(mouse(QEvent::MouseMove, 60, 50));
  EXPECT_GT(point.points().front().x(), placed.x());
  EXPECT_NEAR(point.points().front().z(), 0.0, 1e-6);
  // No release was sent, so the mode changes in the middle of a drag; it must end the drag and
  // give up the focus.
  manipulator.setMode(PointBasedAnnotationManipulator::Off);
  EXPECT_FALSE(manipulator.requiresFocus());
  // This press is where the drag left the point, so it is the mode and not the distance that
  // refuses it.
  EXPECT_FALSE(mouse(QEvent::MouseButtonPress, 60, 50));

  // The label is written beside the dot.
  view.addObject(&point);
  // Rendered with the point already in the view, so that the label is the only difference between
  // the two pictures.
  const QImage unlabelled = view.render();
  point.setLabel("tip");
  EXPECT_NE(view.render(), unlabelled);
  // The view holds a plain pointer to the point, which is destroyed before the window is.
  view.removeObject(&point);
}

// A spline gains a point with every left press while created, a right press ends that, and
// then a press near any of its points drags that point.
TEST_F(PointsOnDataManipulatorTest, SplinePointsArePlacedOneByOneThenDragged) {
  MainWindowBase window;
  window.addData(Velkaron::Testing::makeImageSet("frame"));
  ImageView2D& view = *window.display()->view2D(0);
  view.resize(100, 100);
  view.render();
  GlSpline spline;
  // A point from before, there to show that setCreating starts the spline afresh.
  spline.setPoints({Eigen::Vector3d(1, 2, 3)});
  PointBasedAnnotationManipulator manipulator(spline, PointBasedAnnotationManipulator::Off);
  auto mouse = [&](QEvent::Type type, double x, double y, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent event(type, QPointF(x, y), button, button, Qt::NoModifier);
    return manipulator.sceneEvent(&event, view);
  };
  manipulator.setCreating(true, 0);
  EXPECT_TRUE(spline.points().empty());
  for (const double x : {20.0, 50.0, 80.0})
    EXPECT_TRUE(mouse(QEvent::MouseButtonPress, x, 40));
  ASSERT_EQ(spline.points().size(), 3u);
  // Points are appended in the order of the presses, and further right in the view is a larger x
  // in the world.
  EXPECT_LT(spline.points()[0].x(), spline.points()[1].x());
  EXPECT_EQ(spline.spline()->points().size(), 3u);
  // The right press only ends the creation: the count stays at 3 and nothing is placed at (10,
  // 10).
  EXPECT_TRUE(mouse(QEvent::MouseButtonPress, 10, 10, Qt::RightButton));
  EXPECT_EQ(manipulator.mode(), PointBasedAnnotationManipulator::Edit);
  EXPECT_EQ(spline.points().size(), 3u);
  const Eigen::Vector3d middle = spline.points()[1];
  // About 1.4 pixels from the second point at (50, 40) and some 30 from its neighbours, so point 1
  // is the one picked.
  EXPECT_TRUE(mouse(QEvent::MouseButtonPress, 51, 41));
  EXPECT_TRUE(mouse(QEvent::MouseMove, 50, 70));
  EXPECT_NE(spline.points()[1], middle);
  EXPECT_EQ(spline.points().size(), 3u);
}

}  // namespace

// Recomputing puts the points into the views the manipulator chooses and out of the others.
TEST_F(PointsOnDataManipulatorTest, RecomputedPointViewsAreTheAvailableViews) {
  MainWindowBase window;
  ViewGroup* group = window.display()->addViewGroup();
  GlView& frameView = *window.display()->view2D(0);
  GlView& mprView = *group->mprViews()[0];
  PointsOnData points;
  points.addPoint(Eigen::Vector3d(1, 0, 0), "first");

  PlainPointsManipulator world(points);
  world.init(window.display());
  const InteractiveObject* worldPoint = world.worldPoints()[0].get();
  // Puts the object where it does not belong and takes it from where it does; recomputePointViews
  // has to undo both.
  frameView.addInteractiveObject(world.worldPoints()[0].get());
  mprView.removeInteractiveObject(world.worldPoints()[0].get());
  world.recomputePointViews();
  EXPECT_TRUE(holdsPoint(mprView, worldPoint));
  EXPECT_FALSE(holdsPoint(frameView, worldPoint));

  FrameViewPointsManipulator onFrames(points);
  onFrames.init(window.display());
  const InteractiveObject* framePoint = onFrames.worldPoints()[0].get();
  EXPECT_TRUE(holdsPoint(frameView, framePoint));
  // The reverse case: this manipulator chooses the frame views, so the MPR view has to lose the
  // object again.
  mprView.addInteractiveObject(onFrames.worldPoints()[0].get());
  onFrames.recomputePointViews();
  EXPECT_TRUE(holdsPoint(frameView, framePoint));
  EXPECT_FALSE(holdsPoint(mprView, framePoint));
}
