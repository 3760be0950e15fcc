/*
 * Keeps an ordered, owned list of interactions and offers events to them until one handles the
 * event.
 */
#include "sdk/gui/InteractiveView.h"

#include "sdk/gui/ViewInteraction.h"

#include <QEvent>

#include <algorithm>

namespace Velkaron::GUI {

InteractiveView::InteractiveView() = default;

InteractiveView::~InteractiveView() {
  // The list is emptied before the deletions, so code run by a destructor finds no half-deleted
  // entries in it.
  const std::vector<ViewInteraction*> owned = std::move(m_interactions);
  for (ViewInteraction* interaction : owned)
    delete interaction;
}

void InteractiveView::addInteraction(ViewInteraction* interaction, int position) {
  if (!interaction)
    return;
  // Removed first, so the position counts the remaining entries: moving A to 1 in A, B, C gives B,
  // A, C.
  std::erase(m_interactions, interaction);
  const auto size = static_cast<int>(m_interactions.size());
  const int at = position < 0 || position > size ? size : position;
  m_interactions.insert(m_interactions.begin() + at, interaction);
}

void InteractiveView::removeInteraction(ViewInteraction* interaction) {
  const auto it = std::find(m_interactions.begin(), m_interactions.end(), interaction);
  if (it == m_interactions.end())
    return;
  m_interactions.erase(it);
  delete interaction;
}

bool InteractiveView::offerToInteractions(QEvent* event) {
  if (event->type() != QEvent::Wheel && event->type() != QEvent::KeyPress)
    return false;
  // An interaction may remove interactions (itself too) while it handles the event.
  const std::vector<ViewInteraction*> order = m_interactions;
  // Each pointer from the copy is looked up in the current list before use, because an earlier
  // interaction may have deleted it.
  for (ViewInteraction* interaction : order)
    if (std::find(m_interactions.begin(), m_interactions.end(), interaction) != m_interactions.end() &&
        interaction->sceneEvent(event)) {
      event->accept();
      return true;
    }
  return false;
}

}  // namespace Velkaron::GUI
