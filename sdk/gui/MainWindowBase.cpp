/*
 * Keeps the items, the selection and the open panels of a main window consistent with each other.
 * Panels made for the current selection pass through adopt, which initialises them, lists them in
 * m_open and has them shown in a dock; embedded panels owned elsewhere are kept in m_embedded
 * instead. Changes to the data or the selection end in updateDisplay, which works out what the
 * views show. Before an item leaves the model, the open panels that use it are closed, because
 * they hold plain pointers to it. The list of live windows lets a progress sink be traced back to
 * its window.
 */
#include "sdk/gui/MainWindowBase.h"

#include "sdk/core/Log.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DataController.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/StatusBarProgress.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"

#include <QAction>
#include <QDockWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QLayout>
#include <QPointer>
#include <QStatusBar>

#include <algorithm>
#include <exception>
#include <typeinfo>

namespace Velkaron {

/// An open panel with what it works on. The panel goes before the algorithm it refers to.
struct MainWindowBase::Open {
  // An algorithm's full id or a data controller's registered name; controller(name) searches by
  // it.
  std::string name;
  std::unique_ptr<Algorithm> algorithm;
  std::unique_ptr<Controller> controller;
  // Stays null for a panel without a dock, and turns null by itself if Qt deletes the dock first,
  // so the delete in the destructor cannot hit it twice.
  QPointer<QDockWidget> dock;

  // The panel is a child widget inside the dock, so deleting the dock first would delete the panel
  // too and leave the unique_ptr to delete it again. Destroyed first, the panel detaches itself
  // from its parent.
  ~Open() {
    controller.reset();
    delete dock.data();
    algorithm.reset();
  }

  // Compares addresses only. An algorithm counts by the inputs recorded in its factoryInfo(), a
  // data controller by its data(); a panel that is neither uses nothing.
  bool uses(const Data* item) const {
    if (algorithm) {
      const DataList& inputs = algorithm->factoryInfo().data;
      if (std::find(inputs.begin(), inputs.end(), item) != inputs.end())
        return true;
    }
    if (auto* dataController = dynamic_cast<const DataController*>(controller.get())) {
      const DataList& data = dataController->data();
      return std::find(data.begin(), data.end(), item) != data.end();
    }
    return false;
  }
};

namespace {
// The windows alive, so that a progress sink leads back to its window (GUI thread only).
std::vector<MainWindowBase*>& liveWindows() {
  static std::vector<MainWindowBase*> windows;
  return windows;
}
}  // namespace

MainWindowBase::MainWindowBase(QWidget* parent)
  : QMainWindow(parent), m_annotations(std::make_unique<AnnotationModel>()) {
  liveWindows().push_back(this);
  m_display = new DisplayWidgetMulti(this);
  setCentralWidget(m_display);
  m_frameSelectionAction = new QAction(tr("Toggle Frame Selection"), this);
  m_frameSelectionAction->setObjectName("frameSelection");
  connect(m_frameSelectionAction, &QAction::triggered, this, [this] { toggleFocusFrameSelection(); });
  addAction(m_frameSelectionAction);
}

MainWindowBase::~MainWindowBase() {
  // Leaves the list first, so that ofProgress no longer finds a window that is being torn down.
  std::erase(liveWindows(), this);
  // Panels refer to algorithms and data, and algorithms to data: newest panels first, all
  // before the data model goes.
  // Taken out of the list before it is destroyed: a panel may close others (panels it opened)
  // from its destructor.
  while (!m_open.empty()) {
    std::unique_ptr<Open> newest = std::move(m_open.back());
    m_open.pop_back();
    newest.reset();
  }
  m_annotations.reset();
  // The display is a child widget, deleted only by the base class destructor, after m_data has
  // destroyed the items; it is emptied here so that it does not outlive what it shows.
  m_display->setData({});
}

// -- data model ------------------------------------------------------------------------

Data* MainWindowBase::addData(std::unique_ptr<Data> item) {
  if (!item)
    return nullptr;
  // Remembered before the move, which leaves `item` null.
  Data* added = item.get();
  m_data.add(std::move(item));
  Q_EMIT dataChanged();
  if (m_options & SelectAddedData)
    setSelectedData(DataList{added});
  return added;
}

// Emits dataChanged once for the whole batch, after the last item is in; null entries are skipped,
// and a list without items emits nothing.
void MainWindowBase::addData(OwningDataList items) {
  Data* last = nullptr;
  for (auto& item : items.release())
    if (item) {
      last = item.get();
      m_data.add(std::move(item));
    }
  if (!last)
    return;
  Q_EMIT dataChanged();
  if (m_options & SelectAddedData)
    setSelectedData(DataList{last});
}

// The order matters: listeners are told and panels closed while the item is still in the model,
// then selection and hidden list drop their pointers, and only then does the item leave. Slots of
// dataChanged therefore already see a state without it.
std::unique_ptr<Data> MainWindowBase::takeData(Data* item) {
  for (size_t i = 0; i < m_data.size(); ++i) {
    if (m_data[i] != item)
      continue;
    Q_EMIT dataAboutToBeRemoved(item);
    closeUsersOf(item);
    DataList selection;
    for (Data* selected : m_selection)
      if (selected != item)
        selection.add(selected);
    // The new selection is the old one filtered, so comparing sizes is enough: taking B from {A,
    // B} leaves 1 of 2 and notifies, taking C leaves 2 of 2 and does not.
    const bool selectionChanges = selection.size() != m_selection.size();
    m_selection = selection;
    m_hidden.erase(std::remove(m_hidden.begin(), m_hidden.end(), item), m_hidden.end());
    std::unique_ptr<Data> taken = m_data.take(i);
    Q_EMIT dataChanged();
    if (selectionChanges)
      notifySelectionChanged();
    updateDisplay();
    return taken;
  }
  return nullptr;
}

bool MainWindowBase::removeData(Data* item) {
  // The temporary returned by takeData destroys the item at the end of this statement, after all
  // notifications of the removal have gone out.
  return takeData(item) != nullptr;
}

bool MainWindowBase::contains(const Data* item) const {
  for (Data* own : m_data.asDataList())
    if (own == item)
      return true;
  return false;
}

bool MainWindowBase::isDataVisible(const Data* item) const {
  // m_hidden lists only the exceptions, so a new item is visible without any bookkeeping. An item
  // outside the model is not visible.
  return contains(item) && std::find(m_hidden.begin(), m_hidden.end(), item) == m_hidden.end();
}

void MainWindowBase::setDataVisible(Data* item, bool visible) {
  // An unknown item or an unchanged state returns early, which also keeps an item from entering
  // m_hidden twice.
  if (!contains(item) || isDataVisible(item) == visible)
    return;
  if (visible)
    m_hidden.erase(std::remove(m_hidden.begin(), m_hidden.end(), item), m_hidden.end());
  else
    m_hidden.push_back(item);
  updateDisplay();
  DataList visibleData;
  for (Data* d : data())
    if (isDataVisible(d))
      visibleData.add(d);
  for (Controller* controller : controllers())
    controller->onVisibleDataChanged(visibleData);
}

// -- selection -------------------------------------------------------------------------

void MainWindowBase::setSelectedData(const DataList& selection) {
  // Unknown items are dropped silently. The notification goes out even if the resulting selection
  // equals the old one.
  DataList kept;
  for (Data* item : selection)
    if (contains(item))
      kept.add(item);
  m_selection = kept;
  notifySelectionChanged();
  updateDisplay();
}

void MainWindowBase::notifySelectionChanged() {
  Q_EMIT selectionChanged();
  for (Controller* controller : controllers())
    controller->onSelectedDataChanged(m_selection);
  // Iterates over a copy, so that a handler calling addController or removeController does not
  // invalidate the loop.
  for (Controller* controller : std::vector<Controller*>(m_embedded))
    controller->onSelectedDataChanged(m_selection);
}

// -- frames of image sets ----------------------------------------------------------------

void MainWindowBase::toggleFocusFrameSelection() {
  for (Data* item : m_selection) {
    auto* set = dynamic_cast<SharedImageSet*>(item);
    if (!set || set->size() == 0)
      continue;
    // Works on a copy of the selection that setSelection writes back: with focus frame 3
    // unselected, frame 3 is added and the others keep their state; a second call removes it
    // again.
    Selection frames = set->selection();
    const int focus = set->focusFrame();
    frames.setSelected(focus, !frames.isSelected(focus));
    set->setSelection(frames);
  }
  updateDisplay();
}

// -- runs --------------------------------------------------------------------------------

void MainWindowBase::notifyAlgorithmFinished(Algorithm* algorithm, bool success) {
  // A null algorithm or an empty id is logged under the plain name "Algorithm".
  const std::string name = algorithm && !algorithm->factoryInfo().id.empty() ? algorithm->factoryInfo().id : "Algorithm";
  if (success)
    Log::info("MainWindowBase", name + " finished");
  else
    Log::warning("MainWindowBase", name + " failed");
  Q_EMIT algorithmFinished(algorithm, success);
}

// -- algorithms and panels -------------------------------------------------------------

AlgorithmController* MainWindowBase::openAlgorithm(const std::string& fullId) {
  std::unique_ptr<Algorithm> algorithm = FactoryRegistry::instance().instantiateAlgorithm(fullId, m_selection);
  if (!algorithm) {
    Log::warning("MainWindowBase", "Cannot open " + fullId + " on the selected data");
    return nullptr;
  }
  return openAlgorithm(std::move(algorithm));
}

// The panel is created from the raw pointer before ownership moves into Open; the move does not
// relocate the algorithm, so the panel's pointer stays valid. Returns null if the panel's init()
// throws, and the algorithm is then destroyed with it.
AlgorithmController* MainWindowBase::openAlgorithm(std::unique_ptr<Algorithm> algorithm) {
  if (!algorithm)
    return nullptr;
  auto open = std::make_unique<Open>();
  open->name = algorithm->factoryInfo().id;
  std::unique_ptr<AlgorithmController> controller(FactoryRegistry::instance().createController(algorithm.get()));
  // Algorithms without a panel of their own get the generic one.
  if (!controller)
    controller = std::make_unique<DefaultAlgorithmController>(algorithm.get());
  open->controller = std::move(controller);
  open->algorithm = std::move(algorithm);
  return static_cast<AlgorithmController*>(adopt(std::move(open)));
}

DataController* MainWindowBase::openDataController(const std::string& name) {
  std::unique_ptr<DataController> controller(FactoryRegistry::instance().createDataController(name, m_selection));
  if (!controller) {
    Log::warning("MainWindowBase", "Cannot open " + name + " on the selected data");
    return nullptr;
  }
  // Known by the name it was registered under, whichever form was asked for.
  std::string registered = name;
  // The first factory that knows the panel's dynamic type supplies the name; if none does, the
  // requested name stays.
  for (const AlgorithmControllerFactory* factory : FactoryRegistry::instance().controllerFactories())
    if (std::string known = factory->dataControllerName(typeid(*controller)); !known.empty()) {
      registered = known;
      break;
    }
  controller->setName(registered);
  auto open = std::make_unique<Open>();
  open->name = registered;
  open->controller = std::move(controller);
  return static_cast<DataController*>(adopt(std::move(open)));
}

// Sets the main window before init(), so the panel can reach it while building itself. If init()
// throws a std::exception, `open` goes out of scope and destroys panel and algorithm, and the list
// never held them.
Controller* MainWindowBase::adopt(std::unique_ptr<Open> open) {
  Controller* controller = open->controller.get();
  controller->setMainWindowBase(this);
  try {
    controller->init();
  } catch (const std::exception& error) {
    Log::error("MainWindowBase", "The panel " + open->name + " could not be built: " + error.what());
    return nullptr;
  }
  // Queued: a panel asks to close from inside its own handlers, where it must stay alive.
  QPointer<Controller> guard(controller);
  // The guard turns null if the panel is destroyed before the queued call runs, for example when
  // it asked to close twice.
  connect(controller, &Controller::closeRequested, this, [this, guard] {
    if (guard)
      closeController(guard.data());
  }, Qt::QueuedConnection);
  // Must precede showController, which searches m_open for the entry in which to record the dock.
  m_open.push_back(std::move(open));
  if (controller->preferredLocation() != Controller::NoPanel)
    showController(controller);
  Q_EMIT controllerOpened(controller);
  return controller;
}

void MainWindowBase::showController(Controller* controller) {
  auto* dock = new QDockWidget(controller->title(), this);
  dock->setObjectName(QString::fromStdString("panel:" + controller->objectName().toStdString()));
  // A panel taller than the screen scrolls instead of making the window taller than it.
  auto* scroller = new QScrollArea(dock);
  scroller->setWidgetResizable(true);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidget(controller);
  dock->setWidget(scroller);
  // Without DockWidgetClosable the dock has no close button, so a user cannot hide a panel that is
  // still open.
  dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  addDockWidget(Qt::RightDockWidgetArea, dock);
  // As wide as the panel asks for (and its scroll bar), so that the views keep the rest.
  const int width = controller->sizeHint().width() + scroller->verticalScrollBar()->sizeHint().width();
  // With a size hint of 400, a minimum hint of 250 and a scroll bar of 15, the dock starts at 415
  // and can be narrowed to 265.
  scroller->setMinimumWidth(std::min(width, controller->minimumSizeHint().width() +
                                               scroller->verticalScrollBar()->sizeHint().width()));
  resizeDocks({dock}, {width}, Qt::Horizontal);
  // Recorded so that closing the panel also deletes its dock.
  for (auto& open : m_open)
    if (open->controller.get() == controller)
      open->dock = dock;
}

void MainWindowBase::addController(Controller* controller, QWidget* container) {
  if (!controller || std::find(m_embedded.begin(), m_embedded.end(), controller) != m_embedded.end())
    return;
  controller->setMainWindowBase(this);
  controller->init();
  m_embedded.push_back(controller);
  auto* decorator = new DefaultControllerDecorator(controller);
  // A container without a layout is treated like no container: the panel gets its own dock.
  if (container && container->layout()) {
    container->layout()->addWidget(decorator);
  } else {
    auto* dock = new QDockWidget(controller->title(), this);
    dock->setWidget(decorator);
    addDockWidget(Qt::RightDockWidgetArea, dock);
  }
}

bool MainWindowBase::removeController(Controller* controller) {
  auto it = std::find(m_embedded.begin(), m_embedded.end(), controller);
  if (it == m_embedded.end())
    return false;
  m_embedded.erase(it);
  if (DefaultControllerDecorator* decorator = controller->decorator()) {
    // Null when the decorator sits in a container's layout; then only the decorator is deleted. A
    // dock takes its decorator along.
    QWidget* dock = qobject_cast<QDockWidget*>(decorator->parentWidget());
    // Must come before the deletes, so that the panel, which belongs to its owner, does not go
    // down with the decorator.
    decorator->release();
    if (dock)
      delete dock;
    else
      delete decorator;
  }
  controller->setMainWindowBase(nullptr);
  return true;
}

bool MainWindowBase::closeController(Controller* controller) {
  auto it = std::find_if(m_open.begin(), m_open.end(), [controller](const auto& open) {
    return open->controller.get() == controller;
  });
  if (it == m_open.end())
    return false;
  Q_EMIT controllerClosing(controller);
  // Moved out and erased before it is destroyed on return, so a panel that closes others from its
  // destructor finds a consistent list.
  std::unique_ptr<Open> open = std::move(*it);
  m_open.erase(it);
  return true;
}

std::vector<Controller*> MainWindowBase::controllers() const {
  std::vector<Controller*> all;
  for (const auto& open : m_open)
    all.push_back(open->controller.get());
  return all;
}

Controller* MainWindowBase::controller(const std::string& name) const {
  for (const auto& open : m_open)
    if (open->name == name || AlgorithmControllerFactory::isRequestedName(name, open->name))
      return open->controller.get();
  return nullptr;
}

std::vector<Algorithm*> MainWindowBase::algorithmsOn(const Data* item) const {
  std::vector<Algorithm*> found;
  for (const auto& open : m_open)
    if (open->algorithm && open->uses(item))
      found.push_back(open->algorithm.get());
  return found;
}

std::vector<Algorithm*> MainWindowBase::algorithms() const {
  std::vector<Algorithm*> found;
  for (const auto& open : m_open)
    if (open->algorithm)
      found.push_back(open->algorithm.get());
  return found;
}

AlgorithmController* MainWindowBase::controllerOf(const Algorithm* algorithm) const {
  // The cast holds because only openAlgorithm fills in `algorithm`, always together with an
  // AlgorithmController.
  for (const auto& open : m_open)
    if (algorithm && open->algorithm.get() == algorithm)
      return static_cast<AlgorithmController*>(open->controller.get());
  return nullptr;
}

bool MainWindowBase::closeAlgorithm(const Algorithm* algorithm) {
  AlgorithmController* panel = controllerOf(algorithm);
  return panel && closeController(panel);
}

void MainWindowBase::closeUsersOf(const Data* item) {
  m_annotations->removeAnnotationsOf(item);
  // Closing one panel may close others (those it opened), so the list is read afresh.
  for (size_t i = m_open.size(); i-- > 0;)
    if (i < m_open.size() && m_open[i]->uses(item))
      closeController(m_open[i]->controller.get());
}

void MainWindowBase::updateDisplay() {
  DataList shown;
  for (Data* item : m_selection)
    if (isDataVisible(item))
      shown.add(item);
  // Items are kept in the order added, so the search from the end finds the newest visible one. If
  // all are hidden, the views get an empty list.
  if (shown.empty()) {
    const DataList all = data();
    for (size_t i = all.size(); i-- > 0;)
      if (isDataVisible(all[i])) {
        shown.add(all[i]);
        break;
      }
  }
  m_display->setData(shown);
}

Progress& MainWindowBase::progress() {
  // Created on first use; until then ofProgress cannot match this window.
  if (!m_progress)
    m_progress = std::make_unique<StatusBarProgress>(statusBar());
  return *m_progress;
}

// Only compares addresses and never dereferences `sink`.
MainWindowBase* MainWindowBase::ofProgress(const Progress* sink) {
  if (!sink)
    return nullptr;
  for (MainWindowBase* window : liveWindows())
    if (window->m_progress.get() == sink)
      return window;
  return nullptr;
}

}  // namespace Velkaron
