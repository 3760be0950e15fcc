/*
 * Exercises the views that show data, from single 2D and 3D views to the display widget that
 * groups them. Data given to the display reach each view either directly or through a registered
 * handler, and the views then pose their plane or camera to hold what is shown until the user
 * moves it. Several tests delete data while it is on display and check that the views let go of
 * it. Where the picture matters, a view is rendered and single pixels are compared with values
 * worked out from a small ramp volume. Input events are built by hand and sent straight to the
 * widget.
 */
#include "sdk/core/AlignedBox.h"
#include "sdk/core/QtHelpers.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/DataDisplayHandler.h"
#include "sdk/gui/DataDisplayHandlerFactory.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlMesh.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/PlotView.h"
#include "sdk/gui/InteractionView2D.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gui/ViewInteraction.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Velkaron::Testing {
namespace {

/// An 8 x 6 x 4 volume of 1 mm voxels centred at the origin holding 5 x + 15 y + 40 z.
std::unique_ptr<SharedImageSet> rampVolume() {
  auto image = std::make_unique<TypedImage<unsigned char>>(8, 6, 4);
  // The largest value is 5 * 7 + 15 * 5 + 40 * 3 = 230, which fits an unsigned char. The step
  // differs along each axis, so a mirrored or swapped axis changes the value read.
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x)
        image->at(x, y, z) = static_cast<unsigned char>(5 * x + 15 * y + 40 * z);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setName("ramp");
  return set;
}

/// Handles wheel events and Up key presses, counting what it is offered.
class CountingInteraction : public GUI::ViewInteraction {
public:
  using ViewInteraction::ViewInteraction;
  // The types in the order of arrival, including events this interaction then declines.
  std::vector<QEvent::Type> offered;
  // What sceneEvent() returns: true ends the event here, false lets it go on to the next
  // interaction and finally to the view.
  bool handles = true;
  bool sceneEvent(QEvent* event) override {
    offered.push_back(event->type());
    return handles;
  }
};

class DisplayViewsTest : public RenderingGuiTest {
protected:
  // sendEvent() delivers at once and directly to the widget, so the widget needs neither focus nor
  // a visible window and the effect can be checked on the next line.
  static void sendKey(QWidget& widget, QEvent::Type type, int key) {
    QKeyEvent event(type, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
  }
  static void sendWheel(QWidget& widget, int angleY) {
    // A delta of 120 is one notch of an ordinary wheel, as Qt counts eighths of a degree and a
    // notch is 15 degrees.
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, angleY), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &wheel);
  }
  static void sendMouse(QWidget& widget, QEvent::Type type, QPoint at) {
    // Follows Qt's convention: a release no longer lists its button among those held, and a move
    // names no button of its own but lists the ones held.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
  }
};

TEST_F(DisplayViewsTest, InteractionsGetWheelAndKeyPressesFirstInTheirOrder) {
  ImageView2D view(Slice::Axial);
  auto* second = new CountingInteraction(view);
  auto* first = new CountingInteraction(view);
  view.addInteraction(second);
  // Index 0 puts this one ahead of the interaction added before it, so the order of asking differs
  // from the order of adding.
  view.addInteraction(first, 0);
  ASSERT_EQ(view.interactions(), (std::vector<GUI::ViewInteraction*>{first, second}));
  // The first declines everything, so the second is offered the same events; its default of true
  // then keeps them from the view.
  first->handles = false;

  const Eigen::Matrix4d before = view.matrix();
  sendWheel(view, 120);
  sendKey(view, QEvent::KeyPress, Qt::Key_Up);
  sendKey(view, QEvent::KeyRelease, Qt::Key_Up);
  EXPECT_EQ(first->offered, (std::vector<QEvent::Type>{QEvent::Wheel, QEvent::KeyPress})) << "releases are no steps";
  EXPECT_EQ(second->offered, first->offered);
  EXPECT_EQ(view.matrix(), before) << "a handled wheel does not step the slice";

  view.removeInteraction(second);  // deleted by the view
  ASSERT_EQ(view.interactions().size(), 1u);
  sendWheel(view, 120);
  EXPECT_NE(view.matrix(), before) << "unhandled, the wheel steps the MPR plane";
}

TEST_F(DisplayViewsTest, MprViewShowsThePlaneOfAVolumeAlsoFlipped) {
  auto volume = rampVolume();
  DisplayWidgetMulti display;
  display.resize(640, 480);
  ViewGroup* group = display.addViewGroup();
  ASSERT_EQ(group->mprViews().size(), 3u);
  ASSERT_EQ(group->volumeViews().size(), 1u);
  EXPECT_EQ(display.views().size(), 5u);
  display.setData({volume.get()});
  EXPECT_EQ(group->visibleData().size(), 1u);
  EXPECT_EQ(display.dataViews(volume.get()).size(), 5u) << "the frame view, three MPR views and the 3D view";

  ImageView2D* axial = display.viewSlice(0);
  ASSERT_TRUE(axial && axial->isMpr());
  EXPECT_EQ(axial->imageData(), volume.get());
  EXPECT_TRUE(axial->matrix().isApprox(Eigen::Matrix4d::Identity())) << "posed on the volume's centre";
  axial->resize(160, 120);
  Eigen::Matrix4d throughSlice2 = Eigen::Matrix4d::Identity();
  // Four slices of 1 mm about the origin have their centres at z = -1.5, -0.5, 0.5 and 1.5, so 0.5
  // is the centre of slice 2.
  throughSlice2(2, 3) = 0.5;
  axial->setMatrix(throughSlice2);
  for (bool flipped : {false, true}) {
    axial->setFlip(flipped);
    const QImage image = axial->render();
    for (const auto& [x, y] : {std::pair{0, 0}, {7, 0}, {3, 4}, {6, 5}}) {
      // Voxel (x, y) has its centre at (x - 3.5, y - 2.5): with 8 columns, column 0 lies at -3.5
      // and column 7 at 3.5. Sampling at centres keeps the neighbours' values out.
      const Eigen::Vector3d window = axial->viewState().project(Eigen::Vector3d(x - 3.5, y - 2.5, 0.5));
      const QColor colour = image.pixelColor(int(window.x()), int(window.y()));
      // The 80 is 40 * 2 for slice 2. Voxel (3, 4), for example, should show 15 + 60 + 80 = 155,
      // with one grey level allowed for rounding.
      EXPECT_NEAR(colour.red(), 5 * x + 15 * y + 80, 1) << x << "," << y << " flipped " << flipped;
    }
    // The view is 160 pixels wide, so 80 is its middle: column 0 has to be left of it, and right
    // of it once flipped.
    const double leftX = axial->viewState().project(Eigen::Vector3d(-3.5, 0, 0.5)).x();
    EXPECT_EQ(leftX < 80, !flipped) << "flipping swaps left and right";
  }
}

TEST_F(DisplayViewsTest, DraggingAnMprImageSlidesThePlaneAndTellsStartAndEnd) {
  ImageView2D view(Slice::Axial);
  view.resize(200, 100);
  view.slice().setHalfExtents(10, 5);  // 10 view pixels per millimetre
  view.render();
  std::vector<std::string> events;
  QObject::connect(view.interaction2D(), &InteractionView2D::moveImageStart, [&] { events.push_back("start"); });
  QObject::connect(view.interaction2D(), &InteractionView2D::moveImageEnd, [&] { events.push_back("end"); });
  sendMouse(view, QEvent::MouseButtonPress, {50, 50});
  // The pointer goes 20 pixels right and 10 up. For the image to follow it, the plane moves the
  // other way: -20 / 10 = -2 mm in x and 10 / 10 = 1 mm in y.
  sendMouse(view, QEvent::MouseMove, {70, 40});
  EXPECT_TRUE(view.interaction2D()->isMovingImage());
  sendMouse(view, QEvent::MouseButtonRelease, {70, 40});
  EXPECT_EQ(events, (std::vector<std::string>{"start", "end"}));
  const Eigen::Vector3d moved = view.matrix().topRightCorner<3, 1>();
  EXPECT_TRUE(moved.isApprox(Eigen::Vector3d(-2, 1, 0))) << moved.transpose();

  std::vector<double> factors;
  QObject::connect(&view, &ImageView2D::blendFactorChanged, [&](double f) { factors.push_back(f); });
  // 2.0 is clamped and reported as 1.0, the 1.0 that follows changes nothing and is not reported,
  // and NaN is taken as 0.0; three calls thus give two signals.
  view.setBlendFactor(2.0);
  view.setBlendFactor(1.0);
  view.setBlendFactor(std::nan(""));
  EXPECT_EQ(factors, (std::vector<double>{1.0, 0.0}));
}

TEST_F(DisplayViewsTest, VolumeViewRaycastsThroughTheTransferFunction) {
  auto volume = rampVolume();
  ImageView3D view;
  view.resize(120, 120);
  view.setSceneCenter(Eigen::Vector3d::Zero());
  view.setCameraDistance(100);
  EXPECT_FALSE(view.addVolume(nullptr));
  ASSERT_TRUE(view.addVolume(volume.get()));
  auto* options = volume->components().getOrCreate<DisplayOptions3d>();
  // A window of 255 about 127.5 spans 0 to 255, so a value v is looked up at v / 255. Opacity then
  // rises from nothing at 0.39 * 255 = 99.45 to full at 0.4 * 255 = 102.
  options->setWindow(255);
  options->setLevel(127.5);
  // Values below 100 are transparent, others opaque red: the view sees the slabs of high y
  // and z, so the centre is red; beside the volume the background stays.
  options->setTransferFunction({{0.0, {1, 0, 0, 0}}, {0.39, {1, 0, 0, 0}}, {0.4, {1, 0, 0, 1}}, {1.0, {1, 0, 0, 1}}});
  QImage image = view.render();
  EXPECT_EQ(image.pixelColor(60, 60), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(2, 2), QColor(0, 0, 0));

  // The colour is green throughout with zero opacity, so a raycaster that ignored opacity would
  // show it.
  options->setTransferFunction({{0.0, {0, 1, 0, 0}}, {1.0, {0, 1, 0, 0}}});
  EXPECT_EQ(view.render().pixelColor(60, 60), QColor(0, 0, 0)) << "fully transparent";

  // The view was given only a plain pointer, so it has to drop the volume when it is destroyed.
  volume.reset();
  EXPECT_TRUE(view.volumes().empty()) << "a deleted volume is forgotten";

  // The camera is put 50 mm above the scene centre, which was set to the origin; distance and
  // elevation are then derived from that pose.
  view.setMatrix([] {
    Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
    camera.topRightCorner<3, 1>() = Eigen::Vector3d(0, 0, 50);
    return camera;
  }());
  EXPECT_NEAR(view.cameraDistance(), 50, 1e-9);
  EXPECT_NEAR(view.elevation(), 89, 1e-9) << "straight above, kept within the orbit's limit";
}

/// Shows data named "handled" in 3D views only, logging every call.
std::vector<std::string> g_recordingHandlerLog;
// The factory creates the handlers, so a test never holds one; they write to a global log that can
// still be read once a handler is gone.
class RecordingHandler : public DataDisplayHandler {
public:
  bool handlesType(const Data* data) const override { return data && data->name() == "handled"; }
  // Accepting only 3D views leaves the MPR views to show the same data in the default way, so both
  // paths can be seen in one display.
  bool canBeShownInView(const Data*, const GUI::View& view) const override {
    return dynamic_cast<const GlVolumeView*>(&view) != nullptr;
  }
  void show(Data*, GUI::View&) override { g_recordingHandlerLog.push_back("show"); }
  void hide(Data*, GUI::View&) override { g_recordingHandlerLog.push_back("hide"); }
  void onViewDeleted(GUI::View&) override { g_recordingHandlerLog.push_back("viewDeleted"); }
  QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) const override { return nullptr; }
};

TEST_F(DisplayViewsTest, HandlersAreAskedFirstAndHearOfHiddenDeletedDataAndViews) {
  ASSERT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.Recording", [] { return std::make_unique<RecordingHandler>(); }));
  // The id is already taken, so the second registration is refused.
  EXPECT_FALSE(DataDisplayHandlerFactory::registerHandler("Test.Recording", [] { return std::make_unique<RecordingHandler>(); }));
  // The log is global and would otherwise carry over entries when the test is repeated in one
  // process.
  g_recordingHandlerLog.clear();
  {
    auto volume = rampVolume();
    volume->setName("handled");
    DisplayWidgetMulti display;
    ViewGroup* group = display.addViewGroup();
    std::vector<std::string> signals;
    QObject::connect(&display, &DisplayWidgetMulti::viewRemoved, [&] { signals.push_back("removed"); });
    QObject::connect(&display, &DisplayWidgetMulti::viewDeleted, [&] { signals.push_back("deleted"); });
    display.setData({volume.get()});
    EXPECT_EQ(g_recordingHandlerLog, (std::vector<std::string>{"show"})) << "MPR views show it the SDK's way";
    // The handler's show() only logs. That the view holds no volume shows that the default path
    // was skipped once the handler took the data.
    EXPECT_TRUE(group->volumeViews()[0]->volumes().empty());
    EXPECT_TRUE(group->mprViews()[1]->slice().contains(volume.get()));

    // Deleting the data while it is shown must reach the handler as a hide and clear it from the
    // group, the display and the slices.
    volume.reset();
    EXPECT_EQ(g_recordingHandlerLog, (std::vector<std::string>{"show", "hide"}));
    EXPECT_TRUE(group->visibleData().empty());
    EXPECT_TRUE(display.data().empty());
    EXPECT_TRUE(group->mprViews()[1]->slice().data().empty());

    // The removal is announced before the deletion, so a listener to the first signal can still
    // react while the second is to come.
    ASSERT_TRUE(display.removeView(group->volumeViews()[0]));
    EXPECT_EQ(signals, (std::vector<std::string>{"removed", "deleted"}));
    EXPECT_TRUE(group->volumeViews().empty());
    EXPECT_EQ(g_recordingHandlerLog.back(), "viewDeleted");
  }
  // Done after the block has ended, when the display is gone. The registry is shared by the whole
  // process, so it is left empty for other tests.
  DataDisplayHandlerFactory::unregisterHandler("Test.Recording");
  EXPECT_TRUE(DataDisplayHandlerFactory::ids().empty());
}

TEST_F(DisplayViewsTest, CenterSlicesMovesEveryPlaneAndTheOrbitCentre) {
  DisplayWidgetMulti display;
  ViewGroup* group = display.addViewGroup();
  group->centerSlices(Eigen::Vector3d(1, 2, 3));
  for (ImageView2D* view : group->mprViews()) {
    const Eigen::Vector3d centre = view->matrix().topRightCorner<3, 1>();
    EXPECT_EQ(centre, Eigen::Vector3d(1, 2, 3));
  }
  EXPECT_EQ(group->volumeViews()[0]->sceneCenter(), Eigen::Vector3d(1, 2, 3));
  // The group has three MPR views with indices 0 to 2, so index 3 gives null.
  EXPECT_EQ(display.viewSlice(3), nullptr);
  EXPECT_EQ(display.view2D(1), nullptr) << "MPR views are no frame views";
}

TEST_F(DisplayViewsTest, APlotBesideTheViewsLeavesEveryViewItsShare) {
  DisplayWidgetMulti display;
  display.addViewGroup();
  ASSERT_GE(display.views().size(), 4u);
  auto* plot = new PlotView;
  display.addPlot(plot);
  display.resize(1200, 800);
  // Views get their real sizes only once the widget is shown and the pending layout events have
  // run.
  display.show();
  QApplication::processEvents();
  // Three view columns share two thirds of the width, the rows share the height.
  const int columns = 3;
  // Rounds up, so that a partly filled last row counts: with 5 views, (5 + 2) / 3 = 2 rows.
  const int rows = (static_cast<int>(display.views().size()) + columns - 1) / columns;
  for (GlView* view : display.views()) {
    if (!view->isVisible())
      continue;
    // The limits are half of an even share. The width is 1200 * 2 / 3 / 3 / 2 = 133 pixels, and
    // with two rows the height is 800 / 2 / 2 = 200.
    EXPECT_GT(view->width(), 1200 * 2 / 3 / columns / 2) << "a view squeezed beside the plot";
    EXPECT_GT(view->height(), 800 / rows / 2) << "a row squeezed below the plot's row";
  }
  EXPECT_GT(plot->width(), 1200 / 4);
  // Once removed, the plot is deleted by the test and no longer belongs to the display.
  EXPECT_TRUE(display.removePlot(plot));
  delete plot;
}

TEST_F(DisplayViewsTest, AShownVolumeGetsAWindowOfItsValuesAndThe3dViewFramesTheScene) {
  DisplayWidgetMulti display;
  ViewGroup* group = display.addViewGroup();
  auto volume = rampVolume();  // values 0 .. 230
  Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
  placed.topRightCorner<3, 1>() = Eigen::Vector3d(100, -50, 20);
  volume->setMatrixToWorld(placed);
  auto styled = rampVolume();
  // Creating the options before the data are shown marks them as chosen, so the display must not
  // replace the window of 7 with one derived from the values.
  styled->components().getOrCreate<DisplayOptions3d>()->setWindow(7);  // chosen before: kept

  display.setData({volume.get(), styled.get()});
  const auto* options = volume->components().get<DisplayOptions3d>();
  ASSERT_NE(options, nullptr);
  const double low = options->level() - options->window() / 2;
  const double high = options->level() + options->window() / 2;
  EXPECT_GT(low, 0.0) << "the background and the darkest values stay transparent";
  EXPECT_LT(low, 60.0);
  EXPECT_NEAR(high, 230.0, 10.0) << "the brightest values are not saturated away";
  EXPECT_EQ(styled->components().get<DisplayOptions3d>()->window(), 7);

  // The 3D view frames both volumes from an angle, and frames them again as data come and go.
  ImageView3D& view = *group->volumeViews()[0];
  // One volume is centred at (100, -50, 20) and the other at the origin, and the view aims at the
  // middle between them.
  EXPECT_TRUE(view.sceneCenter().isApprox(Eigen::Vector3d(50, -25, 10))) << view.sceneCenter().transpose();
  EXPECT_DOUBLE_EQ(view.azimuth(), GlVolumeView::kOpeningAzimuth);
  EXPECT_DOUBLE_EQ(view.elevation(), GlVolumeView::kOpeningElevation);
  EXPECT_TRUE(view.followsScene());
  display.setData({volume.get()});
  EXPECT_TRUE(view.sceneCenter().isApprox(Eigen::Vector3d(100, -50, 20))) << "the volume left alone";
  // Kept for comparison: framing two volumes that lie apart takes a greater distance than framing
  // one.
  const double alone = view.cameraDistance();
  display.setData({volume.get(), styled.get()});
  EXPECT_GT(view.cameraDistance(), alone);
  // Once the user moved the camera, a volume joining others leaves it where the user has it.
  view.setSceneCenter(Eigen::Vector3d(1, 2, 3));
  EXPECT_FALSE(view.followsScene());
  auto third = rampVolume();
  display.setData({volume.get(), styled.get(), third.get()});
  EXPECT_EQ(view.sceneCenter(), Eigen::Vector3d(1, 2, 3));
  // Unless the camera lies inside it (a CT joining the sweep the camera frames): then the
  // camera steps back to frame it.
  auto coarse = std::make_unique<TypedImage<unsigned char>>(8, 6, 4);
  coarse->setSpacing(Eigen::Vector3d::Constant(20.0), true);  // 160 x 120 x 80 mm about the origin
  auto enclosing = std::make_unique<SharedImageSet>();
  enclosing->add(std::make_shared<SharedImage>(std::move(coarse)));
  view.setSceneCenter(Eigen::Vector3d::Zero());
  // The enclosing volume reaches at least 40 mm from the origin along each axis, so a camera 5 mm
  // from it is inside from any direction.
  view.setCameraDistance(5.0);
  ASSERT_TRUE(view.cameraInside(*enclosing));
  display.setData({volume.get(), styled.get(), third.get(), enclosing.get()});
  EXPECT_FALSE(view.cameraInside(*enclosing));
  // The camera backs off along its line of sight only; the centre set by the user is kept.
  EXPECT_TRUE(view.sceneCenter().isZero());
}

/// Whether the plane of `view` reaches every corner of `box` within its extents.
bool holds(ImageView2D& view, const Geometry::AlignedBox& box) {
  // The view's matrix places the plane in the world, so its inverse takes world points into the
  // plane's own coordinates, with the plane's centre at zero.
  const Eigen::Matrix4d toPlane = view.matrix().inverse();
  // The three bits of the index choose between minimum and maximum for x, y and z: corner 5,
  // binary 101, takes the maximum x, the minimum y and the maximum z.
  for (int corner = 0; corner < 8; ++corner) {
    const Eigen::Vector3d p(corner & 1 ? box.max().x() : box.min().x(), corner & 2 ? box.max().y() : box.min().y(),
                            corner & 4 ? box.max().z() : box.min().z());
    const Eigen::Vector3d local = (toPlane * p.homogeneous()).head<3>();
    // Only the two in-plane coordinates count, as the distance along the normal does not matter
    // for the extents. The small tolerance admits a corner lying exactly on the edge.
    if (std::abs(local.x()) > view.slice().halfWidth() + 1e-9 || std::abs(local.y()) > view.slice().halfHeight() + 1e-9)
      return false;
  }
  return true;
}

// A CT joining a sweep used to be cut off in the MPR views, which kept the extents of the first
// data: like the 3D view's camera, each plane holds all the views show until the user moves it.
TEST_F(DisplayViewsTest, MprViewsHoldEveryDataShownUntilTheUserMovesThePlane) {
  DisplayWidgetMulti display;
  ViewGroup* group = display.addViewGroup();
  auto small = rampVolume();  // 8 x 6 x 4 mm about the origin
  auto image = std::make_unique<TypedImage<unsigned char>>(8, 6, 4);
  image->setSpacing(Eigen::Vector3d::Constant(20.0), true);
  auto large = std::make_unique<SharedImageSet>();  // 160 x 120 x 80 mm about (30, 40, 0)
  large->add(std::make_shared<SharedImage>(std::move(image)));
  Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
  placed.topRightCorner<3, 1>() = Eigen::Vector3d(30, 40, 0);
  large->setMatrixToWorld(placed);

  display.setData({small.get()});
  // Copies of the slices, since the views' own change as soon as the large volume joins.
  std::vector<Slice> alone;
  for (ImageView2D* view : group->mprViews())
    alone.push_back(view->slice().slice());
  display.setData({small.get(), large.get()});
  for (ImageView2D* view : group->mprViews()) {
    SCOPED_TRACE(view->anatomicalPlane());
    EXPECT_TRUE(view->followsScene());
    EXPECT_TRUE(holds(*view, large->bounds()));
    EXPECT_TRUE(holds(*view, small->bounds()));
    // The plane still cuts the data the view was first posed on.
    const Eigen::Vector3d normal = view->matrix().block<3, 1>(0, 2);
    // The small volume is centred at the origin, so a plane through its centre has no offset along
    // its normal, even though its in-plane centre may have moved towards the large one.
    EXPECT_NEAR(normal.dot(view->matrix().topRightCorner<3, 1>()), 0.0, 1e-9);
  }
  // The large one leaves: the planes are sized to the small one again.
  display.setData({small.get()});
  for (size_t i = 0; i < alone.size(); ++i) {
    ImageView2D& view = *group->mprViews()[i];
    // Compared exactly: the pose is expected to be the same as before and not merely close, so it
    // may not drift as data come and go.
    EXPECT_EQ(view.matrix(), alone[i].pose());
    EXPECT_EQ(view.slice().halfWidth(), alone[i].halfWidth());
    EXPECT_EQ(view.slice().halfHeight(), alone[i].halfHeight());
  }

  // Once the user stepped or slid a plane, data joining leave it as the user has it.
  ImageView2D& stepped = *group->mprViews()[0];
  // One notch is enough to count as moved by the user, and the view stops following the scene.
  sendWheel(stepped, 120);
  EXPECT_FALSE(stepped.followsScene());
  ImageView2D& slid = *group->mprViews()[1];
  slid.resize(200, 100);
  slid.render();
  sendMouse(slid, QEvent::MouseButtonPress, {50, 50});
  sendMouse(slid, QEvent::MouseMove, {70, 40});
  sendMouse(slid, QEvent::MouseButtonRelease, {70, 40});
  EXPECT_FALSE(slid.followsScene());
  // Copied after the user's moves, so the comparison below sees only what the joining volume does.
  const Slice steppedBefore = stepped.slice().slice();
  const Slice slidBefore = slid.slice().slice();
  display.setData({small.get(), large.get()});
  EXPECT_EQ(stepped.matrix(), steppedBefore.pose());
  EXPECT_EQ(stepped.slice().halfWidth(), steppedBefore.halfWidth());
  EXPECT_EQ(slid.matrix(), slidBefore.pose());
  EXPECT_EQ(slid.slice().halfHeight(), slidBefore.halfHeight());
  EXPECT_TRUE(holds(*group->mprViews()[2], large->bounds())) << "the untouched plane still follows";
}

TEST_F(DisplayViewsTest, AMeshIsASurfaceInThe3dViewThatFollowsItsPlacement) {
  // Two triangles of a 40 x 30 mm square standing in the x-z plane, far from the origin as
  // a region in tracker coordinates is.
  const Eigen::Vector3d corner(-190, -98, -1950);
  // The triangles share the diagonal between corners 0 and 2. The mesh is declared before the
  // display, so it outlives the views that point to it.
  Mesh mesh({corner, corner + Eigen::Vector3d(40, 0, 0), corner + Eigen::Vector3d(40, 0, 30),
             corner + Eigen::Vector3d(0, 0, 30)},
            {{0, 1, 2}, {0, 2, 3}});
  DisplayWidgetMulti display;
  ViewGroup* group = display.addViewGroup();
  display.setData({&mesh});
  ImageView3D& view = *group->volumeViews()[0];
  // Returns the first drawn mesh among the view's objects, or null, so the same helper checks both
  // presence and absence.
  auto drawnIn = [](const GlView& v) -> const GlMesh* {
    for (GlObject* object : v.objects())
      if (auto* drawn = dynamic_cast<const GlMesh*>(object))
        return drawn;
    return nullptr;
  };
  const GlMesh* drawn = drawnIn(view);
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->mesh(), &mesh);
  for (ImageView2D* mpr : group->mprViews())
    EXPECT_EQ(drawnIn(*mpr), nullptr) << "a surface has no slice of its own";
  // Half of 40 mm along x and half of 30 mm along z from the corner, with no extent in y.
  const Eigen::Vector3d centre = corner + Eigen::Vector3d(20, 0, 15);
  EXPECT_LT((view.sceneCenter() - centre).norm(), 1e-9) << view.sceneCenter().transpose();

  // Seen from the front at an angle, the square covers the view's centre.
  view.resize(96, 96);
  const QImage image = view.render();
  EXPECT_NE(image.pixelColor(48, 48), QColor(0, 0, 0));
  EXPECT_EQ(image.pixelColor(2, 2), QColor(0, 0, 0));

  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved(2, 3) = 4.0;
  mesh.setMatrix(moved);
  // The drawn object follows the mesh's own matrix without the data being handed to the display
  // again.
  EXPECT_EQ(drawn->matrix(), moved);
  display.setData({});
  EXPECT_EQ(drawnIn(view), nullptr);
}

TEST(QtHelpersSilentTest, SetSilentChangesWithoutSignalsAndRestoresBlocking) {
  QObject object;
  int changes = 0;
  QObject::connect(&object, &QObject::objectNameChanged, [&] { ++changes; });
  // QObject emits objectNameChanged only for a new name, so the test uses a different one each
  // time; the missing signal is then due to the blocking alone.
  Velkaron::QtHelpers::setSilent(&object, [&] { object.setObjectName("quiet"); });
  EXPECT_EQ(object.objectName(), "quiet");
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(object.signalsBlocked());
  object.blockSignals(true);
  // The object is already blocked on entry, so the helper has to restore the earlier state rather
  // than simply unblock.
  Velkaron::QtHelpers::setSilent(&object, [&] { object.setObjectName("still"); });
  EXPECT_TRUE(object.signalsBlocked()) << "an earlier block stays";
  object.blockSignals(false);
  object.setObjectName("loud");
  // Only the last, unblocked change is counted, which also proves that the connection worked all
  // along.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace Velkaron::Testing
