#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"

#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

class QAction;

namespace Velkaron {

class Algorithm;
class AlgorithmController;
class AnnotationModel;
class Controller;
class Data;
class DataController;
class DisplayWidgetMulti;
class Progress;
class StatusBarProgress;

/// The frame of a workstation: the data model, the selection, the views, and the panels of
/// the open algorithms and data controllers.
///
/// The data model owns its items (an OwningDataList). Opening an algorithm creates it by full
/// id on the selection through the FactoryRegistry, asks the controller factories for its
/// panel (the generic DefaultAlgorithmController when none has one), calls the panel's init()
/// and shows it (showController). The window owns open algorithms and their panels; closing
/// destroys the panel, then the algorithm. Removing a data item first closes every panel
/// whose algorithm or data uses it.
class VELKARON_GUI_EXPORT MainWindowBase : public QMainWindow, public SignalReceiver {
  Q_OBJECT

public:
  explicit MainWindowBase(QWidget* parent = nullptr);
  ~MainWindowBase() override;

  /// Bits of the window's option word (options()); values fixed, docs/sdk.md.
  enum Option : unsigned {
    SelectAddedData = 1u << 0,  ///< data added to the data model becomes the selection
  };
  /// The option word; every option is on in a new window.
  unsigned options() const { return m_options; }
  void setOptions(unsigned options) { m_options = options; }

  // -- data model ----------------------------------------------------------------------
  /// Adds an item (null is ignored) and, with SelectAddedData, selects it.
  Data* addData(std::unique_ptr<Data> item);
  /// Adds every item of the list; with SelectAddedData the last one added is selected.
  void addData(OwningDataList items);
  /// Takes an item out of the data model and hands it over (null when it is not there).
  std::unique_ptr<Data> takeData(Data* item);
  /// Removes and destroys an item; false when it is not there.
  bool removeData(Data* item);
  /// Every item, in the order added.
  DataList data() const { return m_data.asDataList(); }
  bool contains(const Data* item) const;

  /// Items shown in the views; every item is visible when added.
  bool isDataVisible(const Data* item) const;
  void setDataVisible(Data* item, bool visible);

  // -- selection -----------------------------------------------------------------------
  const DataList& selectedData() const { return m_selection; }
  /// Selects the items of `selection` that are in the data model, emits selectionChanged and
  /// calls every open panel's onSelectedDataChanged with the new selection.
  void setSelectedData(const DataList& selection);

  // -- algorithms and panels -----------------------------------------------------------
  /// Creates the algorithm `fullId` on the selection and opens its panel. Null (with a log
  /// line, level 3, category "MainWindowBase") when the id is unknown or the selection does
  /// not fit.
  AlgorithmController* openAlgorithm(const std::string& fullId);
  /// Opens the panel for an algorithm made elsewhere; the window takes both over.
  AlgorithmController* openAlgorithm(std::unique_ptr<Algorithm> algorithm);
  /// Opens the data controller `name` on the selection; null when no factory has one that
  /// accepts it.
  DataController* openDataController(const std::string& name);
  /// Closes (destroys) a panel and, for an algorithm panel, its algorithm; false when it is
  /// not open here.
  bool closeController(Controller* controller);
  /// Takes in a panel that another panel owns and embeds: the window becomes its main window,
  /// calls its init(), puts it in a DefaultControllerDecorator at the end of `container`'s
  /// layout (a dock of its own without container) and tells it about selection changes.
  /// The window does not own it; its owner takes it back with removeController.
  void addController(Controller* controller, QWidget* container = nullptr);
  /// Takes a panel of addController out again (its decorator is deleted, the panel is left
  /// without parent); false when it was not added.
  bool removeController(Controller* controller);
  /// The open algorithms whose input data hold `item`, oldest first.
  std::vector<Algorithm*> algorithmsOn(const Data* item) const;
  /// The open algorithms, oldest first.
  std::vector<Algorithm*> algorithms() const;
  /// The open algorithms of type T, oldest first.
  template <typename T>
  std::vector<T*> openAlgorithms() const {
    std::vector<T*> found;
    for (Algorithm* algorithm : algorithms())
      if (auto* typed = dynamic_cast<T*>(algorithm))
        found.push_back(typed);
    return found;
  }
  /// The panel of an open algorithm; null when the algorithm is not open here.
  AlgorithmController* controllerOf(const Algorithm* algorithm) const;
  /// Closes an open algorithm and its panel; false when it is not open here.
  bool closeAlgorithm(const Algorithm* algorithm);
  /// The open panels, oldest first.
  std::vector<Controller*> controllers() const;
  /// The open panel of that name: an algorithm's full id or a data controller's name (its
  /// registered name or last component); null when none is open.
  Controller* controller(const std::string& name) const;

  DisplayWidgetMulti* display() const { return m_display; }
  /// Where long work started from the window reports its progress: a bar in the status bar.
  Progress& progress();
  /// The live main window whose progress() is `sink`, or null: an algorithm given the
  /// window's progress sink reaches the window through it (for annotations of its own).
  static MainWindowBase* ofProgress(const Progress* sink);
  /// The annotations drawn on the data, each tied to its data set.
  AnnotationModel& annotationModel() const { return *m_annotations; }
  /// Asks the views to show the visible selection (or, without one, the newest visible
  /// item) and to render again.
  void updateDisplay();
  /// Tells the panels that the global settings changed (settingsChanged).
  void notifySettingsChanged() { Q_EMIT settingsChanged(); }

  // -- frames of image sets ------------------------------------------------------------
  /// The window's frame-selection tool ("Toggle Frame Selection"): triggering it runs
  /// toggleFocusFrameSelection. A panel that sets the frame selection itself disables the
  /// action while it does; menus and tool bars may show it.
  QAction* frameSelectionAction() const { return m_frameSelectionAction; }
  /// The focus frame of every selected image set with frames enters its frame selection, or
  /// leaves it when it was selected.
  void toggleFocusFrameSelection();

  // -- runs ----------------------------------------------------------------------------
  /// A panel reports a finished run of its algorithm: logged (level 2, or 3 when it failed;
  /// category "MainWindowBase") and emitted as algorithmFinished.
  void notifyAlgorithmFinished(Algorithm* algorithm, bool success);

Q_SIGNALS:
  void dataChanged();
  /// Right before an item leaves the data model (and is destroyed by removeData).
  void dataAboutToBeRemoved(Velkaron::Data* item);
  /// After the global settings were changed (the settings dialog was accepted).
  void settingsChanged();
  void selectionChanged();
  void controllerOpened(Velkaron::Controller* controller);
  /// Right before the panel is destroyed.
  void controllerClosing(Velkaron::Controller* controller);
  /// From notifyAlgorithmFinished.
  void algorithmFinished(Velkaron::Algorithm* algorithm, bool success);

protected:
  /// Puts an opened panel on screen. The default shows it in a dock on the right.
  virtual void showController(Controller* controller);

private:
  struct Open;
  Controller* adopt(std::unique_ptr<Open> open);
  void closeUsersOf(const Data* item);
  void onItemDeleted(Data* item);
  /// Emits selectionChanged and tells every open panel the new selection.
  void notifySelectionChanged();

  OwningDataList m_data;
  DataList m_selection;
  std::vector<const Data*> m_hidden;
  std::vector<std::unique_ptr<Open>> m_open;
  std::vector<Controller*> m_embedded;
  DisplayWidgetMulti* m_display = nullptr;
  std::unique_ptr<AnnotationModel> m_annotations;
  unsigned m_options = SelectAddedData;
  std::unique_ptr<StatusBarProgress> m_progress;
  QAction* m_frameSelectionAction = nullptr;
};

}  // namespace Velkaron
