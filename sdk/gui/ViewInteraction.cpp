/*
 * Default interaction: holds a reference to its view and reports every event unhandled.
 */
#include "sdk/gui/ViewInteraction.h"

namespace Velkaron::GUI {

ViewInteraction::ViewInteraction(InteractiveView& view) : m_view(view) {}

ViewInteraction::~ViewInteraction() = default;

bool ViewInteraction::sceneEvent(QEvent*) {
  return false;
}

}  // namespace Velkaron::GUI
