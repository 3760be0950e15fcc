#include "sdk/lib/IoAlgorithm.h"

#include "sdk/core/GlobalSettings.h"

namespace Velkaron {

IoAlgorithm::~IoAlgorithm() = default;

void IoAlgorithm::configureFromGlobalSettings() {
  if (factoryInfo().id.empty())
    return;
  GlobalSettings::load(factoryInfo().id, *this);
}

}  // namespace Velkaron
