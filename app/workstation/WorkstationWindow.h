#pragma once

#include "sdk/core/write/OutputGate.h"
#include "sdk/gui/MainWindowBase.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QListWidget;
class QMenu;

namespace Velkaron {
class FusionWidget;
class WindowLevelWidget;
}  // namespace Velkaron

namespace Velkaron::App {

/// The workstation's window: the data list on the left, the views in the middle, the panels
/// on the right, and menus: File (Open, Save As, Settings, Quit) and one menu tree built from the menu
/// paths of every registered algorithm and data controller ("Ultrasound;Sweep Compounding"
/// is the entry "Sweep Compounding" in the menu "Ultrasound"). An entry is enabled when its
/// algorithm or data controller accepts the selected data. A toolbar above the views holds
/// the window and level of the 2D views and how they fuse a sweep with a CT; the data list's
/// context menu sets an image's modality.
class WorkstationWindow : public MainWindowBase {
  Q_OBJECT

public:
  explicit WorkstationWindow(QWidget* parent = nullptr);
  ~WorkstationWindow() override;

  /// Reads every item of a data file into the data model; false when the file cannot be read
  /// or holds nothing. Why goes into `error` when given, else into a message box (through the
  /// dialog seam).
  bool openFile(const QString& path, QString* error = nullptr);
  /// Asks for a file (File > Open) and opens it.
  void openFileDialog();
  /// Writes the selected data to a file of the type its extension names, as the command line
  /// writes its outputs (app/datafiles); false when nothing is selected or writing fails. Why
  /// goes into `error` when given, else into a message box. A file this session loaded is
  /// replaced only by a selection that holds data loaded from it (its save in place); every
  /// other write onto a loaded file, by a save or by an algorithm, is refused (OutputGate).
  bool saveSelection(const QString& path, QString* error = nullptr);
  /// Asks for a file name (File > Save As) and saves the selected data there.
  void saveSelectionDialog();
  /// Shows the settings dialog (File > Settings).
  void showSettings();

  /// Opens the panel of the algorithm `id` on `inputs`, in their order: they become the
  /// selection, and the algorithm is created on it as `velkaron run ID FILE...` creates it on
  /// the items of its files (a registration takes its sweep and its CT so). Null when the id
  /// is unknown, the inputs do not fit or the panel cannot be built; why goes into `error`
  /// when given, else into a message box.
  AlgorithmController* openAlgorithmOn(const std::string& id, const DataList& inputs, QString* error = nullptr);
  /// The same for the data controller `name`.
  DataController* openDataControllerOn(const std::string& name, const DataList& inputs, QString* error = nullptr);

  /// Builds the algorithm and data-controller menus from the FactoryRegistry (again).
  void rebuildMenus();
  /// The menu of a ';'-separated path below the menu bar (made when missing), e.g. "IO;Ultrasound".
  QMenu* menuOf(const QStringList& path);
  /// The action of the menu entry with this full path ("Ultrasound;Sweep Compounding"), or null.
  QAction* menuAction(const QString& menuPath) const;

  QListWidget* dataListWidget() const { return m_dataList; }
  /// The toolbar's window-and-level and fusion controls.
  WindowLevelWidget* windowLevelWidget() const { return m_windowLevel; }
  FusionWidget* fusionWidget() const { return m_fusion; }

  /// Says what `item` (an image set; other data are left alone) was imaged with, for files
  /// that do not say it (a MetaImage without a Modality line): the views open it again with
  /// the window of that modality and the menus offer what takes it. False for other data.
  bool setModality(Data* item, Data::Modality modality);
  /// The data list's context menu for `item`: "Modality" with one checkable entry per
  /// modality. The caller owns the menu.
  QMenu* createDataMenu(Data* item);

private:
  struct MenuEntry {
    QString path;
    QAction* action;
    std::function<bool(const DataList&)> accepts;
  };
  void updateDataList();
  void takeListSelection();
  void showSelectionInList();
  void updateMenuStates();
  /// Puts `problem` into `error` when given, else into a message box; returns false.
  bool reportProblem(const QString& title, const QString& problem, QString* error);

  /// The files this session loaded: every write onto one passes this gate.
  OutputGate m_session;
  /// The file each item still in the data model was loaded from.
  std::map<const Data*, std::string> m_loadedFrom;
  QListWidget* m_dataList = nullptr;
  WindowLevelWidget* m_windowLevel = nullptr;
  FusionWidget* m_fusion = nullptr;
  std::vector<QMenu*> m_builtMenus;
  std::vector<MenuEntry> m_entries;
  QAction* m_saveAction = nullptr;
  bool m_syncingSelection = false;
};

}  // namespace Velkaron::App
