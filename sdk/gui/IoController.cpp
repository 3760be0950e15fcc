#include "sdk/gui/IoController.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/lib/IoAlgorithm.h"

namespace Velkaron {

IoController::IoController(IoAlgorithm* algorithm, bool closeAfterCompute, bool hideInputs, QWidget* parent)
  : DefaultAlgorithmController(algorithm, {}, closeAfterCompute, hideInputs, parent), m_ioAlgorithm(algorithm) {}

IoController::~IoController() = default;

int IoController::runAlgorithm() {
  // Taken before the run: closeAfterCompute may end the panel's life right after it.
  IoAlgorithm* io = m_ioAlgorithm;
  const int status = DefaultAlgorithmController::runAlgorithm();
  // The user's choices become the defaults of the next use (IoAlgorithm reads them back).
  if (status == Algorithm::Success && io && !io->factoryInfo().id.empty())
    GlobalSettings::store(io->factoryInfo().id, *io);
  return status;
}

}  // namespace Velkaron
