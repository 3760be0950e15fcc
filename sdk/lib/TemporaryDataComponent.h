#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

#include <memory>
#include <string>

namespace Velkaron {

/// A data component that holds run-time state belonging to one data item (caches, GPU
/// objects made for it) rather than information about it.
///
/// It is neither stored nor copied: configure and configuration do nothing, data files skip
/// it, and clone() gives null, so a copy of the component list (DataComponentList, a cloned
/// image set) goes without it and builds its own when needed.
class VELKARON_LIB_EXPORT TemporaryDataComponent : public DataComponent {
public:
  ~TemporaryDataComponent() override;

  void configure(const Properties*) override {}
  void configuration(Properties*) const override {}
  /// The class name, for messages; never written to a file.
  std::string id() const override;
  /// Null: the state stays with the item it was made for.
  std::unique_ptr<DataComponent> clone() const override { return nullptr; }
};

}  // namespace Velkaron
