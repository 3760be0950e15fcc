/*
 * Routes a view's events to overridable handlers and keeps the links to listeners. Each link is
 * stored on both sides, in the manipulator and in the listener, so whichever dies first can remove
 * itself from the other.
 */
#include "sdk/gui/Manipulator.h"

#include "sdk/gui/ManipulatorListener.h"

#include <QContextMenuEvent>
#include <QEvent>

#include <algorithm>

namespace Velkaron {

Manipulator::Manipulator() = default;

Manipulator::~Manipulator() {
  for (ManipulatorListener* listener : m_listeners) {
    auto& known = listener->m_manipulators;
    known.erase(std::remove(known.begin(), known.end(), this), known.end());
  }
}

bool Manipulator::sceneEvent(QEvent*, const GlView&) {
  return false;
}

bool Manipulator::requiresFocus() {
  return false;
}

// Context-menu events never reach sceneEvent, even if openContextMenu declines them. The type
// check makes the static_cast valid.
bool Manipulator::handleInputEvent(QEvent* event, const GlView& view) {
  if (!event)
    return false;
  if (event->type() == QEvent::ContextMenu)
    return openContextMenu(static_cast<QContextMenuEvent*>(event), view);
  return sceneEvent(event, view);
}

bool Manipulator::openContextMenu(QContextMenuEvent*, const GlView&) {
  return false;
}

void Manipulator::addListener(ManipulatorListener* listener) {
  if (!listener || std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
    return;
  m_listeners.push_back(listener);
  listener->m_manipulators.push_back(this);
}

// Does nothing for an unknown listener, so repeated removal is harmless.
void Manipulator::removeListener(ManipulatorListener* listener) {
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it == m_listeners.end())
    return;
  m_listeners.erase(it);
  auto& known = listener->m_manipulators;
  known.erase(std::remove(known.begin(), known.end(), this), known.end());
}

void Manipulator::notifyListeners(const QEvent* cause) {
  // A listener may remove itself (or others) while being told.
  const std::vector<ManipulatorListener*> listeners = m_listeners;
  // Walks a copy but checks the current list before each call, so a listener removed, or
  // destroyed, by an earlier one is skipped; one added meanwhile waits for the next notification.
  for (ManipulatorListener* listener : listeners)
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
      listener->onManipulatorChanged(*this, cause);
}

}  // namespace Velkaron
