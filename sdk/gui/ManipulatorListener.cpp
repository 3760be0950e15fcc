/*
 * Unregisters a dying listener from its manipulators, walking a copy because removeListener erases
 * from m_manipulators during the loop.
 */
#include "sdk/gui/ManipulatorListener.h"

#include "sdk/gui/Manipulator.h"

namespace Velkaron {

ManipulatorListener::ManipulatorListener() = default;

ManipulatorListener::~ManipulatorListener() {
  const std::vector<Manipulator*> manipulators = m_manipulators;
  for (Manipulator* manipulator : manipulators)
    manipulator->removeListener(this);
}

}  // namespace Velkaron
