#include "sdk/gl/ContextManager.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/GlTextOverlay.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

class OverlayDrawingTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override {
    if (!GL::ContextManager::get().isAvailable())
      GTEST_SKIP() << GL::ContextManager::get().errorMessage();
  }
};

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
