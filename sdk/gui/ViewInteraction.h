#pragma once

#include "sdk/gui/GuiExport.h"

#include <QObject>

class QEvent;

namespace Velkaron::GUI {

class InteractiveView;

/// Turns a view's wheel events and key presses into actions (InteractiveView hands them in).
/// The view owns it once added (InteractiveView::addInteraction).
class VELKARON_GUI_EXPORT ViewInteraction : public QObject {
  Q_OBJECT

public:
  explicit ViewInteraction(InteractiveView& view);
  ~ViewInteraction() override;

  InteractiveView& interactiveView() const { return m_view; }
  /// True when the event was handled (the view then accepts it and stops offering it).
  /// The default handles nothing.
  virtual bool sceneEvent(QEvent* event);

private:
  InteractiveView& m_view;
};

}  // namespace Velkaron::GUI
