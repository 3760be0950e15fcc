#pragma once

#include "sdk/lib/Deformation.h"
#include "sdk/lib/LibExport.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// Makes deformations from their id (Deformation::id), for workspaces and files that name a
/// deformation. A creator receives the image set the deformation is meant for (it may be null
/// and becomes the creator's to keep or drop).
///
/// The host uses one shared instance (`instance()`), which plug-ins fill at start-up; tests
/// may make their own. Thread-safe.
class VELKARON_LIB_EXPORT DeformationFactory {
public:
  using Creator = std::function<std::unique_ptr<Deformation>(std::unique_ptr<SharedImageSet>)>;

  static DeformationFactory& instance();

  /// Registers a creator under `id`; a second registration of an id (or an empty id or
  /// creator) is refused with false and the first stays.
  bool registerDeformation(const std::string& id, Creator creator);
  bool unregisterDeformation(const std::string& id);

  /// A new deformation for `id` made from `data`, or null when the id is unknown.
  std::unique_ptr<Deformation> create(const std::string& id, std::unique_ptr<SharedImageSet> data = nullptr) const;
  bool isRegistered(const std::string& id) const;
  std::vector<std::string> ids() const;

private:
  mutable std::mutex m_mutex;
  std::map<std::string, Creator> m_creators;
};

}  // namespace Velkaron
