#pragma once

#include "sdk/lib/Algorithm.h"

namespace Velkaron {

/// Base of algorithms that read or write files. Their user defaults (last folder, options)
/// live in the global settings, in the block named after the algorithm's full id.
class IoAlgorithm : public Algorithm {
public:
  ~IoAlgorithm() override;

  /// Loads the parameters from the global settings block named after factoryInfo().id;
  /// parameters the block lacks keep their values. Without an id it does nothing.
  void configureFromGlobalSettings();
};

}  // namespace Velkaron
