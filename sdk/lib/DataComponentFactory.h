#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaron {

/// Makes data components from their stored id (used when loading files).
///
/// The host uses one shared instance (`instance()`), which plug-ins fill at start-up; tests
/// may make their own. Thread-safe.
class VELKARON_LIB_EXPORT DataComponentFactory {
public:
  using Creator = std::function<std::unique_ptr<DataComponent>()>;

  static DataComponentFactory& instance();

  /// Registers a creator under `id`. An id can be registered once: a second registration
  /// (or an empty id or creator) is refused with false and the first stays.
  /// Several ids may share one creator (old names of a component).
  bool registerComponent(const std::string& id, Creator creator);
  template <typename T>
  bool registerComponent(const std::string& id) {
    return registerComponent(id, [] { return std::unique_ptr<DataComponent>(std::make_unique<T>()); });
  }
  /// Removes a registration; false when the id was unknown.
  bool unregisterComponent(const std::string& id);

  /// A new component for `id`, or null when the id is unknown (or its creator made none).
  std::unique_ptr<DataComponent> create(const std::string& id) const;
  bool isRegistered(const std::string& id) const;
  std::vector<std::string> ids() const;

private:
  mutable std::mutex m_mutex;
  std::map<std::string, Creator> m_creators;
};

}  // namespace Velkaron
