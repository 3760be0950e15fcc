/*
 * Holds what panels share: a title, empty hooks for subclasses, and the way an algorithm is run.
 * computeInGate takes the algorithm's output files through a gate around compute(), and
 * computeThroughGate wraps it, turning an exception into a log entry, a message box and the status
 * Error.
 */
#include "sdk/gui/Controller.h"

#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Algorithm.h"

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

int Controller::computeThroughGate(Algorithm& algorithm) {
  try {
    return computeInGate(algorithm);
  } catch (const std::exception& failure) {
    // An exception must not cross the event loop that delivered the click.
    showFailure(failure);
    return Algorithm::Error;
  }
}

// The order matters: targets are registered, checked and opened before compute() runs, so a
// refusal costs no computing time. An exception or any status but Success leaves without commit.
int Controller::computeInGate(Algorithm& algorithm) {
  // Checked before the work against the files the session loaded too; staged until success.
  OutputGate run;
  for (OutputGate::Target& target : algorithm.filesToWrite())
    run.addOutput(std::move(target));
  run.check();
  run.open();
  algorithm.compute();
  const int status = algorithm.status();
  if (status == Algorithm::Success)
    run.commit();
  return status;
}

void Controller::showFailure(const std::exception& failure) {
  // A panel without a title still gets a readable log line, starting with "An algorithm failed:".
  const std::string name = title().isEmpty() ? "An algorithm" : title().toStdString();
  Log::error("Controller", name + " failed: " + failure.what());
  Dialogs::critical(this, title(), tr("The computation failed:\n%1").arg(QString::fromUtf8(failure.what())));
}

}  // namespace Velkaron
