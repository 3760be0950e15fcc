#include "sdk/gui/DisplayWidgetMulti.h"

#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DataDisplayHandler.h"
#include "sdk/gui/DataDisplayHandlerFactory.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "sdk/gui/DisplayOptionsDialog.h"
#include "sdk/gui/GlMesh.h"
#include "sdk/gui/GlPointCloud.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/PlotView.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImageSet.h"

#include <QGridLayout>
#include <QMenu>

#include <algorithm>
#include <cmath>

namespace Velkaron {

namespace {

bool isFrameView(const GlView* view) {
  const auto* view2D = qobject_cast<const ImageView2D*>(view);
  return view2D && !view2D->isMpr();
}

}  // namespace

DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent) : QWidget(parent) {
  m_grid = new QGridLayout(this);
  m_grid->setContentsMargins(0, 0, 0, 0);
  m_grid->setSpacing(2);
  addView(new ImageView2D(this));
}

DisplayWidgetMulti::~DisplayWidgetMulti() {
  // Their widgets edit options of data shown in the views.
  closeDisplayOptions(nullptr, nullptr);
  // Views go before the handlers, whose drawables they may still hold.
  const std::vector<GlView*> views = m_views;
  for (GlView* view : views) {
    for (auto& [id, handler] : m_handlers)
      handler->onViewDeleted(*view);
    delete view;
  }
  m_views.clear();
}

void DisplayWidgetMulti::addView(GlView* view) {
  if (!view)
    return;
  view->setParent(this);
  m_views.push_back(view);
  placeViews();
  if (auto* view2D = qobject_cast<ImageView2D*>(view); isFrameView(view) && !view2D->hasOwnData())
    view2D->showDisplayData(m_data);
  // A window dragged in one view is the window of that data in every view.
  if (auto* view2D = qobject_cast<ImageView2D*>(view))
    connect(view2D, &ImageView2D::windowLevelChanged, this,
            [this](Data* data, double window, double level) { setWindowLevel(data, window, level); });
}

void DisplayWidgetMulti::setWindowLevel(Data* data, double window, double level) {
  if (!data || !(window > 0.0) || !std::isfinite(window) || !std::isfinite(level))
    return;
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view); view2D && view2D->slice().contains(data))
      view2D->setWindowLevel(data, window, level);
    else if (auto* view3D = qobject_cast<ImageView3D*>(view))
      view3D->setWindowLevel(data, window, level);
  Q_EMIT windowLevelChanged(data);
}

void DisplayWidgetMulti::resetWindowLevel(Data* data) {
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view); view2D && view2D->slice().contains(data))
      view2D->resetWindowLevel(data);
    else if (auto* view3D = qobject_cast<ImageView3D*>(view))
      view3D->resetWindowLevel(data);
  Q_EMIT windowLevelChanged(data);
}

Data* DisplayWidgetMulti::windowedData() const {
  for (ImageView2D* view : {viewSlice(0), view2D(0)})
    if (Data* data = view ? view->windowedData() : nullptr)
      return data;
  return nullptr;
}

const DisplayOptions2d* DisplayWidgetMulti::displayOptions2d(const Data* data) const {
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view); view2D && view2D->slice().contains(data))
      return view2D->slice().displayOptions(data);
  return nullptr;
}

ImageView2D* DisplayWidgetMulti::addView2D() { return addView2D(true, true); }

ImageView2D* DisplayWidgetMulti::addView2D(bool showDisplayData, bool visible) {
  auto* view = new ImageView2D(this);
  if (!showDisplayData)
    view->setVisibleData({});
  addView(view);
  if (!visible)
    view->setVisible(false);
  return view;
}

bool DisplayWidgetMulti::removeView(GlView* view) {
  const auto it = std::find(m_views.begin(), m_views.end(), view);
  if (it == m_views.end())
    return false;
  m_views.erase(it);
  m_grid->removeWidget(view);
  closeDisplayOptions(nullptr, view);
  Q_EMIT viewRemoved(view);
  for (auto& [id, handler] : m_handlers)
    handler->onViewDeleted(*view);
  for (auto& group : m_groups) {
    std::erase(group->m_mprViews, view);
    std::erase(group->m_volumeViews, view);
  }
  std::erase_if(m_shownBy, [view](const auto& entry) { return entry.first.second == view; });
  Q_EMIT viewDeleted(view);
  delete view;
  placeViews();
  return true;
}

void DisplayWidgetMulti::placeViews() {
  // Two views side by side, then the next row; a removed view leaves no hole. With view
  // groups, three columns.
  const int columns = viewColumns();
  for (GlView* view : m_views)
    m_grid->removeWidget(view);
  for (size_t i = 0; i < m_views.size(); ++i) {
    const int index = static_cast<int>(i);
    m_grid->addWidget(m_views[i], index / columns, index % columns);
  }
  // Rows share the height evenly: a tall widget beside the first row (a plot) would else leave
  // the rows below it a strip.
  const int rows = (static_cast<int>(m_views.size()) + columns - 1) / columns;
  for (int row = 0; row < m_grid->rowCount(); ++row)
    m_grid->setRowStretch(row, row < rows ? 1 : 0);
  placePlots();  // beside or below as many rows as there are now
}

ImageView2D* DisplayWidgetMulti::view2D(int i) const {
  int found = 0;
  for (GlView* view : m_views)
    if (isFrameView(view) && found++ == i)
      return qobject_cast<ImageView2D*>(view);
  return nullptr;
}

GlView* DisplayWidgetMulti::view3D(int i) const {
  int found = 0;
  for (GlView* view : m_views)
    if (view->viewType() == GlView::View3D && found++ == i)
      return view;
  return nullptr;
}

ImageView2D* DisplayWidgetMulti::viewSlice(int i) const {
  int found = 0;
  for (const auto& group : m_groups)
    for (ImageView2D* view : group->m_mprViews)
      if (found++ == i)
        return view;
  return nullptr;
}

ViewGroup* DisplayWidgetMulti::addViewGroup() {
  auto group = std::make_unique<ViewGroup>();
  ViewGroup* added = group.get();
  m_groups.push_back(std::move(group));
  for (Slice::AnatomicalPlane plane : {Slice::Axial, Slice::Sagittal, Slice::Coronal}) {
    auto* view = new ImageView2D(plane, this);
    added->m_mprViews.push_back(view);
    addView(view);
  }
  auto* volumeView = new ImageView3D(this);
  added->m_volumeViews.push_back(volumeView);
  addView(volumeView);
  // The right button opens the display options of what the 3D view shows.
  volumeView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(volumeView, &QWidget::customContextMenuRequested, this, [this, volumeView](const QPoint& at) {
    QMenu* menu = createViewMenu(*volumeView);
    if (menu->isEmpty()) {
      delete menu;
      return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(volumeView->mapToGlobal(at));
  });
  for (Data* item : m_data)
    showData(item);
  return added;
}

std::vector<ViewGroup*> DisplayWidgetMulti::viewGroups() const {
  std::vector<ViewGroup*> groups;
  for (const auto& group : m_groups)
    groups.push_back(group.get());
  return groups;
}

std::vector<GlView*> DisplayWidgetMulti::dataViews(const Data* data) const {
  std::vector<GlView*> found;
  for (GlView* view : m_views)
    if (data && view->visibleData().contains(data))
      found.push_back(view);
  return found;
}

void DisplayWidgetMulti::setData(const DataList& data) {
  const DataList previous = m_data;
  m_data = data;
  for (GlView* view : m_views)
    if (auto* view2D = qobject_cast<ImageView2D*>(view); isFrameView(view) && !view2D->hasOwnData())
      view2D->showDisplayData(m_data);
  for (Data* item : previous)
    if (!m_data.contains(item))
      hideData(item);
  for (Data* item : m_data)
    showData(item);
  updateViews();
  Q_EMIT dataShown();
}

void DisplayWidgetMulti::showData(Data* data) {
  if (!data)
    return;
  for (auto& group : m_groups) {
    if (group->m_visibleData.contains(data))
      continue;
    group->m_visibleData.add(data);
    for (ImageView2D* view : group->m_mprViews)
      showInView(data, *view);
    for (ImageView3D* view : group->m_volumeViews)
      showInView(data, *view);
  }
  // Deleted data leave the display's list and the groups (the views drop them themselves).
  data->signalDeleted.disconnect(this);
  data->signalDeleted.connect(this, [this](Data* deleted) {
    m_data = m_data.without(deleted);
    hideData(deleted);
  });
}

void DisplayWidgetMulti::hideData(Data* data) {
  for (auto& group : m_groups) {
    if (!group->m_visibleData.contains(data))
      continue;
    group->m_visibleData = group->m_visibleData.without(data);
    for (ImageView2D* view : group->m_mprViews)
      hideInView(data, *view);
    for (ImageView3D* view : group->m_volumeViews)
      hideInView(data, *view);
  }
  if (!m_data.contains(data))
    data->signalDeleted.disconnect(this);
}

void DisplayWidgetMulti::syncHandlers() {
  for (const std::string& id : DataDisplayHandlerFactory::ids())
    if (std::none_of(m_handlers.begin(), m_handlers.end(), [&](const auto& h) { return h.first == id; }))
      if (auto handler = DataDisplayHandlerFactory::create(id))
        m_handlers.emplace_back(id, std::move(handler));
}

DataDisplayHandler* DisplayWidgetMulti::handlerFor(const Data* data, const GUI::View& view) {
  syncHandlers();
  for (auto& [id, handler] : m_handlers)
    if (handler->handlesType(data) && handler->canBeShownInView(data, view))
      return handler.get();
  return nullptr;
}

void DisplayWidgetMulti::showInView(Data* data, GlView& view) {
  auto* view2D = qobject_cast<ImageView2D*>(&view);
  const bool firstInMpr = view2D && view2D->isMpr() && view2D->slice().data().empty();
  auto* view3D = qobject_cast<ImageView3D*>(&view);
  const bool firstIn3d = view3D && view3D->visibleData().empty();
  if (DataDisplayHandler* handler = handlerFor(data, view)) {
    handler->show(data, view);
    m_shownBy[{data, &view}] = handler;
  } else if (showDrawn(data, view)) {
  } else if (view2D) {
    GlSlice& slice = view2D->slice();
    if (!slice.contains(data) && slice.renderer(*data)) {
      std::vector<GlSlice::Entry> entries = slice.data();
      entries.emplace_back(data, &view2D->displayOptions(data));
      slice.setData(entries);
    }
  } else if (view3D) {
    view3D->addVolume(dynamic_cast<SharedImageSet*>(data));
  }
  if (view3D)
    frameJoined(*view3D, *data, firstIn3d);
  if (!view2D)
    view.addVisibleData(data);
  // Like the 3D view's camera, an MPR view holds all it shows until the user moves its plane.
  if (view2D && view2D->slice().contains(data) && (firstInMpr || view2D->followsScene()))
    view2D->showAll();
  view.requestRender();
}

void DisplayWidgetMulti::hideInView(Data* data, GlView& view) {
  closeDisplayOptions(data, &view);
  const auto shown = m_shownBy.find({data, &view});
  if (shown != m_shownBy.end()) {
    shown->second->hide(data, view);
    m_shownBy.erase(shown);
  } else if (hideDrawn(data, view)) {
  } else if (auto* view2D = qobject_cast<ImageView2D*>(&view)) {
    view2D->hideData(data);
  } else if (auto* view3D = qobject_cast<ImageView3D*>(&view)) {
    view3D->removeVolume(dynamic_cast<SharedImageSet*>(data));
  }
  view.removeVisibleData(data);
  // A camera or plane that frames the scene frames what is left.
  if (auto* view3D = qobject_cast<ImageView3D*>(&view); view3D && view3D->followsScene())
    view3D->showAll();
  if (auto* view2D = qobject_cast<ImageView2D*>(&view); view2D && view2D->followsScene())
    view2D->showAll();
  view.requestRender();
}

void DisplayWidgetMulti::frameJoined(ImageView3D& view, Data& joined, bool first) {
  // What a view shows may lie anywhere in the world (a recording in tracker coordinates,
  // metres from the origin): the camera frames the whole scene from an angle at first, and
  // again whenever data join, until the user moves it.
  if (first) {
    view.frameScene();
    return;
  }
  if (view.followsScene()) {
    view.showAll();
    return;
  }
  // A volume that joins with the camera inside it (a CT added to the sweep the camera frames)
  // would fill the view with fog: the camera steps back to frame it.
  const auto& raycast = view.volumes();
  if (std::find(raycast.begin(), raycast.end(), &joined) != raycast.end() &&
      view.cameraInside(static_cast<SharedImageSet&>(joined)))
    view.fitToVolume(static_cast<SharedImageSet&>(joined));
}

bool DisplayWidgetMulti::showDrawn(Data* data, GlView& view) {
  const bool drawnElsewhere =
      std::any_of(m_drawn.begin(), m_drawn.end(), [&](const auto& entry) { return entry.first.first == data; });
  auto& drawn = m_drawn[{data, &view}];
  if (!drawn) {
    drawn = drawableFor(*data, view);
    if (!drawn) {
      m_drawn.erase({data, &view});
      return false;
    }
    view.addObject(drawn.get());
  }
  // The drawables are placed as their data; a registration that moves the data moves them too.
  if (!drawnElsewhere)
    data->signalTransformationChanged.connect(this, [this, data](Data*) {
      for (auto& [key, object] : m_drawn)
        if (key.first == data)
          object->setMatrix(data->matrix());
    });
  return true;
}

std::unique_ptr<GlObject> DisplayWidgetMulti::drawableFor(Data& data, const GlView& view) {
  const bool in3d = view.viewType() == GlView::View3D;
  if (auto* cloud = dynamic_cast<PointCloud*>(&data); cloud && (in3d || view.viewType() == GlView::MprView2D))
    return std::make_unique<GlPointCloud>(*cloud);
  if (auto* mesh = dynamic_cast<Mesh*>(&data); mesh && in3d) {
    auto drawn = std::make_unique<GlMesh>();
    drawn->setMesh(mesh);
    drawn->setMatrix(mesh->matrix());
    return drawn;
  }
  return nullptr;
}

bool DisplayWidgetMulti::hideDrawn(Data* data, GlView& view) {
  const auto drawn = m_drawn.find({data, &view});
  if (drawn == m_drawn.end())
    return false;
  view.removeObject(drawn->second.get());
  m_drawn.erase(drawn);
  if (std::none_of(m_drawn.begin(), m_drawn.end(), [&](const auto& entry) { return entry.first.first == data; }))
    data->signalTransformationChanged.disconnect(this);
  return true;
}

void DisplayWidgetMulti::updateViews() {
  for (GlView* view : m_views)
    view->requestRender();
}

/// The volume `view` ray-casts for `data`, or null.
static SharedImageSet* raycastVolume(Data* data, GlView& view) {
  auto* view3D = qobject_cast<ImageView3D*>(&view);
  auto* volume = dynamic_cast<SharedImageSet*>(data);
  if (!view3D || !volume)
    return nullptr;
  const std::vector<SharedImageSet*>& volumes = view3D->volumes();
  return std::find(volumes.begin(), volumes.end(), volume) != volumes.end() ? volume : nullptr;
}

QWidget* DisplayWidgetMulti::createDisplayOptionsWidget(Data* data, GlView& view) {
  if (!data || !view.visibleData().contains(data))
    return nullptr;
  if (const auto shown = m_shownBy.find({data, &view}); shown != m_shownBy.end())
    return shown->second->createDisplayOptionsWidget(data, *this, view);
  SharedImageSet* volume = raycastVolume(data, view);
  if (!volume)
    return nullptr;
  auto* widget = new DisplayOptions3dWidget(this, &view);
  widget->setDataOptions(volume->components().getOrCreate<DisplayOptions3d>(), volume);
  widget->setShowMinMax(true);
  return widget;
}

DisplayOptionsDialog* DisplayWidgetMulti::showDisplayOptions(Data* data, GlView& view) {
  for (const QPointer<DisplayOptionsDialog>& open : m_optionDialogs)
    if (open && open->data() == data && open->view() == &view) {
      open->raise();
      open->activateWindow();
      return open;
    }
  QWidget* options = createDisplayOptionsWidget(data, view);
  if (!options)
    return nullptr;
  auto* dialog = new DisplayOptionsDialog(*data, view, options, this);
  std::erase_if(m_optionDialogs, [](const QPointer<DisplayOptionsDialog>& open) { return open.isNull(); });
  m_optionDialogs.emplace_back(dialog);
  dialog->show();
  return dialog;
}

QMenu* DisplayWidgetMulti::createViewMenu(GlView& view) {
  auto* menu = new QMenu(&view);
  std::vector<Data*> shown;
  for (Data* data : view.visibleData()) {
    const auto byHandler = m_shownBy.find({data, &view});
    // A handler says whether it has options only by building them.
    const bool hasOptions = byHandler != m_shownBy.end()
                                ? std::unique_ptr<QWidget>(byHandler->second->createDisplayOptionsWidget(data, *this, view)) != nullptr
                                : raycastVolume(data, view) != nullptr;
    if (hasOptions)
      shown.push_back(data);
  }
  for (Data* data : shown) {
    const QString name = data->name().empty() ? tr("(unnamed)") : QString::fromStdString(data->name());
    const QString text = shown.size() == 1 ? tr("Display Options...") : tr("Display Options: %1...").arg(name);
    QPointer<GlView> target(&view);
    menu->addAction(text, this, [this, data, target] {
      // The menu may outlive what it offered: the data must still be shown in the view.
      if (target && target->visibleData().contains(data))
        showDisplayOptions(data, *target);
    });
  }
  return menu;
}

void DisplayWidgetMulti::closeDisplayOptions(const Data* data, const GlView* view) {
  for (const QPointer<DisplayOptionsDialog>& open : m_optionDialogs)
    if (open && (!data || open->data() == data) && (!view || open->view() == view))
      delete open.data();
  std::erase_if(m_optionDialogs, [](const QPointer<DisplayOptionsDialog>& open) { return open.isNull(); });
}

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

bool DisplayWidgetMulti::plotsFitBelow() const {
  if (m_plots.empty() || width() <= 0 || height() <= 0)
    return false;
  // The place that leaves the views closer to square wins: a plot beside the views of a tall
  // display would leave them strips; beside is kept on a tie.
  const double columns = viewColumns();
  const double rows = std::max(1.0, std::ceil(double(m_views.size()) / columns));
  auto squareness = [](double w, double h) { return std::min(w / h, h / w); };
  const double beside = squareness(2.0 * width() / (3.0 * columns), height() / rows);
  const double below = squareness(width() / columns, height() / (rows + double(m_plots.size())));
  return below > beside;
}

void DisplayWidgetMulti::placePlots() {
  const int columns = viewColumns();
  for (PlotView* plot : m_plots)
    m_grid->removeWidget(plot);
  const int viewRows = std::max(1, (static_cast<int>(m_views.size()) + columns - 1) / columns);
  for (int column = 0; column < m_grid->columnCount(); ++column)
    m_grid->setColumnStretch(column, 0);
  for (int row = viewRows; row < m_grid->rowCount(); ++row)
    m_grid->setRowStretch(row, 0);
  m_plotsBelow = plotsFitBelow();
  if (m_plots.empty())
    return;
  if (m_plotsBelow) {
    // Each plot a row across all view columns, as tall as a row of views.
    for (size_t i = 0; i < m_plots.size(); ++i) {
      const int row = viewRows + static_cast<int>(i);
      m_grid->addWidget(m_plots[i], row, 0, 1, columns);
      m_grid->setRowStretch(row, 1);
    }
    for (int column = 0; column < columns; ++column)
      m_grid->setColumnStretch(column, 1);
    return;
  }
  // One plot stands beside all rows of views; several take a row each. Plots take a third of
  // the width and the view columns share the rest evenly: a column without stretch would be
  // squeezed to a strip beside the plot.
  for (size_t i = 0; i < m_plots.size(); ++i)
    m_grid->addWidget(m_plots[i], static_cast<int>(i), columns, m_plots.size() == 1 ? viewRows : 1, 1);
  for (int column = 0; column < columns; ++column)
    m_grid->setColumnStretch(column, 2);
  m_grid->setColumnStretch(columns, columns);
}

void DisplayWidgetMulti::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (plotsFitBelow() != m_plotsBelow)
    placePlots();
}

}  // namespace Velkaron
