#include "sdk/gui/PlotView.h"

#include "sdk/core/Log.h"

#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace Velkaron {

namespace {

constexpr qreal kPlotMarkerSize = 11.0;

/// Scatter series can only draw circles and squares; a star is drawn as the marker's brush.
QImage starMarkerImage(const QColor& colour) {
  const int size = static_cast<int>(kPlotMarkerSize);
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour.darker(130), 1.0));
  painter.setBrush(colour);
  QPolygonF star;
  const QPointF centre(size / 2.0, size / 2.0);
  for (int i = 0; i < 10; ++i) {
    const double radius = (i % 2 == 0) ? size / 2.0 - 0.5 : size / 5.0;
    const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
    star << centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
  }
  painter.drawPolygon(star);
  return image;
}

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

}  // namespace

struct PlotView::Chart {
  QtCharts::QChart* chart = nullptr;  // owned by the view
  QtCharts::QChartView* view = nullptr;  // child of the plot view
  QtCharts::QValueAxis* xAxis = nullptr;  // owned by the chart
  QtCharts::QValueAxis* yAxis = nullptr;
};

PlotView::PlotView(QWidget* parent) : QWidget(parent), m_chart(std::make_unique<Chart>()) {
  m_chart->chart = new QtCharts::QChart;
  m_chart->xAxis = new QtCharts::QValueAxis;
  m_chart->yAxis = new QtCharts::QValueAxis;
  for (QtCharts::QValueAxis* axis : {m_chart->xAxis, m_chart->yAxis}) {
    axis->setLabelFormat("%g");
    axis->setTickCount(6);
  }
  m_chart->chart->addAxis(m_chart->xAxis, Qt::AlignBottom);
  m_chart->chart->addAxis(m_chart->yAxis, Qt::AlignLeft);
  // Curves carry no names: a legend would list coloured boxes only.
  m_chart->chart->legend()->hide();
  m_chart->view = new QtCharts::QChartView(m_chart->chart, this);
  m_chart->view->setRenderHint(QPainter::Antialiasing);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_chart->view);
  setMinimumSize(240, 180);
}

PlotView::~PlotView() = default;

void PlotView::setTitle(const QString& title) { m_chart->chart->setTitle(title); }
QString PlotView::title() const { return m_chart->chart->title(); }

void PlotView::setAxisLabels(const QString& xLabel, const QString& yLabel) {
  m_chart->xAxis->setTitleText(xLabel);
  m_chart->yAxis->setTitleText(yLabel);
}

QString PlotView::xAxisLabel() const { return m_chart->xAxis->titleText(); }
QString PlotView::yAxisLabel() const { return m_chart->yAxis->titleText(); }

void PlotView::clear() {
  m_chart->chart->removeAllSeries();
  m_curves.clear();
}

PlotView::Style PlotView::parseStyle(const std::string& style) {
  Style parsed;
  for (char code : style) {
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
  const size_t n = std::min(x.size(), y.size());
  Curve curve{std::vector<double>(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n)),
              std::vector<double>(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n)), parseStyle(style)};
  QList<QPointF> points;
  for (size_t k = 0; k < n; ++k)
    points.append(QPointF(curve.x[k], curve.y[k]));

  std::vector<QtCharts::QXYSeries*> added;
  if (curve.style.line) {
    auto* line = new QtCharts::QLineSeries;
    line->setPen(QPen(curve.style.colour, 1.5));
    added.push_back(line);
  }
  if (curve.style.marker) {
    auto* markers = new QtCharts::QScatterSeries;
    markers->setColor(curve.style.colour);
    markers->setBorderColor(curve.style.colour.darker(130));
    markers->setMarkerSize(curve.style.marker == '.' ? kPlotMarkerSize / 2 : kPlotMarkerSize);
    if (curve.style.marker == '*') {
      markers->setBrush(starMarkerImage(curve.style.colour));
      markers->setPen(QColor(Qt::transparent));
    }
    added.push_back(markers);
  }
  for (QtCharts::QXYSeries* series : added) {
    series->replace(points);
    m_chart->chart->addSeries(series);
    series->attachAxis(m_chart->xAxis);
    series->attachAxis(m_chart->yAxis);
    for (QtCharts::QLegendMarker* marker : m_chart->chart->legend()->markers(series))
      marker->setVisible(curve.style.inLegend);
  }
  m_curves.push_back(std::move(curve));
  if (!keepAxisRanges || m_curves.size() == 1)
    fitAxes();
  if (redraw)
    m_chart->view->viewport()->update();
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
  if (!std::isfinite(xMin))
    return;
  // A flat curve still gets a visible band, and no point sits on the frame.
  const double xPad = xMax > xMin ? 0.02 * (xMax - xMin) : 0.5;
  const double yPad = yMax > yMin ? 0.05 * (yMax - yMin) : std::max(0.5, 0.05 * std::abs(yMax));
  m_chart->xAxis->setRange(xMin - xPad, xMax + xPad);
  m_chart->yAxis->setRange(yMin - yPad, yMax + yPad);
  // Round tick values (1, 2, 5 times a power of ten) rather than fractions of the data range.
  m_chart->xAxis->applyNiceNumbers();
  m_chart->yAxis->applyNiceNumbers();
}

std::vector<double> PlotView::axisRanges() const {
  return {m_chart->xAxis->min(), m_chart->xAxis->max(), m_chart->yAxis->min(), m_chart->yAxis->max()};
}

}  // namespace Velkaron
