#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"

#include <QWidget>

#include <exception>
#include <string>
#include <vector>

namespace Velkaron {

class Algorithm;
class DefaultControllerDecorator;
class MainWindowBase;

/// Base of every panel: a widget that the main window shows beside its views.
///
/// Panels are made in two steps. The constructor builds nothing that depends on virtual
/// functions; the main window (or whoever shows the panel) calls init() once after it set
/// itself with setMainWindowBase(), and init() builds the widgets, so that subclasses can
/// take part through virtual functions.
class VELKARON_GUI_EXPORT Controller : public QWidget, public SignalReceiver {
  Q_OBJECT

public:
  explicit Controller(QWidget* parent = nullptr);
  ~Controller() override;

  /// Builds the panel's widgets; called once, after construction. The default does nothing.
  virtual void init();

  /// Where the main window puts the panel. NoPanel (0): the controller shows no widget of its
  /// own; it works through dialogs and closes itself.
  enum Location : int { NoPanel = 0, Docked = 1 };
  virtual std::vector<int> supportedLocations() const { return {Docked}; }
  virtual int preferredLocation() const { return Docked; }
  /// The title the main window shows for the panel.
  virtual QString title() const;
  void setTitle(const QString& title);

  /// The main window the panel belongs to; null while it stands alone (tests, dialogs).
  MainWindowBase* mainWindowBase() const { return m_mainWindow; }
  void setMainWindowBase(MainWindowBase* mainWindow) { m_mainWindow = mainWindow; }

  /// The frame the main window put around the panel when another panel embeds it
  /// (MainWindowBase::addController); null otherwise.
  DefaultControllerDecorator* decorator() const { return m_decorator; }
  void setDecorator(DefaultControllerDecorator* decorator) { m_decorator = decorator; }

  /// Asks the main window's views to draw again (nothing without a main window).
  void updateDisplay() const;

  /// Called by the main window after its data selection changed, with the new selection.
  /// The default does nothing.
  virtual void onSelectedDataChanged(const DataList& selected);
  /// Called by the main window after data was shown or hidden, with the data now visible.
  /// The default does nothing.
  virtual void onVisibleDataChanged(const DataList& visible);

Q_SIGNALS:
  /// The panel asks to be closed (after its work is done, or by the user).
  void closeRequested();

protected:
  /// Computes `algorithm` (the panel's own, or one it drives) as a run of this panel: the one
  /// way a panel computes. The files the algorithm writes itself (Algorithm::filesToWrite)
  /// pass an OutputGate: a target that is a file the session loaded, a FIFO or read-only is
  /// refused before compute(), and they replace their targets only when it succeeds. A refusal
  /// or an exception out of compute() is logged and shown (showFailure); the status is then
  /// Algorithm::Error. Returns the status.
  int computeThroughGate(Algorithm& algorithm);
  /// computeThroughGate without the message: throws the refusal or compute()'s exception.
  static int computeInGate(Algorithm& algorithm);
  /// Logs why a run of this panel failed (level 4, category "Controller") and shows it in a
  /// message box through the dialog seam.
  void showFailure(const std::exception& failure);

private:
  MainWindowBase* m_mainWindow = nullptr;
  DefaultControllerDecorator* m_decorator = nullptr;
  QString m_title;
};

}  // namespace Velkaron
