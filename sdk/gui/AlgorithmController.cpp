/*
 * Ties a panel to one algorithm. The algorithm's two change signals come in as virtual calls, and
 * a run goes out through computeInGate, after which either handOver passes the output on or a
 * dialog reports the failure. m_lastOutput is emptied when a run starts and refilled by handOver,
 * so it is empty after a failed run.
 */
#include "sdk/gui/AlgorithmController.h"

#include "sdk/gui/Dialogs.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/SharedImageSet.h"

#include <exception>

namespace Velkaron {

AlgorithmController::AlgorithmController(Algorithm* algorithm, QWidget* parent)
  : Controller(parent), m_algorithm(algorithm) {
  // A virtual call made later, from the signal, so the subclass's override runs.
  if (m_algorithm) {
    m_algorithm->signalOutputChanged.connect(this, [this] { onAlgorithmOutputChanged(); });
    m_algorithm->signalParametersChanged.connect(this, [this] { onAlgorithmParametersChanged(); });
  }
}

AlgorithmController::~AlgorithmController() = default;

void AlgorithmController::onAlgorithmOutputChanged() {}

void AlgorithmController::onAlgorithmParametersChanged() {}

QString AlgorithmController::title() const {
  if (!Controller::title().isEmpty())
    return Controller::title();
  if (!m_algorithm)
    return {};
  const auto& info = m_algorithm->factoryInfo();
  return QString::fromStdString(info.name.empty() ? info.id : info.name);
}

int AlgorithmController::runAlgorithm() {
  m_lastOutput.clear();
  // Without an algorithm nothing runs, no message appears and computed is not emitted.
  if (!m_algorithm)
    return Algorithm::IncompleteInput;
  int status = Algorithm::Error;
  try {
    // The throwing variant is needed here: computeThroughGate would turn an exception into a plain
    // Error, and the status warning below would then follow the message already shown.
    status = computeInGate(*m_algorithm);
  } catch (const std::exception& failure) {
    // Shown as it is, without the warning about the status below.
    showFailure(failure);
    Q_EMIT computed(status);
    return status;
  }
  if (status == Algorithm::Success)
    handOver();
  else
    Dialogs::warning(this, title(),
                     tr("The computation failed (status %1). The log says why.")
                         .arg(QString::fromStdString(Algorithm::statusText(status))));
  Q_EMIT computed(status);
  return status;
}

void AlgorithmController::handOver() {
  MainWindowBase* window = mainWindowBase();
  if (!window)
    return;
  OwningDataList output = m_algorithm->takeOutput();
  SharedImageSet::completeSelections(output.asDataList());
  // The pointers are noted before the move below, after which output can no longer be relied on to
  // list them.
  for (Data* item : output.asDataList())
    m_lastOutput.push_back(item);
  window->addData(std::move(output));
}

void AlgorithmController::closeAlgorithm(bool accepted) {
  Q_EMIT algorithmClosed(accepted);
  Q_EMIT closeRequested();
}

}  // namespace Velkaron
