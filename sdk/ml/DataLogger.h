#pragma once

#include "sdk/ml/MlExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::ML {

/// Collects intermediate data of learning pipelines (the sweep an operation cut its frames
/// along, ...) for inspection. Off by default: then addImage keeps nothing, so pipelines pay
/// nothing for it. Thread-safe.
class VELKARON_ML_EXPORT DataLogger {
public:
  struct Entry {
    std::string name;
    std::shared_ptr<SharedImageSet> image;
  };
  static void setEnabled(bool enabled);
  static bool isEnabled();
  /// Keeps the image under `name` while the logger is enabled.
  static void addImage(const std::string& name, std::shared_ptr<SharedImageSet> image);
  static std::vector<Entry> entries();
  static void clear();
};

}  // namespace Velkaron::ML
