#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <QImage>

#include <array>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace Velkaron::Testing {
namespace {

/// A 4 x 2 frame of 1 mm pixels: `values` per column, the same in both rows.
std::unique_ptr<SharedImageSet> columnsFrame(const std::string& name, const std::array<unsigned char, 4>& values,
                                             Data::Modality modality) {
  auto image = std::make_unique<TypedImage<unsigned char>>(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      image->at(x, y) = values[x];
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setName(name);
  set->setModality(modality);
  return set;
}

bool coloursNear(const QColor& drawn, const QColor& expected) {
  return std::abs(drawn.red() - expected.red()) <= 2 && std::abs(drawn.green() - expected.green()) <= 2 &&
         std::abs(drawn.blue() - expected.blue()) <= 2;
}

class ImageView2DLabelMapTest : public RenderingGuiTest {};

// The display's frame view shows the first image set that is no label map and lays the label
// maps of the data over it (a second image is not drawn): label 0 lets the frame show, the
// other labels are mixed in half and half in one colour per value (1 red, 2 green, 7 red
// again after the six colours).
TEST_F(ImageView2DLabelMapTest, DisplayDrawsLabelMapsInColourOverTheFrame) {
  auto frame = columnsFrame("frame", {100, 100, 100, 100}, Data::Modality::Ultrasound);
  auto labels = columnsFrame("labels", {0, 1, 2, 7}, Data::Modality::Label);
  auto second = columnsFrame("second", {255, 255, 255, 255}, Data::Modality::Ultrasound);
  DisplayWidgetMulti display;
  DataList data;
  data.add(labels.get());
  data.add(frame.get());
  data.add(second.get());
  display.setData(data);
  ImageView2D& view = *display.view2D(0);
  EXPECT_FALSE(view.hasOwnData());
  const DataList shown = view.visibleData();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], frame.get());
  EXPECT_EQ(shown[1], labels.get());

  view.resize(80, 40);
  const QImage image = view.render();
  const QColor expected[4] = {QColor(100, 100, 100), QColor(178, 50, 50), QColor(50, 178, 50), QColor(178, 50, 50)};
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 2; ++y) {
      const Eigen::Vector3d window = view.viewState().project(Eigen::Vector3d(x - 1.5, y - 0.5, 0));
      const QColor drawn = image.pixelColor(int(window.x()), int(window.y()));
      EXPECT_TRUE(coloursNear(drawn, expected[x])) << "pixel " << x << "," << y << ": " << drawn.red() << " "
                                                   << drawn.green() << " " << drawn.blue();
    }

  // Data of its own (the whole list, a second image included) until it shows the display's again.
  view.setVisibleData(data);
  EXPECT_TRUE(view.hasOwnData());
  EXPECT_EQ(view.visibleData().size(), 3u);
  EXPECT_EQ(view.imageSet(), labels.get());
  view.showDisplayData(display.data());
  EXPECT_FALSE(view.hasOwnData());
  EXPECT_EQ(view.imageSet(), frame.get());
}

}  // namespace
}  // namespace Velkaron::Testing
