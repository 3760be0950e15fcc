#pragma once

#include "sdk/gui/GuiExport.h"

#include <vector>

class QEvent;

namespace Velkaron {

class Manipulator;

/// Is told when a manipulator changed what it manipulates (a drag step, a placed point).
/// A listener that dies first unregisters itself from its manipulators, and a manipulator
/// that dies first forgets its listeners.
class VELKARON_GUI_EXPORT ManipulatorListener {
public:
  ManipulatorListener();
  virtual ~ManipulatorListener();
  ManipulatorListener(const ManipulatorListener&) = delete;
  ManipulatorListener& operator=(const ManipulatorListener&) = delete;

  /// `cause` is the event that led to the change, or null when the manipulator gives none.
  virtual void onManipulatorChanged(Manipulator& manipulator, const QEvent* cause) = 0;

private:
  friend class Manipulator;
  std::vector<Manipulator*> m_manipulators;
};

}  // namespace Velkaron
