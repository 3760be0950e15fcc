#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/DisplayBase.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <vector>

class QGridLayout;
class QMenu;

namespace Velkaron {

class DataDisplayHandler;
class DisplayOptions2d;
class DisplayOptionsDialog;
class GlObject;
class GlView;
class ImageView2D;
class ImageView3D;
class PlotView;
class ViewGroup;
namespace GUI {
class InteractiveView;
class View;
}  // namespace GUI

/// The views of the main window, side by side. It starts with one 2D frame view; more views
/// can be added. setData shows the data in every 2D frame view of no data of its own
/// (ImageView2D::showDisplayData: the first image set, its label maps over it).
///
/// View groups (addViewGroup: three MPR views, axial, sagittal and coronal, and one 3D view)
/// show every data of the display: through the first registered display handler
/// (DataDisplayHandlerFactory) that takes the data and the view, else the SDK's way (image
/// sets on the MPR slices, volumes ray-cast in the 3D view, point clouds as points in the 3D
/// view and, near their planes, in the MPR views, through a GlPointCloud, meshes as shaded
/// surfaces in the 3D view, through a GlMesh; both follow their data's placement). An MPR
/// view that gets its first data is posed on that data (GlSlice::defaultPose) and sized to
/// it, and sized again to hold all it shows (ImageView2D::showAll) whenever data join or
/// leave, until its plane is moved; a 3D view that gets its
/// first data frames the scene from an angle (GlVolumeView::frameScene) and frames it again
/// (showAll) whenever data join or leave, until the user moves the camera; from then on only a
/// volume that joins with the camera inside it moves the camera, which steps back to frame it
/// (ImageView3D::fitToVolume). Deleted data leave the
/// groups; removing a view tells the handlers (viewRemoved, then viewDeleted before the view
/// is deleted).
class VELKARON_GUI_EXPORT DisplayWidgetMulti : public QWidget, public GUI::DisplayBase, public SignalReceiver {
  Q_OBJECT

public:
  explicit DisplayWidgetMulti(QWidget* parent = nullptr);
  ~DisplayWidgetMulti() override;

  /// Adds a view (the widget takes it over as a child) in the next cell of the grid.
  void addView(GlView* view);
  /// Adds a new 2D view showing what the other 2D views show (until it is given data of its
  /// own, ImageView2D::setVisibleData) and returns it; the display owns it.
  ImageView2D* addView2D();
  /// Adds a new 2D view; with `showDisplayData` false it starts with data of its own (none,
  /// until ImageView2D::setVisibleData) instead of following the display, and with `visible`
  /// false it stays hidden until shown (QWidget::setVisible). The display owns it.
  ImageView2D* addView2D(bool showDisplayData, bool visible);
  /// Takes a view out of the display and deletes it; the other views close up in the grid.
  /// False (nothing deleted) when the view is not one of the display's.
  bool removeView(GlView* view);
  const std::vector<GlView*>& views() const { return m_views; }
  /// The i-th 2D frame view, or null.
  ImageView2D* view2D(int i = 0) const;
  /// The i-th MPR view over all view groups, or null.
  ImageView2D* viewSlice(int i = 0) const;
  /// The i-th view of view type GlView::View3D, or null.
  GlView* view3D(int i = 0) const;

  /// Adds a view group (three MPR views and one 3D view) showing the display's data.
  ViewGroup* addViewGroup();
  std::vector<ViewGroup*> viewGroups() const;
  /// The views whose visible data hold `data`.
  std::vector<GlView*> dataViews(const Data* data) const;

  /// Shows `data` (not owned) in the 2D frame views that have no data of their own (its first
  /// image set with the label maps over it, or nothing) and in every view group (data no
  /// longer listed are hidden there).
  void setData(const DataList& data);
  const DataList& data() const { return m_data; }
  /// Shows or hides one data in every view group.
  void showData(Data* data);
  void hideData(Data* data);

  /// Window and level of `data` (its stored values, Hounsfield units for a CT) in every 2D
  /// view that shows it and in every 3D view that ray-casts it: one window per volume; a
  /// window of 0 or less is ignored. A right-button drag in one view comes here too. Emits
  /// windowLevelChanged.
  void setWindowLevel(Data* data, double window, double level);
  /// The window `data` first had (initialWindowLevel) in every 2D view, and in every 3D view
  /// (ImageView3D::initialWindow3d), e.g. after its modality changed. Emits windowLevelChanged.
  void resetWindowLevel(Data* data);
  /// What window and level controls edit: the windowed data (ImageView2D::windowedData) of
  /// the first MPR view, else of the first frame view; null when they show no image.
  Data* windowedData() const;
  /// The 2D display options of `data` in the first 2D view that shows it, or null.
  const DisplayOptions2d* displayOptions2d(const Data* data) const;

  /// Asks every view to render again.
  void updateViews() override;

  /// The display options of `data` as `view` shows it: the widget its display handler builds,
  /// or, for a volume ray-cast in a 3D view, the editor of its window and transfer function
  /// (DisplayOptions3dWidget); null when there are none. The caller owns the widget.
  QWidget* createDisplayOptionsWidget(Data* data, GlView& view);
  /// Opens the window with the display options of `data` in `view`, or raises the one open
  /// already; null when there are none. It closes when the data leaves the view.
  DisplayOptionsDialog* showDisplayOptions(Data* data, GlView& view);
  /// The context menu of a 3D view: "Display Options..." for the data it shows ("Display
  /// Options: NAME..." per data when it shows several). The caller owns the menu.
  QMenu* createViewMenu(GlView& view);

  /// Shows a plot beside the views, or below them where that leaves the views closer to
  /// square (a tall display); the display becomes its parent. Null or a plot shown already:
  /// nothing.
  void addPlot(PlotView* plot);
  /// Takes a plot out of the display without deleting it (it is left without a parent);
  /// false when the display does not show it.
  bool removePlot(PlotView* plot);
  const std::vector<PlotView*>& plots() const { return m_plots; }

Q_SIGNALS:
  /// The window or level of `data` changed (setWindowLevel, resetWindowLevel, a drag).
  void windowLevelChanged(Velkaron::Data* data);
  /// setData has shown a new list.
  void dataShown();
  void viewRemoved(Velkaron::GUI::InteractiveView* view);
  void viewDeleted(Velkaron::GUI::InteractiveView* view);

private:
  void placeViews();
  void placePlots();
  /// Whether plots below the views leave them closer to square than plots beside them.
  bool plotsFitBelow() const;
  void resizeEvent(QResizeEvent* event) override;
  /// Views fill two columns, three with view groups; plots stand in the next one or below.
  int viewColumns() const { return m_groups.empty() ? 2 : 3; }
  void showInView(Data* data, GlView& view);
  void hideInView(Data* data, GlView& view);
  /// Draws a point cloud in a 3D or MPR view, a mesh in a 3D view; false for other data and
  /// views.
  bool showDrawn(Data* data, GlView& view);
  /// Places the camera of a 3D view that `joined` just joined (`first`: as its first data).
  static void frameJoined(ImageView3D& view, Data& joined, bool first);
  bool hideDrawn(Data* data, GlView& view);
  /// The object that draws `data` in `view`, or null when the SDK draws it otherwise.
  static std::unique_ptr<GlObject> drawableFor(Data& data, const GlView& view);
  DataDisplayHandler* handlerFor(const Data* data, const GUI::View& view);
  void syncHandlers();
  /// Closes the display option windows of `data` (null: any) in `view` (null: any).
  void closeDisplayOptions(const Data* data, const GlView* view);

  QGridLayout* m_grid = nullptr;
  std::vector<GlView*> m_views;
  std::vector<PlotView*> m_plots;
  bool m_plotsBelow = false;
  std::vector<std::unique_ptr<ViewGroup>> m_groups;
  std::vector<std::pair<std::string, std::unique_ptr<DataDisplayHandler>>> m_handlers;
  std::map<std::pair<const Data*, const GlView*>, DataDisplayHandler*> m_shownBy;
  std::map<std::pair<const Data*, const GlView*>, std::unique_ptr<GlObject>> m_drawn;
  DataList m_data;
  std::vector<QPointer<DisplayOptionsDialog>> m_optionDialogs;
};

}  // namespace Velkaron
