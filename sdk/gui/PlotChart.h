#pragma once

#include "sdk/gui/GuiExport.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>

#include <vector>

class QWidget;

namespace Velkaron {

/// What PlotView draws with: a chart of curves over two value axes. The chart that draws with
/// Qt Charts lives in the module libVelkaronCharts.so (sdk/gui/charts), loaded when the first
/// plot is made, so that processes showing no plot do not map Qt Charts at start.
class VELKARON_GUI_EXPORT PlotChart {
public:
  virtual ~PlotChart() = default;

  /// The widget that shows the chart, to be placed in the plot view's layout.
  virtual QWidget* widget() = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual QString title() const = 0;
  virtual void setAxisLabels(const QString& xLabel, const QString& yLabel) = 0;
  virtual QString xAxisLabel() const = 0;
  virtual QString yAxisLabel() const = 0;
  /// Removes every curve.
  virtual void clear() = 0;
  /// Adds a curve: a line through the points and/or a marker ('*', 'o', '.', 0 for none) at each.
  virtual void addCurve(const QList<QPointF>& points, const QColor& colour, bool line, char marker, bool inLegend) = 0;
  /// Sets the axes' ranges as given; their ticks fall on round values (1, 2 or 5 times a
  /// power of ten).
  virtual void setRanges(double xMin, double xMax, double yMin, double yMax) = 0;
  /// (xMin, xMax, yMin, yMax) as the axes show them.
  virtual std::vector<double> ranges() const = 0;
  /// Repaints now.
  virtual void redraw() = 0;
};

/// The module's entry, `velkaronCreatePlotChart` with C linkage: a new chart whose widget is a
/// child of `parent`; the caller owns the chart.
using PlotChartEntry = PlotChart* (*)(QWidget* parent);

}  // namespace Velkaron
