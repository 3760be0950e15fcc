#include "sdk/lib/DeformationFactory.h"

#include "sdk/lib/SharedImageSet.h"

namespace Velkaron {

DeformationFactory& DeformationFactory::instance() {
  // Never destroyed: plug-in factories take their registrations back when the host lets them
  // go, which may be while the process's statics are being destroyed.
  static DeformationFactory* factory = new DeformationFactory;
  return *factory;
}

bool DeformationFactory::registerDeformation(const std::string& id, Creator creator) {
  if (id.empty() || !creator)
    return false;
  std::lock_guard lock(m_mutex);
  return m_creators.emplace(id, std::move(creator)).second;
}

bool DeformationFactory::unregisterDeformation(const std::string& id) {
  std::lock_guard lock(m_mutex);
  return m_creators.erase(id) > 0;
}

std::unique_ptr<Deformation> DeformationFactory::create(const std::string& id,
                                                        std::unique_ptr<SharedImageSet> data) const {
  Creator creator;
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_creators.find(id);
    if (it == m_creators.end())
      return nullptr;
    creator = it->second;
  }
  // The creator runs unlocked: it may itself ask the factory.
  return creator(std::move(data));
}

bool DeformationFactory::isRegistered(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  return m_creators.count(id) > 0;
}

std::vector<std::string> DeformationFactory::ids() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& entry : m_creators)
    out.push_back(entry.first);
  return out;
}

}  // namespace Velkaron
