#pragma once

#include "us/UsExport.h"
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/SimulationParameters.h"

namespace Velkaron::US {

/// A tissue as the simulations use it: its acoustic properties and its speckle.
struct VELKARON_US_EXPORT SimulationMedium {
  AcousticTissueParameters tissueParameters;
  SimulationParameters simulationParameters;

  bool operator==(const SimulationMedium& other) const {
    return tissueParameters == other.tissueParameters && simulationParameters == other.simulationParameters;
  }
  bool operator!=(const SimulationMedium& other) const { return !(*this == other); }
};

}  // namespace Velkaron::US
