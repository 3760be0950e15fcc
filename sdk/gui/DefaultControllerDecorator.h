#pragma once

#include "sdk/gui/GuiExport.h"

#include <QWidget>

#include <functional>
#include <vector>

class QLabel;
class QMenu;
class QToolButton;

namespace Velkaron {

class Controller;

/// The frame the main window puts around a panel that another panel embeds: a title row
/// (the panel's title, or an override, an action menu button and a close button) above the
/// panel. The action menu is built anew each time it opens, by the populators panels add;
/// its button shows only while there is a populator.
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

  /// Adds a function that fills the action menu (called in order on every build).
  void addActionMenuPopulator(std::function<void(QMenu*)> populator);
  /// Builds the action menu as opening it does: cleared, then filled by the populators.
  QMenu* buildActionMenu();

  /// Gives the panel back: it is no longer a child of the decorator.
  void release();

private:
  Controller* m_controller;
  QLabel* m_title;
  QToolButton* m_close;
  QToolButton* m_actions;
  QMenu* m_actionMenu;
  std::vector<std::function<void(QMenu*)>> m_populators;
  QString m_titleOverride;
};

}  // namespace Velkaron
