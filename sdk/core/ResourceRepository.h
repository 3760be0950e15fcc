#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CoreExport.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron::Resource {

/// A named source of resources (shader sources, kernels, models) served by name.
/// A repository removes itself from the resource system when it is destroyed. Removal waits
/// for queries running inside the repository, so a derived class whose `query` may run on
/// other threads calls removeRepository(this) first thing in its own destructor, before its
/// members go. `name` and `contains` run under the resource system's lock and must not call
/// back into it; a `query` must not remove its own repository.
class VELKARON_CORE_EXPORT Repository {
public:
  Repository() = default;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  virtual ~Repository();

  virtual std::string name() const = 0;
  /// True when the repository has an entry of exactly this name.
  virtual bool contains(const std::string_view& name) const = 0;
  /// The entry's plain bytes, or nullopt when it is missing or cannot be read.
  virtual std::optional<ByteBuffer> query(const std::string_view& name) const = 0;
};

/// Registers a repository (not owned). Adding the same repository twice has no effect.
VELKARON_CORE_EXPORT void addRepository(const Repository* repository);
VELKARON_CORE_EXPORT void removeRepository(const Repository* repository);
/// The registered repositories in the order they were added.
VELKARON_CORE_EXPORT std::vector<const Repository*> repositories();

/// Finds the resource `name` among the registered repositories.
///
/// Routing: a name "Prefix/rest" goes first to a repository named "Prefix" holding "rest";
/// otherwise the first repository (in order of registration) that holds the full name
/// answers. "VelkaronUS/FanMask.glh" is therefore served by the repository "VelkaronUS" from
/// its entry "FanMask.glh", and "Models/X.pt" by whichever repository has that entry.
VELKARON_CORE_EXPORT bool contains(std::string_view name);
VELKARON_CORE_EXPORT std::optional<ByteBuffer> query(std::string_view name);
/// The same as query, as text; nullopt when missing.
VELKARON_CORE_EXPORT std::optional<std::string> queryText(std::string_view name);

}  // namespace Velkaron::Resource
