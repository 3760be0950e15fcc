// The module libVelkaronCharts.so: PlotView's chart drawn with Qt Charts (sdk/gui/PlotChart.h),
// loaded when the first plot is made.
#include "sdk/gui/PlotChart.h"

#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <QImage>
#include <QPainter>
#include <QPolygonF>

#include <cmath>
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

class QtPlotChart : public PlotChart {
public:
  explicit QtPlotChart(QWidget* parent) {
    m_chart = new QtCharts::QChart;
    m_xAxis = new QtCharts::QValueAxis;
    m_yAxis = new QtCharts::QValueAxis;
    for (QtCharts::QValueAxis* axis : {m_xAxis, m_yAxis}) {
      axis->setLabelFormat("%g");
      axis->setTickCount(6);
    }
    m_chart->addAxis(m_xAxis, Qt::AlignBottom);
    m_chart->addAxis(m_yAxis, Qt::AlignLeft);
    // Curves carry no names: a legend would list coloured boxes only.
    m_chart->legend()->hide();
    m_view = new QtCharts::QChartView(m_chart, parent);
    m_view->setRenderHint(QPainter::Antialiasing);
  }

  QWidget* widget() override { return m_view; }
  void setTitle(const QString& title) override { m_chart->setTitle(title); }
  QString title() const override { return m_chart->title(); }
  void setAxisLabels(const QString& xLabel, const QString& yLabel) override {
    m_xAxis->setTitleText(xLabel);
    m_yAxis->setTitleText(yLabel);
  }
  QString xAxisLabel() const override { return m_xAxis->titleText(); }
  QString yAxisLabel() const override { return m_yAxis->titleText(); }
  void clear() override { m_chart->removeAllSeries(); }

  void addCurve(const QList<QPointF>& points, const QColor& colour, bool line, char marker, bool inLegend) override {
    std::vector<QtCharts::QXYSeries*> added;
    if (line) {
      auto* series = new QtCharts::QLineSeries;
      series->setPen(QPen(colour, 1.5));
      added.push_back(series);
    }
    if (marker) {
      auto* markers = new QtCharts::QScatterSeries;
      markers->setColor(colour);
      markers->setBorderColor(colour.darker(130));
      markers->setMarkerSize(marker == '.' ? kPlotMarkerSize / 2 : kPlotMarkerSize);
      if (marker == '*') {
        markers->setBrush(starMarkerImage(colour));
        markers->setPen(QColor(Qt::transparent));
      }
      added.push_back(markers);
    }
    for (QtCharts::QXYSeries* series : added) {
      series->replace(points);
      m_chart->addSeries(series);
      series->attachAxis(m_xAxis);
      series->attachAxis(m_yAxis);
      for (QtCharts::QLegendMarker* legendMarker : m_chart->legend()->markers(series))
        legendMarker->setVisible(inLegend);
    }
  }

  void setRanges(double xMin, double xMax, double yMin, double yMax) override {
    showWithRoundTicks(*m_xAxis, xMin, xMax);
    showWithRoundTicks(*m_yAxis, yMin, yMax);
  }
  std::vector<double> ranges() const override { return {m_xAxis->min(), m_xAxis->max(), m_yAxis->min(), m_yAxis->max()}; }
  void redraw() override { m_view->viewport()->update(); }

private:
  /// The axis spans the range as given and puts its ticks on round values (1, 2 or 5 times a
  /// power of ten, anchored at 0): widening the range itself to round values would add up to a
  /// whole empty tick interval at either end, such as -50 evaluations before the first.
  static void showWithRoundTicks(QtCharts::QValueAxis& axis, double min, double max) {
    axis.setRange(min, max);
    const double wanted = (max - min) / 5.0;
    if (!(wanted > 0.0) || !std::isfinite(wanted))
      return;
    const double power = std::pow(10.0, std::floor(std::log10(wanted)));
    const double step = wanted <= power ? power : wanted <= 2 * power ? 2 * power : wanted <= 5 * power ? 5 * power : 10 * power;
    axis.setTickType(QtCharts::QValueAxis::TicksDynamic);
    axis.setTickAnchor(0.0);
    axis.setTickInterval(step);
  }

  QtCharts::QChart* m_chart = nullptr;       // owned by the view
  QtCharts::QChartView* m_view = nullptr;    // child of the parent given
  QtCharts::QValueAxis* m_xAxis = nullptr;   // owned by the chart
  QtCharts::QValueAxis* m_yAxis = nullptr;
};

}  // namespace

}  // namespace Velkaron

extern "C" __attribute__((visibility("default"))) Velkaron::PlotChart* velkaronCreatePlotChart(QWidget* parent) {
  return new Velkaron::QtPlotChart(parent);
}
