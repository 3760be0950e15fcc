/*
 * Frames a controller panel with a header row holding a title, an action menu button and a close
 * button. The constructor takes the panel into its layout and registers itself as the panel's
 * decorator; release() or the destructor ends that link. Menu entries are not kept between
 * openings: the stored populators run again each time the menu is about to show.
 */
#include "sdk/gui/DefaultControllerDecorator.h"

#include "sdk/gui/Controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace Velkaron {

DefaultControllerDecorator::DefaultControllerDecorator(Controller* controller, QWidget* parent)
  : QWidget(parent), m_controller(controller) {
  setObjectName("decorator");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* header = new QHBoxLayout();
  m_title = new QLabel(this);
  m_title->setObjectName("decoratorTitle");
  QFont font = m_title->font();
  font.setBold(true);
  m_title->setFont(font);
  m_close = new QToolButton(this);
  m_close->setObjectName("decoratorClose");
  m_close->setText(QStringLiteral("x"));
  m_actionMenu = new QMenu(this);
  m_actions = new QToolButton(this);
  m_actions->setObjectName("decoratorActions");
  m_actions->setText(QStringLiteral("..."));
  m_actions->setPopupMode(QToolButton::InstantPopup);
  m_actions->setMenu(m_actionMenu);
  m_actions->setVisible(false);
  connect(m_actionMenu, &QMenu::aboutToShow, this, [this] { buildActionMenu(); });
  header->addWidget(m_title, 1);
  header->addWidget(m_actions);
  header->addWidget(m_close);
  layout->addLayout(header);
  layout->addWidget(controller);
  m_title->setText(title());
  connect(m_close, &QToolButton::clicked, controller, &Controller::closeRequested);
  controller->setDecorator(this);
}

DefaultControllerDecorator::~DefaultControllerDecorator() {
  // A panel that meanwhile has another decorator keeps that one. After release() the pointer is
  // null and nothing happens here.
  if (m_controller && m_controller->decorator() == this)
    m_controller->setDecorator(nullptr);
}

void DefaultControllerDecorator::setTitleOverride(const QString& title) {
  m_titleOverride = title;
  m_title->setText(this->title());
}

QString DefaultControllerDecorator::title() const {
  // The panel's title is used only when the override is empty and a panel is still held; after
  // release() without an override the result is empty.
  return m_titleOverride.isEmpty() && m_controller ? m_controller->title() : m_titleOverride;
}

void DefaultControllerDecorator::setShowCloseButton(bool show) { m_close->setVisible(show); }

// isHidden() reports the button's own flag; isVisible() would also be false whenever the frame
// itself is not on screen.
bool DefaultControllerDecorator::showCloseButton() const { return !m_close->isHidden(); }

void DefaultControllerDecorator::addActionMenuPopulator(std::function<void(QMenu*)> populator) {
  m_populators.push_back(std::move(populator));
  m_actions->setVisible(true);
}

QMenu* DefaultControllerDecorator::buildActionMenu() {
  // Without clearing, each opening would append the populators' entries once more.
  m_actionMenu->clear();
  for (const auto& populate : m_populators)
    populate(m_actionMenu);
  return m_actionMenu;
}

void DefaultControllerDecorator::release() {
  if (!m_controller)
    return;
  layout()->removeWidget(m_controller);
  // Without a parent the panel is no longer deleted together with the frame. The pointer is
  // cleared last, so a second release() and the destructor skip the panel.
  m_controller->setParent(nullptr);
  m_controller->setDecorator(nullptr);
  m_controller = nullptr;
}

}  // namespace Velkaron
