/*
 * Keeps one mutex-guarded list of plug-in ids: a guard's constructor appends its id, its
 * destructor takes one such entry out, and loadedPluginIds returns a copy made under the lock. A
 * guard that got no id leaves the list alone.
 */
#include "sdk/lib/PluginAutoRegistrationGuard.h"

#include <algorithm>
#include <mutex>

namespace Velkaron {

namespace {

struct LoadedIds {
  std::mutex mutex;
  std::vector<std::string> ids;
};

// Built on first use, so a static guard can register whatever the order of static initialisation,
// and the list outlives that guard.
LoadedIds& loadedIds() {
  static LoadedIds ids;
  return ids;
}

}  // namespace

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(const char* (*pluginId)()) {
  const char* id = pluginId ? pluginId() : nullptr;
  if (!id)
    return;
  m_id = id;
  m_registered = true;
  auto& loaded = loadedIds();
  std::lock_guard lock(loaded.mutex);
  loaded.ids.push_back(m_id);
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard() {
  if (!m_registered)
    return;
  auto& loaded = loadedIds();
  std::lock_guard lock(loaded.mutex);
  // The last entry of this id: a library loaded twice under two paths registers twice.
  auto it = std::find(loaded.ids.rbegin(), loaded.ids.rend(), m_id);
  // Erasing needs a forward iterator to the same element: in {a, b, a} the search finds index 2,
  // and next(it).base() points at index 2 too.
  if (it != loaded.ids.rend())
    loaded.ids.erase(std::next(it).base());
}

std::vector<std::string> PluginAutoRegistrationGuard::loadedPluginIds() {
  auto& loaded = loadedIds();
  std::lock_guard lock(loaded.mutex);
  return loaded.ids;
}

}  // namespace Velkaron
