// The plot beside the views: style strings, the two curve forms, axes that cover the curves,
// and what really reaches the screen.
#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlotView.h"
#include "tests/support/gui/GuiTest.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>

namespace Velkaron {
namespace PlotViewTestFile {

using Testing::GuiTest;

// One row of the style test: a style string and what parseStyle must make of it. A marker of 0
// means that no marker is drawn.
struct PlotStyleCase {
  // Becomes the last part of the test's name, so it has to be unique and free of blanks and
  // punctuation; the style string itself would not do.
  std::string name;
  std::string style;
  QColor colour;
  bool line;
  char marker;
  bool inLegend;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlotStyleCase. Without it a failing case would be reported as raw bytes.
void PrintTo(const PlotStyleCase& c, std::ostream* out) { *out << '"' << c.style << '"'; }

class PlotStyleTest : public ::testing::TestWithParam<PlotStyleCase> {};

TEST_P(PlotStyleTest, ReadsEveryLetter) {
  const PlotStyleCase& c = GetParam();
  const PlotView::Style style = PlotView::parseStyle(c.style);
  EXPECT_EQ(style.colour, c.colour);
  EXPECT_EQ(style.line, c.line);
  EXPECT_EQ(style.marker, c.marker);
  EXPECT_EQ(style.inLegend, c.inLegend);
}

// In "y*n", for example, y gives the colour, the star gives the marker and n takes the curve out
// of the legend. With a marker and no '-', line stays false.
INSTANTIATE_TEST_SUITE_P(
    Styles, PlotStyleTest,
    ::testing::Values(PlotStyleCase{"RedLine", "r-", Qt::red, true, 0, true},
                      PlotStyleCase{"GreenLine", "g-", QColor(0, 160, 0), true, 0, true},
                      PlotStyleCase{"YellowStarsNoLegend", "y*n", QColor(230, 200, 0), false, '*', false},
                      // Letters in any order; a marker and a line together.
                      PlotStyleCase{"LetterOrderFree", "o-b", Qt::blue, true, 'o', true},
                      // Neither line nor marker: a line.
                      PlotStyleCase{"ColourOnly", "k", Qt::black, true, 0, true}),
    [](const ::testing::TestParamInfo<PlotStyleCase>& info) { return info.param.name; });

TEST(PlotStyleTest, UnknownLettersAreIgnoredWithAWarning) {
  Log::Capture log;
  // The q stands between two known letters, so the test also shows that reading goes on after it:
  // r still gives red and '-' still gives the line.
  const PlotView::Style style = PlotView::parseStyle("rq-");
  EXPECT_EQ(style.colour, QColor(Qt::red));
  EXPECT_TRUE(style.line);
  EXPECT_EQ(log.count(Log::Warning, "PlotView", "'q'"), 1u);
}

class PlotViewTest : public GuiTest {};

// Counts the pixels whose three channels each differ by less than 40 from the colour. For pure red
// that means red above 215 with green and blue below 40, so slightly blended edge pixels still
// count.
int countPixelsNear(const QImage& image, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40)
        ++count;
    }
  return count;
}

TEST_F(PlotViewTest, BothFormsPlotTheirPointsAndTheAxesCoverEveryCurve) {
  PlotView plot;
  plot.setTitle("Error");
  plot.setAxisLabels("frame", "TX (mm)");
  plot.addPlot2d({1.0, 2.0, 3.0}, {-1.0, 4.0, 2.0}, "r-", false, true);
  plot.addPlot2d({5.0, 0.5}, "g-", false, true);  // positions 0 and 1
  ASSERT_EQ(plot.curves().size(), 2u);
  EXPECT_EQ(plot.curves()[1].x, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(plot.curves()[1].y, (std::vector<double>{5.0, 0.5}));
  EXPECT_EQ(plot.title(), "Error");
  EXPECT_EQ(plot.xAxisLabel(), "frame");
  EXPECT_EQ(plot.yAxisLabel(), "TX (mm)");
  // The order is x minimum, x maximum, y minimum, y maximum. Together the curves span 0 to 3 in x,
  // where the 0 comes from the second curve's positions, and -1 to 5 in y. The strict comparisons
  // ask for some margin on each side.
  const std::vector<double> ranges = plot.axisRanges();
  EXPECT_LT(ranges[0], 0.0);
  EXPECT_GT(ranges[1], 3.0);
  EXPECT_LT(ranges[2], -1.0);
  EXPECT_GT(ranges[3], 5.0);

  // Different lengths: the shorter one wins.
  plot.addPlot2d({1.0, 2.0, 3.0}, {7.0}, "b-", false, true);
  // Three x values and one y value leave the single point (1, 7); x is cut so that both lists stay
  // equally long.
  EXPECT_EQ(plot.curves()[2].x.size(), 1u);
}

// An optimiser's 150 evaluations: the axes hold the curve and a small margin, not a whole empty
// tick interval beyond it (an evaluation axis from -50 to 200).
TEST_F(PlotViewTest, TheAxesEndAtTheCurvesMargin) {
  PlotView plot;
  std::vector<double> evaluations, similarity;
  for (int k = 1; k <= 150; ++k) {
    evaluations.push_back(k);
    // Rises from 0.11 at k = 1 to 0.1994 at k = 150.
    similarity.push_back(0.2 - 0.09 / k);
  }
  plot.addPlot2d(evaluations, similarity, "g-", false, true);
  const std::vector<double> ranges = plot.axisRanges();
  // Each end is held from both sides: the axis must pass the curve, but only a little. In x the
  // curve spans 1 to 150, which allows a margin of less than 6 below and less than 5 above. In y
  // the curve spans 0.11 to 0.1994, and the axis must end between 0.1 and 0.11 and between 0.2 and
  // 0.21.
  EXPECT_LT(ranges[0], 1.0);
  EXPECT_GT(ranges[0], -5.0);
  EXPECT_GT(ranges[1], 150.0);
  EXPECT_LT(ranges[1], 155.0);
  EXPECT_LT(ranges[2], 0.11);
  EXPECT_GT(ranges[2], 0.1);
  EXPECT_GT(ranges[3], 0.2);
  EXPECT_LT(ranges[3], 0.21);
}

TEST_F(PlotViewTest, KeepingTheAxesLeavesThemAsTheFirstCurveSetThem) {
  PlotView plot;
  plot.addPlot2d({0.0, 10.0}, {0.0, 1.0}, "r-", true, true);
  const std::vector<double> first = plot.axisRanges();
  // The fourth argument decides about the axes. With true, a point at (50, 30) far outside them
  // changes nothing; the same point added with false below pushes the y maximum above 30.
  plot.addPlot2d({50.0}, {30.0}, "y*n", true, true);
  EXPECT_EQ(plot.axisRanges(), first);
  plot.addPlot2d({50.0}, {30.0}, "y*n", false, true);
  EXPECT_GT(plot.axisRanges()[3], 30.0);
}

TEST_F(PlotViewTest, ClearDropsTheCurvesButKeepsTitleAndLabels) {
  PlotView plot;
  plot.setTitle("Motion Estimation");
  plot.setAxisLabels("frame", "Motion X");
  plot.addPlot2d({1.0, 2.0}, "r-", false, true);
  plot.clear();
  EXPECT_TRUE(plot.curves().empty());
  EXPECT_EQ(plot.title(), "Motion Estimation");
  EXPECT_EQ(plot.yAxisLabel(), "Motion X");
}

TEST_F(PlotViewTest, LivePlotGrowsPointByPointAndEmptiesOneCurve) {
  PlotView plot;
  // The empty curves come first because addPoint takes a curve's index: they become 0 and 1.
  plot.addPlot2d(std::vector<double>{}, "g-", false, true);
  plot.addPlot2d(std::vector<double>{}, "r-", false, true);
  for (int k = 1; k <= 5; ++k)
    plot.addPoint(0, k, 0.1 * k);
  plot.addPoint(1, 2.0, 40.0);
  plot.addPoint(7, 1.0, 1.0);  // no such curve: nothing
  ASSERT_EQ(plot.curves().size(), 2u);
  EXPECT_EQ(plot.curves()[0].y.size(), 5u);
  EXPECT_EQ(plot.curves()[0].style.colour, QColor(0, 160, 0)) << "the curve keeps its style";
  // Curve 0 only reaches 0.5, so the 40 comes from curve 1: a new point widens the axes for the
  // whole plot.
  EXPECT_GT(plot.axisRanges()[3], 40.0) << "the axes cover the new points";
  // Only the points go. The curve keeps its place in the list, so curve 1 can still be reached by
  // the same index.
  plot.clearCurve(0);
  EXPECT_TRUE(plot.curves()[0].x.empty());
  EXPECT_EQ(plot.curves()[1].x.size(), 1u);
}

TEST_F(PlotViewTest, TheCurvesAreDrawnInTheirColours) {
  PlotView plot;
  plot.resize(400, 300);
  plot.show();
  // Taken before any curve is added, as proof that frame, ticks and background hold no red of
  // their own. Red in the second picture must then come from the curve.
  const QImage empty = plot.grab().toImage();
  plot.addPlot2d({0.0, 1.0, 2.0, 3.0}, {0.0, 3.0, 1.0, 2.0}, "r-", false, true);
  // A lone point whose style has neither a line nor a legend entry, so yellow pixels can only come
  // from the marker.
  plot.addPlot2d({1.5}, {2.0}, "y*n", false, true);
  const QImage drawn = plot.grab().toImage();
  EXPECT_EQ(countPixelsNear(empty, Qt::red), 0);
  // Low lower bounds out of 120000 pixels, so that line width and edge smoothing do not decide the
  // result.
  EXPECT_GT(countPixelsNear(drawn, Qt::red), 50);
  EXPECT_GT(countPixelsNear(drawn, QColor(230, 200, 0)), 10) << "the star marker";
}

TEST_F(PlotViewTest, TheDisplayShowsPlotsBesideItsViewsAndGivesThemBack) {
  DisplayWidgetMulti display;
  auto plot = std::make_unique<PlotView>();
  display.addPlot(plot.get());
  display.addPlot(plot.get());  // twice: once
  ASSERT_EQ(display.plots().size(), 1u);
  // The display becomes the plot's Qt parent while the unique_ptr still owns it. removePlot has to
  // clear the parent, since a QObject deletes the children it still has when it is destroyed.
  EXPECT_EQ(plot->parent(), &display);
  EXPECT_TRUE(display.removePlot(plot.get()));
  EXPECT_EQ(plot->parent(), nullptr);
  EXPECT_FALSE(display.removePlot(plot.get()));
  EXPECT_TRUE(display.plots().empty());
}

}  // namespace PlotViewTestFile
}  // namespace Velkaron
