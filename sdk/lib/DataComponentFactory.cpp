/*
 * Keeps a map from ids to creator functions, each access under one mutex, and makes a component by
 * looking up its creator and calling it.
 */
#include "sdk/lib/DataComponentFactory.h"

namespace Velkaron {

DataComponentFactory& DataComponentFactory::instance() {
  static DataComponentFactory factory;
  return factory;
}

bool DataComponentFactory::registerComponent(const std::string& id, Creator creator) {
  if (id.empty() || !creator)
    return false;
  std::lock_guard lock(m_mutex);
  // emplace leaves an existing entry alone and reports false through second.
  return m_creators.emplace(id, std::move(creator)).second;
}

bool DataComponentFactory::unregisterComponent(const std::string& id) {
  std::lock_guard lock(m_mutex);
  return m_creators.erase(id) > 0;
}

std::unique_ptr<DataComponent> DataComponentFactory::create(const std::string& id) const {
  Creator creator;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_creators.find(id);
    if (it == m_creators.end())
      return nullptr;
    // Copied, so that the call below stays valid even if another thread unregisters the id
    // meanwhile.
    creator = it->second;
  }
  return creator();  // outside the lock: a creator may consult the factory itself
}

bool DataComponentFactory::isRegistered(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  return m_creators.count(id) > 0;
}

std::vector<std::string> DataComponentFactory::ids() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  out.reserve(m_creators.size());
  // The map's order makes the ids come out sorted.
  for (const auto& [id, creator] : m_creators)
    out.push_back(id);
  return out;
}

}  // namespace Velkaron
