/*
 * Shows loaded data in a list and offers the algorithms and panels that accept the current
 * selection. The base class holds the data and the selection; the list and the menus only mirror
 * them and are refreshed from its signals dataChanged and selectionChanged. Selection travels both
 * ways between list and base class, with m_syncingSelection breaking the loop. Opening a file
 * records where each item came from, which saving uses to recognise a save in place. rebuildMenus
 * creates the entries from the registered factories, and updateMenuStates enables or disables
 * them.
 */
#include "app/workstation/WorkstationWindow.h"

#include "app/datafiles/DataFiles.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/FusionWidget.h"
#include "sdk/gui/WindowLevelWidget.h"
#include "sdk/gui/SettingsDialogWidget.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QApplication>
#include <QDockWidget>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include <algorithm>
#include <exception>

namespace Velkaron::App {

namespace {

/// What the list says about an item beside its name: a volume's size in voxels
/// ("256 x 256 x 180"), the number of frames of an image set, the points of a point cloud.
QString kindText(const Data& item) {
  if (const auto* cloud = dynamic_cast<const PointCloud*>(&item))
    return cloud->size() == 1 ? QObject::tr("1 point") : QObject::tr("%1 points").arg(cloud->size());
  if (const auto* set = dynamic_cast<const SharedImageSet*>(&item)) {
    // The size test comes first, so get(0) is not reached for an empty set, which reads "0
    // frames". One image of several slices shows its voxels; one image with a single slice reads
    // "1 frame", and several volumes are counted as frames.
    if (set->size() == 1 && set->get(0)->slices() > 1) {
      const SharedImage& volume = *set->get(0);
      return QObject::tr("%1 x %2 x %3").arg(volume.width()).arg(volume.height()).arg(volume.slices());
    }
    return set->size() == 1 ? QObject::tr("1 frame") : QObject::tr("%1 frames").arg(set->size());
  }
  return QObject::tr("data");
}

/// The modalities a user can give an image, with their names in the data list's menu.
const std::vector<std::pair<Data::Modality, const char*>>& modalityNames() {
  static const std::vector<std::pair<Data::Modality, const char*>> names = {
    {Data::Modality::None, QT_TRANSLATE_NOOP("WorkstationWindow", "None")},
    {Data::Modality::CT, QT_TRANSLATE_NOOP("WorkstationWindow", "CT")},
    {Data::Modality::MRI, QT_TRANSLATE_NOOP("WorkstationWindow", "MR")},
    {Data::Modality::Ultrasound, QT_TRANSLATE_NOOP("WorkstationWindow", "Ultrasound")},
    {Data::Modality::XRay, QT_TRANSLATE_NOOP("WorkstationWindow", "X-ray")},
    {Data::Modality::Label, QT_TRANSLATE_NOOP("WorkstationWindow", "Label map")},
  };
  return names;
}

/// An item as messages name it: "'demo-ct' [256 x 256 x 180, CT]".
QString messageText(const Data& item) {
  QString kind = kindText(item);
  // None is skipped, so an item without a modality shows its kind alone, as in "'scan' [1 frame]".
  for (const auto& [modality, name] : modalityNames())
    if (modality != Data::Modality::None && modality == item.modality())
      kind += ", " + QObject::tr(name);
  const QString name = item.name().empty() ? QObject::tr("(unnamed)") : QString::fromStdString(item.name());
  return QString("'%1' [%2]").arg(name, kind);
}

/// The data a panel was asked for, for the message that says why it did not open.
QString messageText(const DataList& items) {
  if (items.empty())
    return QObject::tr("no data");
  QStringList texts;
  for (const Data* item : items)
    texts << messageText(*item);
  return texts.join(", ");
}

/// Whether a menu entry's or an algorithm's test accepts `data`; a test that throws says no.
bool acceptsSafely(const std::function<bool(const DataList&)>& accepts, const DataList& data) {
  try {
    // An entry without a test is refused without a call. Since an exception also becomes a no, one
    // faulty test cannot stop updateMenuStates from going through the other entries.
    return accepts && accepts(data);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

WorkstationWindow::WorkstationWindow(QWidget* parent) : MainWindowBase(parent) {
  setWindowTitle(tr("Velkaron Workstation"));
  // openFile adds the files behind the loaded data to this gate as inputs.
  m_session.open(OutputGate::Staging::None);
  // The map is keyed by address. An entry left behind could match a later item allocated at the
  // same address, and saving that item would then be taken for a save in place.
  connect(this, &MainWindowBase::dataAboutToBeRemoved, this, [this](Data* item) { m_loadedFrom.erase(item); });
  // The frame view, then three MPR views and a 3D view of the same data.
  display()->addViewGroup();
  m_dataList = new QListWidget(this);
  m_dataList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* dock = new QDockWidget(tr("Data"), this);
  // Qt's saveState and restoreState recognise docks and tool bars by their object names.
  dock->setObjectName("data");
  dock->setWidget(m_dataList);
  // DockWidgetClosable is left out, so the user can move or float the list but not close it.
  dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  addDockWidget(Qt::LeftDockWidgetArea, dock);
  m_dataList->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(m_dataList, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QListWidgetItem* row = m_dataList->itemAt(at);
    // A click beside the rows gives no row, and an item that is not an image set gives no menu;
    // both end without a popup.
    QMenu* menu = row ? createDataMenu(reinterpret_cast<Data*>(row->data(Qt::UserRole).value<quintptr>())) : nullptr;
    if (!menu)
      return;
    // popup returns at once while the menu stays open, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_dataList->viewport()->mapToGlobal(at));
  });

  auto* viewBar = addToolBar(tr("View"));
  viewBar->setObjectName("view");
  viewBar->setMovable(false);
  m_windowLevel = new WindowLevelWidget(display(), viewBar);
  viewBar->addWidget(m_windowLevel);
  viewBar->addSeparator();
  m_fusion = new FusionWidget(display(), viewBar);
  viewBar->addWidget(m_fusion);

  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(tr("&Open..."), this, &WorkstationWindow::openFileDialog, QKeySequence::Open);
  m_saveAction = file->addAction(tr("Save &As..."), this, &WorkstationWindow::saveSelectionDialog, QKeySequence::SaveAs);
  // Nothing is selected yet; from here on updateMenuStates keeps the action in step with the
  // selection.
  m_saveAction->setEnabled(false);
  file->addAction(tr("&Settings..."), this, &WorkstationWindow::showSettings);
  file->addSeparator();
  file->addAction(tr("&Quit"), this, &QWidget::close, QKeySequence::Quit);
  // Frame selection of the selected sweeps; panels that set the selection themselves
  // disable it while they do.
  QMenu* frames = menuBar()->addMenu(tr("F&rames"));
  frames->addAction(frameSelectionAction());

  connect(this, &MainWindowBase::dataChanged, this, &WorkstationWindow::updateDataList);
  connect(this, &MainWindowBase::selectionChanged, this, [this] {
    showSelectionInList();
    updateMenuStates();
  });
  connect(m_dataList, &QListWidget::itemSelectionChanged, this, &WorkstationWindow::takeListSelection);
}

WorkstationWindow::~WorkstationWindow() {
  // The list refers to data the base class is about to destroy.
  disconnect(m_dataList, nullptr, this, nullptr);
}

// Loads a file and hands its items to the window. An empty file and an exception both leave their
// text in problem and end in the one report at the bottom; success returns from inside the try
// block.
bool WorkstationWindow::openFile(const QString& path, QString* error) {
  QString problem;
  try {
    const std::string file = path.toStdString();
    OwningDataList items = loadDataFile(file);
    if (!items.empty()) {
      for (const std::string& read : filesRead(file))
        m_session.addInput(read, "a file this session loaded");
      // The origins are recorded while items still owns the data, because the next step moves the
      // list away.
      for (const Data* item : items.asDataList())
        m_loadedFrom[item] = file;
      addData(std::move(items));
      return true;
    }
    problem = tr("%1 holds no data.").arg(path);
  } catch (const std::exception& failure) {
    problem = QString::fromUtf8(failure.what());
  }
  return reportProblem(tr("Open"), problem, error);
}

// With an error pointer the text goes to the caller and no dialog appears; without one the user
// sees a dialog. The result is false in both cases, so a failing method can return this call
// directly.
bool WorkstationWindow::reportProblem(const QString& title, const QString& problem, QString* error) {
  if (error)
    *error = problem;
  else
    Dialogs::critical(this, title, problem);
  return false;
}

/// The file dialogs' filter: "Data files (*.vkf *.mha ...)".
static QString dataFileFilter(const std::vector<std::string>& extensions) {
  QStringList patterns;
  for (const std::string& extension : extensions)
    patterns << "*" + QString::fromStdString(extension);
  return WorkstationWindow::tr("Data files (%1)").arg(patterns.join(' '));
}

void WorkstationWindow::openFileDialog() {
  const QString path = Dialogs::getOpenFileName(this, tr("Open data"), {}, dataFileFilter(readableExtensions()));
  // A cancelled dialog gives an empty path, which is no error.
  if (!path.isEmpty())
    openFile(path);
}

// Writes the selected data to path through an OutputGate of its own, apart from m_session. An
// empty selection is refused before any file is looked at.
bool WorkstationWindow::saveSelection(const QString& path, QString* error) {
  if (selectedData().empty())
    return reportProblem(tr("Save As"), tr("Select the data to save first."), error);
  const std::string file = path.toStdString();
  // Saving data onto the file it was loaded from is its save in place; onto another loaded
  // file, it would replace data the selection does not hold.
  bool inPlace = false;
  // Items with no entry in m_loadedFrom, such as results computed in the session, do not make the
  // save one in place. The paths are compared by OutputGate::sameFile rather than as text.
  for (const Data* item : selectedData())
    if (const auto from = m_loadedFrom.find(item); from != m_loadedFrom.end())
      inPlace = inPlace || OutputGate::sameFile(from->second, file);
  try {
    OutputGate save;
    // One path may stand for several files, so each target is registered before the check.
    for (OutputGate::Target& target : filesWritten(file, "Save As"))
      save.addOutput(std::move(target), inPlace);
    save.check();
    save.open();
    saveDataFile(selectedData(), file);
    // Reached only when saveDataFile did not throw; a failure goes to the catch block with nothing
    // committed.
    save.commit();
    return true;
  } catch (const std::exception& failure) {
    return reportProblem(tr("Save As"), QString::fromUtf8(failure.what()), error);
  }
}

void WorkstationWindow::saveSelectionDialog() {
  const QString path = Dialogs::getSaveFileName(this, tr("Save data"), {}, dataFileFilter(writableExtensions()));
  if (!path.isEmpty())
    saveSelection(path);
}

bool WorkstationWindow::setModality(Data* item, Data::Modality modality) {
  // The item may have gone while a menu offering it was open.
  auto* set = data().contains(item) ? dynamic_cast<SharedImageSet*>(item) : nullptr;
  if (!set)
    return false;
  set->setModality(modality);
  display()->resetWindowLevel(set);
  // An algorithm's test may depend on the modality, so the entries are asked again although the
  // selection is the same.
  updateMenuStates();
  return true;
}

// Builds the context menu for an image set and returns null for other data. The window is the
// menu's parent, but the caller arranges for it to be deleted on closing.
QMenu* WorkstationWindow::createDataMenu(Data* item) {
  auto* set = dynamic_cast<SharedImageSet*>(item);
  if (!set)
    return nullptr;
  auto* menu = new QMenu(this);
  QMenu* modalities = menu->addMenu(tr("Modality"));
  for (const auto& [modality, name] : modalityNames()) {
    QAction* action = modalities->addAction(tr(name));
    action->setCheckable(true);
    action->setChecked(set->modality() == modality);
    const Data::Modality chosen = modality;
    // The action keeps only the item's address; setModality checks that it is still in the data
    // before using it.
    connect(action, &QAction::triggered, this, [this, item, chosen] { setModality(item, chosen); });
  }
  return menu;
}

// Selects inputs, then opens the algorithm on the selection. The checks run from the cheapest to
// the dearest, and each failure has its own message: unknown id, refused data, or a panel that did
// not open. An unknown id leaves the selection untouched, while the later failures leave inputs
// selected.
AlgorithmController* WorkstationWindow::openAlgorithmOn(const std::string& id, const DataList& inputs,
                                                        QString* error) {
  const QString name = QString::fromStdString(id);
  const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::instance().algorithmDescriptor(id);
  if (!descriptor) {
    const QString meant = QString::fromStdString(FactoryRegistry::instance().algorithmIdSuggestion(id));
    reportProblem(tr("Algorithms"), tr("There is no algorithm %1%2.").arg(name, meant), error);
    return nullptr;
  }
  setSelectedData(inputs);
  // The test and the messages use selectedData(), what the window really holds after the call
  // above, rather than the argument.
  if (!acceptsSafely(descriptor->isCompatible, selectedData())) {
    reportProblem(tr("Algorithms"), tr("%1 does not accept %2.").arg(name, messageText(selectedData())), error);
    return nullptr;
  }
  AlgorithmController* panel = openAlgorithm(id);
  if (!panel)
    reportProblem(tr("Algorithms"),
                  tr("%1 could not be opened on %2 (the log says why).").arg(name, messageText(selectedData())), error);
  return panel;
}

// Works like openAlgorithmOn, but has no test of the data beforehand: a null panel is what tells
// that the selection was not taken.
DataController* WorkstationWindow::openDataControllerOn(const std::string& name, const DataList& inputs,
                                                        QString* error) {
  const FactoryRegistry& registry = FactoryRegistry::instance();
  if (!registry.hasDataController(name)) {
    const QString meant = QString::fromStdString(registry.dataControllerSuggestion(name));
    reportProblem(tr("Panels"), tr("There is no panel %1%2.").arg(QString::fromStdString(name), meant), error);
    return nullptr;
  }
  setSelectedData(inputs);
  DataController* panel = openDataController(name);
  if (!panel)
    reportProblem(tr("Panels"),
                  tr("No panel %1 takes %2.").arg(QString::fromStdString(name), messageText(selectedData())), error);
  return panel;
}

void WorkstationWindow::showSettings() {
  SettingsDialogWidget dialog(this);
  // Nobody is notified when the dialog is cancelled.
  if (Dialogs::exec(dialog) == QDialog::Accepted)
    notifySettingsChanged();
}

// Walks down the menu titles in path, creating the menus that do not exist yet, and returns the
// last one. With {"Tracking", "Tools"} it looks for "Tracking" in the menu bar and then for
// "Tools" inside it. An empty path gives null, which addEntry avoids by passing "Other".
QMenu* WorkstationWindow::menuOf(const QStringList& path) {
  QMenu* menu = nullptr;
  for (const QString& name : path) {
    const QList<QAction*> actions = menu ? menu->actions() : menuBar()->actions();
    QMenu* found = nullptr;
    for (QAction* action : actions)
      if (action->menu() && action->menu()->title() == name)
        found = action->menu();
    if (!found) {
      found = menu ? menu->addMenu(name) : menuBar()->addMenu(name);
      if (!menu)
        m_builtMenus.push_back(found);  // submenus belong to their menu and go with it
    }
    menu = found;
  }
  return menu;
}

// The path must match the registered one exactly, semicolons included and without the "
// (experimental)" suffix, which only the visible text carries. An unknown path gives null.
QAction* WorkstationWindow::menuAction(const QString& menuPath) const {
  for (const MenuEntry& entry : m_entries)
    if (entry.path == menuPath)
      return entry.action;
  return nullptr;
}

// Throws the built menus away and makes them anew from the registry. It must run again whenever
// factories are added or removed, since the entries keep pointers to them.
void WorkstationWindow::rebuildMenus() {
  for (QMenu* menu : m_builtMenus)
    delete menu;
  m_builtMenus.clear();
  // The entries' actions died with their menus above, so these pointers must go before anything
  // reads them.
  m_entries.clear();

  auto addEntry = [this](const std::string& menuPath, const QString& suffix, std::function<void()> open,
                         std::function<bool(const DataList&)> accepts) {
    QStringList path = QString::fromStdString(menuPath).split(';', Qt::SkipEmptyParts);
    if (path.isEmpty())
      return;
    // The last part names the entry and the rest the menus: "Tracking;Tracking Properties" puts
    // "Tracking Properties" into "Tracking". A path of one part lands in "Other".
    const QString name = path.takeLast();
    QMenu* menu = path.isEmpty() ? menuOf({tr("Other")}) : menuOf(path);
    QAction* action = menu->addAction(name + suffix);
    connect(action, &QAction::triggered, this, std::move(open));
    m_entries.push_back({QString::fromStdString(menuPath), action, std::move(accepts)});
  };

  const FactoryRegistry& registry = FactoryRegistry::instance();
  for (const AlgorithmFactory* factory : registry.algorithmFactories())
    for (const AlgorithmFactory::Descriptor* descriptor : factory->algorithmDescriptors()) {
      if (descriptor->attributes.test(AlgorithmFactory::Attribute::Hidden))
        continue;
      // The lambda runs long after this loop, so it captures a copy of the id and looks the
      // descriptor up again when triggered.
      const std::string id = descriptor->id;
      const QString suffix =
        descriptor->attributes.test(AlgorithmFactory::Attribute::Experimental) ? tr(" (experimental)") : QString();
      addEntry(descriptor->menuPath, suffix, [this, id] { openAlgorithmOn(id, selectedData()); },
               descriptor->isCompatible);
    }
  for (const AlgorithmControllerFactory* factory : registry.controllerFactories())
    for (const std::string& name : factory->dataControllerNames())
      addEntry(name, {}, [this, name] { openDataControllerOn(name, selectedData()); }, [factory, name](const DataList& data) {
        const auto names = factory->compatibleDataControllers(data);
        return std::find(names.begin(), names.end(), name) != names.end();
      });
  // New actions start out enabled, so they are tested against the present selection at once.
  updateMenuStates();
}

void WorkstationWindow::updateMenuStates() {
  const DataList& selection = selectedData();
  m_saveAction->setEnabled(!selection.empty());
  for (const MenuEntry& entry : m_entries)
    entry.action->setEnabled(acceptsSafely(entry.accepts, selection));
}

// Rebuilds the rows from the data. The flag keeps the list's own signals during clear() from
// reaching the window as an empty selection; it must be down again before showSelectionInList,
// which otherwise returns at once and leaves the new rows unselected.
void WorkstationWindow::updateDataList() {
  m_syncingSelection = true;
  m_dataList->clear();
  for (Data* item : data()) {
    const QString name = item->name().empty() ? tr("(unnamed)") : QString::fromStdString(item->name());
    auto* row = new QListWidgetItem(QString("%1  [%2]").arg(name, kindText(*item)), m_dataList);
    // The row stores the item's address as an integer. It is valid only while the data lives, so
    // the list has to be rebuilt after each change of the data.
    row->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
  }
  m_syncingSelection = false;
  showSelectionInList();
}

// Carries the list's selection to the window. The items come in the order of the rows, not in the
// order they were clicked.
void WorkstationWindow::takeListSelection() {
  if (m_syncingSelection)
    return;
  DataList selection;
  for (int i = 0; i < m_dataList->count(); ++i)
    if (m_dataList->item(i)->isSelected())
      selection.add(reinterpret_cast<Data*>(m_dataList->item(i)->data(Qt::UserRole).value<quintptr>()));
  // With the flag up, the selectionChanged handler leaves the list alone and still updates the
  // menus.
  m_syncingSelection = true;
  setSelectedData(selection);
  m_syncingSelection = false;
}

// Carries the window's selection to the list, the opposite way to takeListSelection. Each
// setSelected may emit itemSelectionChanged; without the flag the first one would send a
// half-updated selection back to the window.
void WorkstationWindow::showSelectionInList() {
  if (m_syncingSelection)
    return;
  m_syncingSelection = true;
  const DataList& selection = selectedData();
  for (int i = 0; i < m_dataList->count(); ++i) {
    auto* item = reinterpret_cast<Data*>(m_dataList->item(i)->data(Qt::UserRole).value<quintptr>());
    // Rows missing from the selection are deselected explicitly, so an earlier selection does not
    // linger.
    m_dataList->item(i)->setSelected(std::find(selection.begin(), selection.end(), item) != selection.end());
  }
  m_syncingSelection = false;
}

}  // namespace Velkaron::App
