#include "sdk/gui/DisplayWidgetMulti.h"

#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/PlotView.h"
#include "sdk/lib/SharedImageSet.h"

#include <QGridLayout>

#include <algorithm>

namespace Velkaron {

DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent) : QWidget(parent) {
  m_grid = new QGridLayout(this);
  m_grid->setContentsMargins(0, 0, 0, 0);
  m_grid->setSpacing(2);
  addView(new ImageView2D(this));
}

DisplayWidgetMulti::~DisplayWidgetMulti() = default;

void DisplayWidgetMulti::addView(GlView* view) {
  if (!view)
    return;
  view->setParent(this);
  m_views.push_back(view);
  placeViews();
  if (auto* view2D = qobject_cast<ImageView2D*>(view); view2D && !view2D->hasOwnData())
    view2D->setImageSet(m_data.getImage());
}

ImageView2D* DisplayWidgetMulti::addView2D() {
  auto* view = new ImageView2D(this);
  addView(view);
  return view;
}

bool DisplayWidgetMulti::removeView(GlView* view) {
  const auto it = std::find(m_views.begin(), m_views.end(), view);
  if (it == m_views.end())
    return false;
  m_views.erase(it);
  m_grid->removeWidget(view);
  delete view;
  placeViews();
  return true;
}

void DisplayWidgetMulti::placeViews() {
  // Two views side by side, then the next row; a removed view leaves no hole.
  for (GlView* view : m_views)
    m_grid->removeWidget(view);
  for (size_t i = 0; i < m_views.size(); ++i) {
    const int index = static_cast<int>(i);
    m_grid->addWidget(m_views[i], index / 2, index % 2);
  }
}

ImageView2D* DisplayWidgetMulti::view2D(int i) const {
  int found = 0;
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view))
      if (found++ == i)
        return view2D;
  return nullptr;
}

GlView* DisplayWidgetMulti::view3D(int i) const {
  int found = 0;
  for (GlView* view : m_views)
    if (view->viewType() == GlView::View3D && found++ == i)
      return view;
  return nullptr;
}

void DisplayWidgetMulti::setData(const DataList& data) {
  m_data = data;
  SharedImageSet* shown = m_data.getImage();
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view); view2D && !view2D->hasOwnData())
      view2D->setImageSet(shown);
  updateViews();
}

void DisplayWidgetMulti::updateViews() {
  for (GlView* view : m_views)
    view->requestRender();
}

// Plots stand in the column right of the two view columns, one below the other.
constexpr int kPlotColumn = 2;

void DisplayWidgetMulti::addPlot(PlotView* plot) {
  if (!plot || std::find(m_plots.begin(), m_plots.end(), plot) != m_plots.end())
    return;
  plot->setParent(this);
  m_plots.push_back(plot);
  placePlots();
}

bool DisplayWidgetMulti::removePlot(PlotView* plot) {
  const auto it = std::find(m_plots.begin(), m_plots.end(), plot);
  if (it == m_plots.end())
    return false;
  m_plots.erase(it);
  m_grid->removeWidget(plot);
  plot->setParent(nullptr);
  placePlots();
  return true;
}

void DisplayWidgetMulti::placePlots() {
  for (PlotView* plot : m_plots)
    m_grid->removeWidget(plot);
  for (size_t i = 0; i < m_plots.size(); ++i)
    m_grid->addWidget(m_plots[i], static_cast<int>(i), kPlotColumn);
  // Plots take two fifths of the width; the views keep the rest.
  const bool plotsShown = !m_plots.empty();
  m_grid->setColumnStretch(0, plotsShown ? 3 : 0);
  m_grid->setColumnStretch(kPlotColumn, plotsShown ? 2 : 0);
}

}  // namespace Velkaron
