#include "sdk/gui/GlLine.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/GlTextOverlay.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/InteractiveOverlay.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <QImage>

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

class OverlayDrawingTest : public Velkaron::Testing::RenderingGuiTest {};

/// Whether any pixel of `box` is brighter than mid grey.
bool anyBrightPixel(const QImage& image, const QRect& box) {
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      if (image.pixelColor(x, y).lightness() > 128)
        return true;
  return false;
}

}  // namespace

// A line annotation draws in its colour through the frame; a text overlay sits in its corner
// (and nowhere else) and moves with its anchor.
TEST_F(OverlayDrawingTest, LineAnnotationAndTextOverlay) {
  auto set = std::make_unique<SharedImageSet>();
  auto black = std::make_unique<TypedImage<unsigned char>>(4, 2);
  black->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  set->add(std::make_shared<SharedImage>(std::move(black)));
  ImageView2D view;
  view.resize(200, 100);
  view.setImageSet(set.get());
  GlLine line;
  line.setPoints({Eigen::Vector3d(-0.9, 0.3, 0), Eigen::Vector3d(0.9, 0.3, 0)});
  line.setColor(Eigen::Vector4d(1, 0, 0, 1));
  line.setLineWidth(3.0);
  GlTextOverlay name("Raw View", 13);
  view.addObject(&line);
  view.addObject(&name);

  QImage image = view.render();
  EXPECT_EQ(image.pixelColor(100, 80), QColor(255, 0, 0));
  const QRect topLeft(0, 0, 80, 22), topRight(120, 0, 80, 22), bottomRight(120, 78, 80, 22);
  EXPECT_TRUE(anyBrightPixel(image, topLeft));
  EXPECT_FALSE(anyBrightPixel(image, topRight));
  name.setAnchor(GlTextOverlay::BottomRight);
  image = view.render();
  EXPECT_FALSE(anyBrightPixel(image, topLeft));
  EXPECT_TRUE(anyBrightPixel(image, bottomRight));
  view.removeObject(&name);
  view.removeObject(&line);
}

namespace {

/// A view of 200 x 100 pixels on a black 2 x 1 mm frame: 100 pixels per millimetre, the
/// frame's centre at pixel (100, 50).
struct BlackFrameView {
  std::unique_ptr<SharedImageSet> set = std::make_unique<SharedImageSet>();
  ImageView2D view;
  explicit BlackFrameView(unsigned char value = 0) {
    auto frame = std::make_unique<TypedImage<unsigned char>>(4, 2);
    frame->fill(value);
    frame->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
    set->add(std::make_shared<SharedImage>(std::move(frame)));
    view.resize(200, 100);
    view.setImageSet(set.get());
  }
};

struct HandleCase {
  const char* name;
  std::function<std::unique_ptr<GlPointBasedAnnotation>()> make;
  bool showHandles;
  bool dotExpected;
};

}  // namespace

// Handles are dots on the points a user drags: 2 pixels above the line end or the spline's
// middle control point (both run level there, the spline bending away) only a dot colours the
// pixel. A point marker is
// its dot and keeps it without handles.
TEST_F(OverlayDrawingTest, HandlesMarkThePointsOnlyWhenShown) {
  const auto line = [] { return std::make_unique<GlLine>(); };
  const auto spline = [] { return std::make_unique<GlSpline>(); };
  const auto point = [] { return std::make_unique<GlPoint>(); };
  const std::vector<HandleCase> cases{
    {"line with handles", line, true, true},      {"line without", line, false, false},
    {"spline with handles", spline, true, true},  {"spline without", spline, false, false},
    {"point without handles", point, false, true},
  };
  BlackFrameView frame;
  for (const HandleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<GlPointBasedAnnotation> annotation = c.make();
    // The probed point is the line's first end, the spline's middle point, the marker itself.
    const Eigen::Vector3d probed(0.0, 0.3, 0);
    if (dynamic_cast<GlPoint*>(annotation.get()))
      annotation->setPoints({probed});
    else if (dynamic_cast<GlSpline*>(annotation.get()))
      annotation->setPoints({Eigen::Vector3d(-0.9, -0.3, 0), probed, Eigen::Vector3d(0.9, -0.3, 0)});
    else
      annotation->setPoints({probed, Eigen::Vector3d(0.9, 0.3, 0)});
    annotation->setColor(Eigen::Vector4d(1, 0, 0, 1));
    annotation->setShowHandles(c.showHandles);
    frame.view.addObject(annotation.get());
    const QImage image = frame.view.render();
    EXPECT_EQ(image.pixelColor(100, 78).red() > 100, c.dotExpected);
    frame.view.removeObject(annotation.get());
  }
}

// The backdrop darkens the box behind the text on a white frame, and only there.
TEST_F(OverlayDrawingTest, BackdropKeepsTextReadableOnBrightImages) {
  BlackFrameView white(255);
  GlTextOverlay name("Raw View", 13);
  white.view.addObject(&name);
  const auto darkPixels = [](const QImage& image, const QRect& box) {
    int dark = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        dark += image.pixelColor(x, y).lightness() < 128 ? 1 : 0;
    return dark;
  };
  const QRect topLeft(0, 0, 80, 22), bottomRight(120, 78, 80, 22);
  EXPECT_EQ(darkPixels(white.view.render(), topLeft), 0);
  name.setBackdrop(true);
  const QImage image = white.view.render();
  EXPECT_GT(darkPixels(image, topLeft), 200);
  EXPECT_EQ(darkPixels(image, bottomRight), 0);
  white.view.removeObject(&name);
}

// An overlay held by a view: anchored through the wrapper, tagged by properties; the view's
// name is the text of the overlay tagged "View name". Bad anchors and a missing overlay throw.
TEST_F(OverlayDrawingTest, InteractiveOverlayAnchorsPropertiesAndViewName) {
  auto text = std::make_unique<GlTextOverlay>("Raw View", 13);
  InteractiveOverlay overlay(std::move(text), 4, Eigen::Vector2i(5, 7));
  EXPECT_EQ(overlay.anchorPoint(), 4);
  EXPECT_EQ(overlay.overlay().anchor(), GlTextOverlay::TopLeft);
  EXPECT_EQ(overlay.overlay().margins(), Eigen::Vector2i(5, 7));
  EXPECT_EQ(overlay.manipulator(), nullptr);
  EXPECT_FALSE(overlay.property(InteractiveOverlay::kViewName));

  BlackFrameView frame;
  frame.view.addInteractiveObject(&overlay);
  EXPECT_EQ(InteractiveOverlay::viewName(frame.view), "");
  overlay.setProperty("View name", true);
  EXPECT_EQ(InteractiveOverlay::viewName(frame.view), "Raw View");
  QImage image = frame.view.render();
  EXPECT_TRUE(anyBrightPixel(image, QRect(0, 0, 80, 22)));
  overlay.setAnchorPoint(2, Eigen::Vector2i(5, 5));
  image = frame.view.render();
  EXPECT_FALSE(anyBrightPixel(image, QRect(0, 0, 80, 22)));
  EXPECT_TRUE(anyBrightPixel(image, QRect(120, 78, 80, 22)));

  for (int bad : {0, 5})
    EXPECT_THROW(overlay.setAnchorPoint(bad, Eigen::Vector2i(5, 5)), std::invalid_argument) << bad;
  EXPECT_THROW(InteractiveOverlay(std::make_unique<GlTextOverlay>("x"), 0, Eigen::Vector2i(5, 5)),
               std::invalid_argument);
  EXPECT_THROW(InteractiveOverlay(nullptr, 4, Eigen::Vector2i(5, 5)), std::invalid_argument);
}
