#pragma once

#include "sdk/gui/GuiExport.h"

#include <vector>

class QContextMenuEvent;
class QEvent;

namespace Velkaron {

class GlView;
class ManipulatorListener;

/// Turns a view's input events into changes of what it manipulates (an annotation, a pose).
///
/// A view hands each mouse, wheel, key, enter and leave event to handleInputEvent of its
/// manipulators, the last added first, until one handles it. While a manipulator
/// requiresFocus() (in the middle of a drag), it gets every event of that view first and
/// alone. An exception out of a manipulator is caught by the view and logged; it does not
/// reach the event loop.
class VELKARON_GUI_EXPORT Manipulator {
public:
  Manipulator();
  virtual ~Manipulator();
  Manipulator(const Manipulator&) = delete;
  Manipulator& operator=(const Manipulator&) = delete;

  /// An event of `view`; true when handled. The default handles nothing.
  virtual bool sceneEvent(QEvent* event, const GlView& view);
  /// True while the manipulator wants every event of its view (a drag in progress).
  virtual bool requiresFocus();
  /// What the view calls: a context-menu event goes to openContextMenu, every other event
  /// to sceneEvent.
  virtual bool handleInputEvent(QEvent* event, const GlView& view);
  /// Shows a context menu for the event; true when it did. The default shows none.
  virtual bool openContextMenu(QContextMenuEvent* event, const GlView& view);

  /// Listeners are not owned; adding one twice adds it once.
  void addListener(ManipulatorListener* listener);
  void removeListener(ManipulatorListener* listener);
  const std::vector<ManipulatorListener*>& listeners() const { return m_listeners; }
  /// Calls every listener, in the order they were added.
  void notifyListeners(const QEvent* cause = nullptr);

private:
  std::vector<ManipulatorListener*> m_listeners;
};

}  // namespace Velkaron
