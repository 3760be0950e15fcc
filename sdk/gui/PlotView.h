#pragma once

#include "sdk/gui/GuiExport.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class PlotChart;

/// A 2D line and marker plot that panels show beside the views (DisplayWidgetMulti::addPlot).
///
/// Curves are added with a style string of single-letter codes, in any order:
/// - colour: 'r' red, 'g' green, 'b' blue, 'y' yellow, 'k' black, 'c' cyan, 'm' magenta;
/// - '-' joins the points by a line;
/// - '*' (star), 'o' (circle) or '.' (small dot) draws a marker at every point;
/// - 'n' keeps the curve out of the legend (the view shows no legend while curves carry no
///   names; the choice is kept in the curve's style).
/// A style with neither a line nor a marker draws a line. Unknown letters are ignored with a
/// warning (category "PlotView"). Examples: "r-" a red line, "y*n" yellow stars without a
/// legend entry.
///
/// The axes cover every curve unless a curve is added with keepAxisRanges; clear() drops the
/// curves but keeps the title and the axis labels. It draws with Qt Charts through the module
/// libVelkaronCharts.so, loaded with the first plot (PlotChart); where the module cannot be
/// loaded the view says why instead of drawing, and keeps the curves, title and ranges.
class VELKARON_GUI_EXPORT PlotView : public QWidget {
  Q_OBJECT

public:
  /// What a style string asks for.
  struct Style {
    QColor colour = Qt::blue;
    bool line = false;
    char marker = 0;  ///< '*', 'o', '.' or 0 for none
    bool inLegend = true;
  };
  /// One curve as added.
  struct Curve {
    std::vector<double> x;
    std::vector<double> y;
    Style style;
  };

  explicit PlotView(QWidget* parent = nullptr);
  ~PlotView() override;

  void setTitle(const QString& title);
  QString title() const;
  void setAxisLabels(const QString& xLabel, const QString& yLabel);
  QString xAxisLabel() const;
  QString yAxisLabel() const;

  /// Removes every curve.
  void clear();
  /// Adds the curve y over its positions 0, 1, 2, ...
  /// keepAxisRanges: the axes keep their ranges (except on the first curve, which sets them);
  /// otherwise they grow to cover every curve. redraw: the plot is repainted now.
  void addPlot2d(const std::vector<double>& y, const std::string& style, bool keepAxisRanges = false,
                 bool redraw = true);
  /// Adds the curve (x[k], y[k]) for k below the shorter length.
  void addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style,
                 bool keepAxisRanges = false, bool redraw = true);

  /// Appends the point (x, y) to curve `index` (a live plot that grows with a running
  /// computation). Out of range: nothing.
  void addPoint(int index, double x, double y, bool redraw = true);
  /// Empties curve `index`, keeping its place and style. Out of range: nothing.
  void clearCurve(int index);

  const std::vector<Curve>& curves() const { return m_curves; }
  /// The x and y ranges the axes show: (xMin, xMax, yMin, yMax).
  std::vector<double> axisRanges() const;

  /// Reads a style string as the class comment describes.
  static Style parseStyle(const std::string& style);

private:
  void fitAxes();
  /// Hands every curve to the chart again after one of them changed.
  void rebuildChart(bool redraw);

  std::unique_ptr<PlotChart> m_chart;
  std::vector<Curve> m_curves;
};

}  // namespace Velkaron
