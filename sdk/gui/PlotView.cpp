/*
 * Keeps the curves of a plot and draws them through a chart object that may come from a separately
 * loaded module. m_curves holds the data and m_chart the drawing, so a change has to reach both:
 * adding a curve hands it to the chart at once, while changing an existing one clears the chart
 * and hands over all curves again. fitAxes works from m_curves alone and sets the chart's ranges.
 * When the module fails to load, a label takes the chart's place and the view's methods run
 * unchanged.
 */
#include "sdk/gui/PlotView.h"

#include "sdk/core/Log.h"
#include "sdk/core/ModuleLoader.h"
#include "sdk/gui/PlotChart.h"

#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

namespace Velkaron {

namespace {

// The invalid default colour means "not a colour letter", which tells parseStyle to go on to the
// other codes.
QColor plotColourOf(char code) {
  switch (code) {
    case 'r': return Qt::red;
    case 'g': return QColor(0, 160, 0);
    case 'b': return Qt::blue;
    case 'y': return QColor(230, 200, 0);
    case 'k': return Qt::black;
    case 'c': return Qt::cyan;
    case 'm': return Qt::magenta;
    default: return {};
  }
}

/// Where the chart module cannot be loaded: says why and keeps what a chart would show.
class UnavailablePlotChart : public PlotChart {
public:
  UnavailablePlotChart(QWidget* parent, const QString& reason) : m_label(new QLabel(reason, parent)) {
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignCenter);
  }
  QWidget* widget() override { return m_label; }
  void setTitle(const QString& title) override { m_title = title; }
  QString title() const override { return m_title; }
  void setAxisLabels(const QString& xLabel, const QString& yLabel) override {
    m_xLabel = xLabel;
    m_yLabel = yLabel;
  }
  QString xAxisLabel() const override { return m_xLabel; }
  QString yAxisLabel() const override { return m_yLabel; }
  void clear() override {}
  // Nothing is lost by dropping the curve: PlotView keeps it in m_curves, and fitAxes still
  // reaches setRanges here.
  void addCurve(const QList<QPointF>&, const QColor&, bool, char, bool) override {}
  void setRanges(double xMin, double xMax, double yMin, double yMax) override { m_ranges = {xMin, xMax, yMin, yMax}; }
  std::vector<double> ranges() const override { return m_ranges; }
  void redraw() override {}

private:
  QLabel* m_label;
  QString m_title, m_xLabel, m_yLabel;
  std::vector<double> m_ranges{0.0, 1.0, 0.0, 1.0};
};

/// The chart from the module, loaded with the first plot; a failed load is tried again.
std::unique_ptr<PlotChart> createPlotChart(QWidget* parent) {
  static std::mutex mutex;
  static PlotChartEntry entry = nullptr;
  try {
    // The lock covers the lookup and the chart's creation. `entry` is assigned only if the lookup
    // does not throw, so it is still null for the next view.
    std::lock_guard lock(mutex);
    if (!entry)
      entry = reinterpret_cast<PlotChartEntry>(ModuleLoader::entryBeside(
          reinterpret_cast<const void*>(&createPlotChart), "libVelkaronCharts.so", "velkaronCreatePlotChart"));
    return std::unique_ptr<PlotChart>(entry(parent));
  } catch (const std::exception& error) {
    Log::error("PlotView", std::string("Plots cannot be drawn: ") + error.what());
    return std::make_unique<UnavailablePlotChart>(parent, QObject::tr("Plots cannot be drawn: %1").arg(error.what()));
  }
}

}  // namespace

PlotView::PlotView(QWidget* parent) : QWidget(parent), m_chart(createPlotChart(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_chart->widget());
  setMinimumSize(240, 180);
}

PlotView::~PlotView() = default;

void PlotView::setTitle(const QString& title) { m_chart->setTitle(title); }
QString PlotView::title() const { return m_chart->title(); }

void PlotView::setAxisLabels(const QString& xLabel, const QString& yLabel) { m_chart->setAxisLabels(xLabel, yLabel); }

QString PlotView::xAxisLabel() const { return m_chart->xAxisLabel(); }
QString PlotView::yAxisLabel() const { return m_chart->yAxisLabel(); }

void PlotView::clear() {
  // Both sides are emptied together; the next curve added gets index 0 and sets the axes.
  m_chart->clear();
  m_curves.clear();
}

PlotView::Style PlotView::parseStyle(const std::string& style) {
  Style parsed;
  for (char code : style) {
    // Later letters win over earlier ones of the same kind: "rb-" is blue, "*o" draws circles.
    if (const QColor colour = plotColourOf(code); colour.isValid())
      parsed.colour = colour;
    else if (code == '-')
      parsed.line = true;
    else if (code == '*' || code == 'o' || code == '.')
      parsed.marker = code;
    else if (code == 'n')
      parsed.inLegend = false;
    else
      Log::logf(Log::Warning, "PlotView", "Unknown plot style letter '{}' in \"{}\" ignored.", code, style);
  }
  // "r" alone becomes a red line, while "r*" stays markers without a line.
  if (!parsed.line && !parsed.marker)
    parsed.line = true;
  return parsed;
}

void PlotView::addPlot2d(const std::vector<double>& y, const std::string& style, bool keepAxisRanges, bool redraw) {
  std::vector<double> x(y.size());
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = static_cast<double>(k);
  addPlot2d(x, y, style, keepAxisRanges, redraw);
}

void PlotView::addPlot2d(const std::vector<double>& x, const std::vector<double>& y, const std::string& style,
                         bool keepAxisRanges, bool redraw) {
  // Surplus values of the longer vector are dropped: 5 x values with 3 y values give 3 points.
  const size_t n = std::min(x.size(), y.size());
  Curve curve{std::vector<double>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)),
              std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n)), parseStyle(style)};
  QList<QPointF> points;
  for (size_t k = 0; k < n; ++k)
    points.append(QPointF(curve.x[k], curve.y[k]));

  m_chart->addCurve(points, curve.style.colour, curve.style.line, curve.style.marker, curve.style.inLegend);
  m_curves.push_back(std::move(curve));
  // The curve is already in m_curves, so a size of 1 means it is the first and there are no
  // earlier ranges to keep.
  if (!keepAxisRanges || m_curves.size() == 1)
    fitAxes();
  if (redraw)
    m_chart->redraw();
}

void PlotView::addPoint(int index, double x, double y, bool redraw) {
  if (index < 0 || index >= static_cast<int>(m_curves.size()))
    return;
  Curve& curve = m_curves[static_cast<size_t>(index)];
  curve.x.push_back(x);
  curve.y.push_back(y);
  // The chart interface only adds whole curves, so each new point hands every point over again:
  // growing a single curve from empty to 100 points passes 5050 in all. The axes are fitted anew
  // too, even if curves were added with keepAxisRanges.
  rebuildChart(redraw);
}

void PlotView::clearCurve(int index) {
  if (index < 0 || index >= static_cast<int>(m_curves.size()))
    return;
  m_curves[static_cast<size_t>(index)].x.clear();
  m_curves[static_cast<size_t>(index)].y.clear();
  rebuildChart(true);
}

void PlotView::rebuildChart(bool redraw) {
  m_chart->clear();
  for (const Curve& curve : m_curves) {
    QList<QPointF> points;
    for (size_t k = 0; k < curve.x.size(); ++k)
      points.append(QPointF(curve.x[k], curve.y[k]));
    m_chart->addCurve(points, curve.style.colour, curve.style.line, curve.style.marker, curve.style.inLegend);
  }
  fitAxes();
  if (redraw)
    m_chart->redraw();
}

void PlotView::fitAxes() {
  double xMin = std::numeric_limits<double>::infinity(), xMax = -xMin, yMin = xMin, yMax = -xMin;
  for (const Curve& curve : m_curves)
    for (size_t k = 0; k < curve.x.size(); ++k) {
      // Values that are not numbers are drawn by no series; they do not spoil the ranges.
      if (!std::isfinite(curve.x[k]) || !std::isfinite(curve.y[k]))
        continue;
      xMin = std::min(xMin, curve.x[k]);
      xMax = std::max(xMax, curve.x[k]);
      yMin = std::min(yMin, curve.y[k]);
      yMax = std::max(yMax, curve.y[k]);
    }
  // The four limits change together, so testing one is enough. Without a finite point the chart
  // keeps its ranges.
  if (!std::isfinite(xMin))
    return;
  // A flat curve still gets a visible band, and no point sits on the frame.
  const double xPad = xMax > xMin ? 0.02 * (xMax - xMin) : 0.5;
  // x from 0 to 100 pads by 2 and shows -2 to 102. A flat curve at y = 40 pads by max(0.5, 2) = 2
  // and shows 38 to 42; at y = 0 the 0.5 keeps the range from being empty.
  const double yPad = yMax > yMin ? 0.05 * (yMax - yMin) : std::max(0.5, 0.05 * std::abs(yMax));
  m_chart->setRanges(xMin - xPad, xMax + xPad, yMin - yPad, yMax + yPad);
}

std::vector<double> PlotView::axisRanges() const {
  return m_chart->ranges();
}

}  // namespace Velkaron
