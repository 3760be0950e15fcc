/*
 * Draws small scenes into 2D image views and reads pixels back, then sends synthetic mouse and
 * wheel events and checks which handlers saw them. One helper class draws points or a line strip
 * and counts its draws; another records events and can claim the focus, and Interactive pairs the
 * two so that a view can draw one and send events to the other. Expected pixels come from the view
 * size and the frame's spacing, or from projecting world points through the view state of the last
 * render. Further tests destroy sets, objects, views and listeners in different orders, and check
 * how a multi-view display passes on its data and indexes its views.
 */
#include "sdk/core/Log.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/gui/GlAnnotation.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/Interactive.h"
#include "sdk/gui/Manipulator.h"
#include "sdk/gui/ManipulatorListener.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <stdexcept>

namespace Velkaron::Testing {
namespace {

/// A polyline and optionally its points, drawn the way annotations draw: through the
/// fixed-function pipeline and a vertex buffer, in the view's world coordinates.
class PolylineAnnotation : public GlAnnotation {
public:
  std::vector<Eigen::Vector3f> points;
  // Used for the line strip only; when pointSize is above 0, draw() takes the points branch and
  // ignores these colours.
  std::vector<Eigen::Vector4f> vertexColors;  // per vertex (shader selection 1) when not empty
  float pointSize = 0.0f;                     // 0: no points
  bool smoothPoints = true;
  // Counts up over the object's whole life, so a test can tell a skipped draw from one that left
  // no visible pixels.
  int draws = 0;

  // Points and lines exclude each other: pointSize alone picks the branch. Both fill a fresh
  // buffer on each call, so changes to `points` between two renders show up without any
  // notification.
  void draw(const GlView& view) override {
    ++draws;
    auto& pipeline = GL::FixedFunctionPipeline::instance();
    GL::VertexBuffer buffer(GL_STREAM_DRAW);
    if (pointSize > 0.0f) {
      pipeline.enable(view.viewState(), 0);
      pipeline.setColor(color());
      pipeline.setPointSize(pointSize);
      pipeline.setPointSmooth(smoothPoints);
      // Smooth points have partly transparent edges, which need blending to mix with what lies
      // beneath. It is switched off again after the draw so that it does not leak into whatever is
      // drawn next.
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      buffer.setData(points);
      buffer.draw(GL::Primitive::Points);
      glDisable(GL_BLEND);
    } else {
      // Selection 0 goes with the single colour set below, selection 1 with the colours stored
      // beside the points in the buffer. The choice has to match the setData() overload picked
      // further down.
      pipeline.enable(view.viewState(), vertexColors.empty() ? 0 : 1);
      pipeline.setColor(color());
      pipeline.setLineWidth(float(lineWidth()));
      if (vertexColors.empty())
        buffer.setData(points);
      else
        buffer.setData(points, vertexColors);
      buffer.draw(GL::Primitive::LineStrip);
    }
    // The pipeline is one shared instance, so both branches end by releasing it for the next user.
    pipeline.disable();
  }
};

/// Records what it is given; handles presses, wants the focus while a button is down, throws
/// on a double click.
class RecordingManipulator : public Manipulator {
public:
  std::vector<QEvent::Type> events;
  const GlView* lastView = nullptr;
  bool handleMoves = false;
  bool dragging = false;

  // The return value tells the view whether the event is used up; false lets it travel on to the
  // next manipulator. The event is recorded before anything else, so even the double click that
  // throws leaves its entry in `events`.
  bool sceneEvent(QEvent* event, const GlView& view) override {
    events.push_back(event->type());
    lastView = &view;
    if (event->type() == QEvent::MouseButtonDblClick)
      throw std::runtime_error("a drag callback failed");
    if (event->type() == QEvent::MouseButtonPress) {
      dragging = true;
      // Only a press notifies the listeners; moves and the release change the recorded state
      // silently. A full drag therefore counts as one call in a CountingListener.
      notifyListeners(event);
      return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      dragging = false;
      return true;
    }
    return event->type() == QEvent::MouseMove && handleMoves;
  }
  // True from a press until the matching release, whatever the moves in between return.
  bool requiresFocus() override { return dragging; }
};

class CountingListener : public ManipulatorListener {
public:
  int calls = 0;
  // The cause may be null, which is stored as QEvent::None. Only the type is kept, because the
  // event itself lives on the sender's stack and is gone after the call.
  void onManipulatorChanged(Manipulator&, const QEvent* cause) override {
    ++calls;
    lastCause = cause ? cause->type() : QEvent::None;
  }
  QEvent::Type lastCause = QEvent::None;
};

using InteractivePolyline = Interactive<PolylineAnnotation, RecordingManipulator>;

class GlViewTest : public RenderingGuiTest {
protected:
  /// A set of two 4 x 2 frames of 8-bit values; frame f holds 30 x + 100 y + f.
  static std::unique_ptr<SharedImageSet> gradientSet() {
    auto set = std::make_unique<SharedImageSet>();
    for (int f = 0; f < 2; ++f) {
      auto image = std::make_unique<TypedImage<unsigned char>>(4, 2);
      // The largest value is 30 * 3 + 100 * 1 + 1 = 191, so the cast to a byte never wraps and all
      // 16 pixels of the set differ.
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
          image->at(x, y) = static_cast<unsigned char>(30 * x + 100 * y + f);
      // Half-millimetre pixels make the frame 2 x 1 mm, so a test that mixes up pixels and
      // millimetres is off by a factor of two.
      image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
      set->add(std::make_shared<SharedImage>(std::move(image)));
    }
    return set;
  }

  // Projected positions are fractional; the pixel that contains one is found by rounding down,
  // also for negative coordinates, where a plain cast would round towards zero.
  static QColor at(const QImage& image, const Eigen::Vector3d& window) {
    return image.pixelColor(int(std::floor(window.x())), int(std::floor(window.y())));
  }

  // Delivery is synchronous, so results can be checked on the next line and the event may live on
  // the stack. A move reports no button as held down, so whoever receives it during a drag must be
  // found from the manipulator's focus, not from the event.
  static void send(QWidget& widget, QEvent::Type type, QPoint position, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent event(type, position, button, type == QEvent::MouseMove ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
  }
};

TEST_F(GlViewTest, ImageViewRendersTheFocusFrameUprightWithSquarePixels) {
  auto set = gradientSet();
  ImageView2D view;
  view.resize(160, 120);
  // The view only borrows the set; the test keeps ownership and deletes it further down.
  view.setImageSet(set.get());
  const QImage image = view.render();
  ASSERT_EQ(image.size(), QSize(160, 120));

  // 4 x 2 pixels of 0.5 mm fill the width: 40 view pixels per image pixel, centred vertically.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      // The centre of each enlarged pixel: the 80 rows of the frame leave (120 - 80) / 2 = 20 rows
      // free above it. Pixel (3, 1) is read at (140, 80) and should be 190.
      const QColor c = image.pixelColor(40 * x + 20, 20 + 40 * y + 20);
      EXPECT_EQ(c.red(), 30 * x + 100 * y) << x << "," << y;
      EXPECT_EQ(c.green(), c.red());
      EXPECT_EQ(c.blue(), c.red());
    }
  EXPECT_EQ(image.pixelColor(80, 5), QColor(0, 0, 0));  // above the frame: background
  // The view's world is the frame's image coordinates: pixel (0, 0) is at (-0.75, -0.25) mm.
  const Eigen::Vector3d window = view.viewState().project(Eigen::Vector3d(-0.75, -0.25, 0.0));
  // At 80 view pixels per millimetre around the view centre (80, 60): 80 - 0.75 * 80 = 20 and 60 -
  // 0.25 * 80 = 40.
  EXPECT_NEAR(window.x(), 20.0, 1e-9);
  EXPECT_NEAR(window.y(), 40.0, 1e-9);

  // The focus is changed on the set, not on the view; the next render has to pick it up. The value
  // read is that of pixel (3, 1) in frame 1, which is 191.
  set->setFocus(1);
  EXPECT_EQ(view.render().pixelColor(140, 80).red(), 30 * 3 + 100 + 1);
  QWheelEvent up(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  // One wheel notch (120) upwards steps back by one frame, from 1 to 0.
  QApplication::sendEvent(&view, &up);
  EXPECT_EQ(set->focus(), 0);

  set.reset();  // the view forgets a deleted set
  EXPECT_EQ(view.imageSet(), nullptr);
  EXPECT_EQ(view.render().pixelColor(140, 80), QColor(0, 0, 0));
}

TEST_F(GlViewTest, FloatFramesAreShownFromTheirSmallestToTheirLargestValue) {
  auto set = std::make_unique<SharedImageSet>();
  auto image = std::make_unique<TypedImage<float>>(2, 1);
  image->at(0, 0) = -3.0f;
  image->at(1, 0) = 5.0f;
  set->add(std::make_shared<SharedImage>(std::move(image)));
  ImageView2D view;
  view.resize(100, 50);
  view.setImageSet(set.get());
  const QImage rendered = view.render();
  // Each of the two image pixels covers 50 x 50 view pixels, so x = 25 and x = 75 are their
  // centres. The range -3 to 5 is stretched so that -3 becomes 0 and 5 becomes 255.
  EXPECT_EQ(rendered.pixelColor(25, 25).red(), 0);
  EXPECT_EQ(rendered.pixelColor(75, 25).red(), 255);
}

TEST_F(GlViewTest, LinesHaveTheirWidthAndSmoothPointsAreRound) {
  // A black frame of 2 x 1 mm fills the view: 100 view pixels per millimetre.
  auto set = std::make_unique<SharedImageSet>();
  auto black = std::make_unique<TypedImage<unsigned char>>(4, 2);
  black->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  set->add(std::make_shared<SharedImage>(std::move(black)));
  ImageView2D view;
  view.resize(200, 100);
  view.setImageSet(set.get());
  PolylineAnnotation line;
  // Runs from x = 10 to x = 190 in the view, at half its height. The points are 30 view pixels
  // away from it, so neither shape disturbs the other's samples.
  line.points = {{-0.9f, 0.0f, 0.0f}, {0.9f, 0.0f, 0.0f}};
  line.setColor(Eigen::Vector4d(1, 0, 0, 1));
  line.setLineWidth(7.0);
  PolylineAnnotation round;
  round.points = {{-0.5f, -0.3f, 0.0f}};
  round.pointSize = 15.0f;
  round.setColor(Eigen::Vector4d(0, 1, 0, 1));
  PolylineAnnotation square;
  square.points = {{0.5f, -0.3f, 0.0f}};
  square.pointSize = 15.0f;
  square.smoothPoints = false;
  square.setColor(Eigen::Vector4d(0, 1, 0, 1));
  view.addObject(&line);
  view.addObject(&round);
  view.addObject(&square);
  const QImage image = view.render();
  const GL::ViewState& state = view.viewState();

  const Eigen::Vector3d middle = state.project(Eigen::Vector3d(0, 0, 0));
  // A 7-pixel line reaches 3.5 pixels to either side of its middle: offsets of 3 are still red,
  // offsets of 6 are well clear of it.
  for (int dy : {-3, 0, 3})
    EXPECT_EQ(at(image, middle + Eigen::Vector3d(0, dy, 0)), QColor(255, 0, 0)) << dy;
  for (int dy : {-6, 6})
    EXPECT_EQ(at(image, middle + Eigen::Vector3d(0, dy, 0)), QColor(0, 0, 0)) << dy;

  // A 15-pixel point: its centre is drawn, a corner of its square only when it is not smooth.
  const Eigen::Vector3d roundCentre = state.project(Eigen::Vector3d(-0.5, -0.3, 0));
  const Eigen::Vector3d squareCentre = state.project(Eigen::Vector3d(0.5, -0.3, 0));
  // The offset separates the two shapes: 6 is less than the half side of 7.5, so it lies in the
  // square, but its distance from the centre is about 8.5, beyond the radius of 7.5.
  const Eigen::Vector3d corner(6, 6, 0);
  EXPECT_EQ(at(image, roundCentre), QColor(0, 255, 0));
  EXPECT_EQ(at(image, roundCentre + corner), QColor(0, 0, 0));
  EXPECT_EQ(at(image, squareCentre), QColor(0, 255, 0));
  EXPECT_EQ(at(image, squareCentre + corner), QColor(0, 255, 0));
}

TEST_F(GlViewTest, VertexColoursAndVisibility) {
  // No image set is given, so this also covers a view that has nothing but annotations to draw.
  ImageView2D view;
  view.resize(100, 100);
  PolylineAnnotation line;
  line.points = {{-40.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {40.0f, 0.0f, 0.0f}};
  line.vertexColors = {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}};
  line.setLineWidth(3.0);
  view.addObject(&line);
  view.addObject(&line);  // once only
  EXPECT_EQ(view.objects().size(), 1u);
  QImage image = view.render();
  EXPECT_EQ(line.draws, 1);
  // Halfway along the first segment. The line's own colour was never set, so the blue can only
  // come from the vertex colours.
  EXPECT_EQ(at(image, view.viewState().project(Eigen::Vector3d(-20, 0, 0))), QColor(0, 0, 255));

  line.setVisible(false);
  image = view.render();
  // The count stays at 1 because a hidden object's draw() is not called at all; the black pixel
  // below shows that the earlier line is not left standing either.
  EXPECT_EQ(line.draws, 1);
  EXPECT_EQ(at(image, view.viewState().project(Eigen::Vector3d(-20, 0, 0))), QColor(0, 0, 0));
}

// Neither side owns the other, so each must drop its pointer when the other dies. The first half
// destroys the view first, the second half the object.
TEST_F(GlViewTest, ObjectsAndViewsForgetEachOtherWhicheverGoesFirst) {
  auto line = std::make_unique<PolylineAnnotation>();
  {
    ImageView2D view;
    view.addObject(line.get());
    EXPECT_EQ(line->views().size(), 1u);
  }
  EXPECT_TRUE(line->views().empty());
  ImageView2D view;
  view.addObject(line.get());
  line.reset();
  EXPECT_TRUE(view.objects().empty());
  view.resize(50, 50);
  // Rendering would go through a dangling pointer if the deleted line were still listed.
  EXPECT_FALSE(view.render().isNull());
}

TEST_F(GlViewTest, EventsGoToTheManipulatorsNewestFirstAndToTheOneThatHoldsTheFocus) {
  ImageView2D view;
  view.resize(100, 100);
  auto* lowerObject = new PolylineAnnotation;
  auto* upperObject = new PolylineAnnotation;
  InteractivePolyline lower(lowerObject, std::make_unique<RecordingManipulator>(), true);
  InteractivePolyline upper(upperObject, std::make_unique<RecordingManipulator>(), true);
  EXPECT_EQ(lower.typedObject(), lowerObject);
  EXPECT_EQ(static_cast<Manipulator*>(lower.typedManipulator()), lower.manipulator());
  CountingListener listener;
  lower.manipulator()->addListener(&listener);
  // Added twice on purpose: the single call counted after the press below shows that a listener is
  // registered only once.
  lower.manipulator()->addListener(&listener);
  view.addInteractiveObject(&lower);
  // Added last, so it is the first to be offered each event.
  view.addInteractiveObject(&upper);

  upper.typedManipulator()->handleMoves = true;
  send(view, QEvent::MouseMove, {10, 10});
  EXPECT_EQ(upper.typedManipulator()->events.size(), 1u);
  EXPECT_TRUE(lower.typedManipulator()->events.empty());  // handled above it
  EXPECT_EQ(upper.typedManipulator()->lastView, &view);

  // A press goes past the upper one (it does not handle presses here? it does: first wins).
  upper.typedManipulator()->handleMoves = false;
  // The upper one records this move too but returns false, which brings it to two events and the
  // lower one to its first.
  send(view, QEvent::MouseMove, {12, 10});
  EXPECT_EQ(lower.typedManipulator()->events.size(), 1u);  // not handled above: passed down

  // While the lower one drags it gets everything, alone.
  view.removeInteractiveObject(&upper);
  // With the upper one out of the view, the press reaches the lower one, which takes the focus.
  // Had the upper one stayed, it would have handled the press itself.
  send(view, QEvent::MouseButtonPress, {12, 10});
  EXPECT_EQ(listener.calls, 1);
  EXPECT_EQ(listener.lastCause, QEvent::MouseButtonPress);
  // Back in the view as the newest, it would come first for the next move if the lower one did not
  // hold the focus.
  view.addInteractiveObject(&upper);
  send(view, QEvent::MouseMove, {14, 10});
  send(view, QEvent::MouseButtonRelease, {14, 10});
  EXPECT_EQ(lower.typedManipulator()->events.back(), QEvent::MouseButtonRelease);
  // Both entries are the moves sent before it was removed. The lower one returns false for the
  // move during its drag, and even then the event is not passed on.
  EXPECT_EQ(upper.typedManipulator()->events.size(), 2u);  // nothing during the drag
}

TEST_F(GlViewTest, AnExceptionOfAManipulatorStaysInTheView) {
  ImageView2D view;
  view.resize(100, 100);
  InteractivePolyline interactive(new PolylineAnnotation, std::make_unique<RecordingManipulator>(), true);
  view.addInteractiveObject(&interactive);
  // Has to exist before the event is sent, since the error is logged while the event is being
  // delivered.
  Log::Capture log;
  // The exception must not leave sendEvent(): it would fail this test, and Qt does not support
  // exceptions that pass through its event handling.
  send(view, QEvent::MouseButtonDblClick, {5, 5});
  EXPECT_EQ(log.count(Log::Error, "GlView", "a drag callback failed"), 1u);
  send(view, QEvent::MouseButtonPress, {5, 5});  // the view goes on working
  EXPECT_EQ(interactive.typedManipulator()->events.back(), QEvent::MouseButtonPress);
}

TEST_F(GlViewTest, InteractiveObjectsLeaveTheirViewsAndTakeTheirObjectWithThem) {
  ImageView2D view;
  CountingListener listener;
  {
    InteractivePolyline interactive(new PolylineAnnotation, std::make_unique<RecordingManipulator>(), true);
    interactive.manipulator()->addListener(&listener);
    view.addInteractiveObject(&interactive);
    // Leaving the scope destroys the interactive object without removing it from the view first;
    // its destruction alone must empty the view's list.
    EXPECT_EQ(view.interactiveObjects().size(), 1u);
  }
  EXPECT_TRUE(view.interactiveObjects().empty());
  // A listener that dies first is forgotten by its manipulator.
  RecordingManipulator manipulator;
  {
    CountingListener shortLived;
    manipulator.addListener(&shortLived);
  }
  EXPECT_TRUE(manipulator.listeners().empty());
  // Would call the dead listener if it were still registered. It also shows that a manipulator
  // works without any view.
  manipulator.notifyListeners();
}

TEST_F(GlViewTest, DisplayShowsTheFirstImageSetOfItsData) {
  auto set = gradientSet();
  DisplayWidgetMulti display;
  ASSERT_NE(display.view2D(0), nullptr);
  // A new display starts with exactly one 2D view; asking beyond the last gives null instead of
  // failing.
  EXPECT_EQ(display.view2D(1), nullptr);
  display.setData({set.get()});
  EXPECT_EQ(display.view2D(0)->imageSet(), set.get());
  auto* second = new ImageView2D;
  display.addView(second);
  // A view added after setData() receives the current data at once, without a second setData().
  EXPECT_EQ(second->imageSet(), set.get());
  EXPECT_EQ(display.view2D(1), second);
  // An empty list clears the views rather than leaving the previous set on show.
  display.setData({});
  EXPECT_EQ(second->imageSet(), nullptr);
}

TEST_F(GlViewTest, DisplayFindsItsThreeDimensionalViewsInOrder) {
  DisplayWidgetMulti display;
  EXPECT_EQ(display.view3D(0), nullptr);
  auto* first = new GlVolumeView;
  auto* second = new GlVolumeView;
  display.addView(first);
  // The 2D view placed in between shows that view3D() counts 3D views only, not positions among
  // all views.
  display.addView2D();
  display.addView(second);
  EXPECT_EQ(display.view3D(0), first);
  EXPECT_EQ(display.view3D(1), second);
  EXPECT_EQ(display.view3D(2), nullptr);
  display.removeView(first);
  // Removing a view closes the gap: `second` moves from index 1 to 0, so an index is not a lasting
  // handle to a view.
  EXPECT_EQ(display.view3D(0), second);
}

}  // namespace
}  // namespace Velkaron::Testing
