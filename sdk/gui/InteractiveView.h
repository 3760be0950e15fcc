#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/gui/View.h"

#include <vector>

class QEvent;

namespace Velkaron::GUI {

class ViewInteraction;

/// A view whose wheel events and key presses are offered to a list of interactions before the
/// view handles them itself. The view owns its interactions.
class VELKARON_GUI_EXPORT InteractiveView : public View {
public:
  InteractiveView();
  ~InteractiveView() override;

  /// Takes `interaction` over and inserts it at `position` (0 first; past the end or negative:
  /// last). An interaction already in the list is only moved.
  void addInteraction(ViewInteraction* interaction, int position = -1);
  /// Deletes `interaction` when it is one of the view's; others are left alone.
  void removeInteraction(ViewInteraction* interaction);
  const std::vector<ViewInteraction*>& interactions() const { return m_interactions; }

  /// Offers a wheel event or a key press (nothing else: releases are not steps) to the
  /// interactions in order; true, with the event accepted, when one of them handled it.
  bool offerToInteractions(QEvent* event);

private:
  std::vector<ViewInteraction*> m_interactions;
};

}  // namespace Velkaron::GUI
