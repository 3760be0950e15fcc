#include "sdk/gui/Controller.h"

#include "sdk/gui/MainWindowBase.h"

namespace Velkaron {

Controller::Controller(QWidget* parent) : QWidget(parent) {}

Controller::~Controller() = default;

void Controller::init() {}

QString Controller::title() const {
  return m_title;
}

void Controller::setTitle(const QString& title) {
  m_title = title;
}

void Controller::onSelectedDataChanged(const DataList&) {}

void Controller::onVisibleDataChanged(const DataList&) {}

void Controller::updateDisplay() const {
  if (m_mainWindow)
    m_mainWindow->updateDisplay();
}

}  // namespace Velkaron
