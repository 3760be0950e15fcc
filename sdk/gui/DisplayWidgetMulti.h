#pragma once

#include "sdk/lib/DataList.h"

#include <QWidget>

#include <vector>

class QGridLayout;

namespace Velkaron {

class GlView;
class ImageView2D;
class PlotView;

/// The views of the main window, side by side. It starts with one ImageView2D; more views
/// can be added. setData shows the first image set of the data in every 2D view.
class DisplayWidgetMulti : public QWidget {
  Q_OBJECT

public:
  explicit DisplayWidgetMulti(QWidget* parent = nullptr);
  ~DisplayWidgetMulti() override;

  /// Adds a view (the widget takes it over as a child) in the next cell of the grid.
  void addView(GlView* view);
  /// Adds a new 2D view showing what the other 2D views show (until it is given data of its
  /// own, ImageView2D::setVisibleData) and returns it; the display owns it.
  ImageView2D* addView2D();
  /// Takes a view out of the display and deletes it; the other views close up in the grid.
  /// False (nothing deleted) when the view is not one of the display's.
  bool removeView(GlView* view);
  const std::vector<GlView*>& views() const { return m_views; }
  /// The i-th 2D view, or null.
  ImageView2D* view2D(int i = 0) const;
  /// The i-th view of view type GlView::View3D, or null.
  GlView* view3D(int i = 0) const;

  /// Shows `data` (not owned) in the 2D views that have no data of their own: its first
  /// image set, or nothing.
  void setData(const DataList& data);
  const DataList& data() const { return m_data; }

  /// Asks every view to render again.
  void updateViews();

  /// Shows a plot in a column beside the views; the display becomes its parent. Null or a
  /// plot shown already: nothing.
  void addPlot(PlotView* plot);
  /// Takes a plot out of the display without deleting it (it is left without a parent);
  /// false when the display does not show it.
  bool removePlot(PlotView* plot);
  const std::vector<PlotView*>& plots() const { return m_plots; }

private:
  void placeViews();
  void placePlots();

  QGridLayout* m_grid = nullptr;
  std::vector<GlView*> m_views;
  std::vector<PlotView*> m_plots;
  DataList m_data;
};

}  // namespace Velkaron
