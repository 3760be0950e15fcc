// The value ranges views fit their grey levels to and the 3D options widget shows: finite
// values only, bytes over their whole type, one value widened to a unit.
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "sdk/gui/ImageValueRange.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace Velkaron::Testing {
namespace {

/// One frame of `values` (a row per slice of two values) of type T.
template <typename T>
std::unique_ptr<SharedImageSet> valueRangeSet(const std::vector<T>& values, int slices = 1) {
  const int width = static_cast<int>(values.size()) / slices;
  auto image = std::make_unique<TypedImage<T>>(width, 1, slices);
  for (size_t i = 0; i < values.size(); ++i)
    image->pointer()[i] = values[i];
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

TEST(ImageValueRangeTest, FiniteValuesOfTheChosenSlicesOnly) {
  const auto set = valueRangeSet<float>({-2.0f, NAN, 7.0f, INFINITY, 30.0f, -40.0f}, 3);
  const MemImage& image = *set->mem(0);
  EXPECT_EQ(finiteValueRange(image), (std::pair{-40.0, 30.0}));
  EXPECT_EQ(finiteValueRange(image, 1, 0), (std::pair{-2.0, -2.0}));
  EXPECT_EQ(finiteValueRange(image, 1, 1), (std::pair{7.0, 7.0}));
  EXPECT_EQ(finiteValueRange(*valueRangeSet<float>({NAN, INFINITY})->mem(0)), std::nullopt);
}

class FittedWindowTest : public GuiTest {};

// A view's own options start with window and level over the values it shows.
TEST_F(FittedWindowTest, ViewOptionsSpanTheValues) {
  struct Case {
    const char* name;
    std::unique_ptr<SharedImageSet> set;
    double window, level;
  };
  Case cases[] = {
    {"floats, a NaN left out", valueRangeSet<float>({-2.0f, NAN, 7.0f}), 9.0, 2.5},
    {"one value widened to a unit", valueRangeSet<float>({4.0f, 4.0f}), 1.0, 4.0},
    {"no finite value", valueRangeSet<float>({NAN, NAN}), 1.0, 0.5},
    {"bytes over their type", valueRangeSet<unsigned char>({10, 20}), 255.0, 127.5},
  };
  ImageView2D view;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplayOptions2d& options = view.displayOptions(c.set.get());
    EXPECT_DOUBLE_EQ(options.window(), c.window);
    EXPECT_DOUBLE_EQ(options.level(), c.level);
  }
}

bool anyLabelReads(const QWidget& widget, const QString& text) {
  for (const QLabel* label : widget.findChildren<QLabel*>())
    if (label->text() == text)
      return true;
  return false;
}

TEST_F(FittedWindowTest, OptionsWidgetShowsTheRangeOnlyWhenAsked) {
  const auto set = valueRangeSet<float>({-2.0f, NAN, 7.0f});
  DisplayOptions3d options;
  DisplayOptions3dWidget widget(nullptr, nullptr);
  widget.setDataOptions(&options, set.get());
  EXPECT_EQ(widget.rangeText(), "-2 .. 7");
  EXPECT_FALSE(anyLabelReads(widget, "-2 .. 7"));
  widget.setShowMinMax(true);
  EXPECT_TRUE(anyLabelReads(widget, "-2 .. 7"));
  widget.setDataOptions(&options, nullptr);
  EXPECT_EQ(widget.rangeText(), "");
}

}  // namespace
}  // namespace Velkaron::Testing
