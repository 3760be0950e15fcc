#pragma once

#include "sdk/gui/GuiExport.h"

#include <QWidget>

class QLabel;
class QToolButton;

namespace Velkaron {

class Controller;

/// The frame the main window puts around a panel that another panel embeds: a title row
/// (the panel's title, or an override, and a close button) above the panel.
///
/// The decorator does not own the panel: the embedding panel does, and takes it back
/// (MainWindowBase::removeController) before deleting it.
class VELKARON_GUI_EXPORT DefaultControllerDecorator : public QWidget {
  Q_OBJECT

public:
  explicit DefaultControllerDecorator(Controller* controller, QWidget* parent = nullptr);
  ~DefaultControllerDecorator() override;

  Controller* controller() const { return m_controller; }
  /// The title shown instead of the panel's own (empty: the panel's).
  void setTitleOverride(const QString& title);
  QString title() const;
  /// Whether the close button is shown (true at first); a panel inside another is closed
  /// with it, so embedding panels switch it off.
  void setShowCloseButton(bool show);
  bool showCloseButton() const;

  /// Gives the panel back: it is no longer a child of the decorator.
  void release();

private:
  Controller* m_controller;
  QLabel* m_title;
  QToolButton* m_close;
  QString m_titleOverride;
};

}  // namespace Velkaron
