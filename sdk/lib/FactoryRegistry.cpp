/*
 * Keeps three lists of factories in registration order and answers lookups by asking each factory
 * in turn until one responds. Additions, removals and creation calls hold one recursive mutex,
 * while the suggestion and name-check methods work on pointer snapshots taken under it. Lookups
 * need the factories to be registered first, and pointers handed out by the list getters stop
 * being valid once removeFactoriesOf destroys their owner's entries.
 */
#include "sdk/lib/FactoryRegistry.h"

#include "sdk/core/NearestName.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/DataList.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace Velkaron {

namespace {

// Appends without looking for duplicates, so when two factories know the same id, the one added
// earlier answers for it.
template <typename E, typename F>
void add(std::vector<E>& entries, std::unique_ptr<F> factory, const void* owner) {
  if (factory)
    entries.push_back({std::move(factory), owner});
}

// Newest first, so that a factory registered later by the same owner goes before one it
// may depend on.
template <typename E>
void removeOwned(std::vector<E>& entries, const void* owner) {
  // Walking backwards stays valid across erase, which returns the position after the removed
  // entry; the next decrement then lands on the one before it. With owners A, B, A and A removed,
  // the last entry goes, B is kept, then the first goes and the iterator equals begin(), which
  // ends the loop.
  for (auto it = entries.end(); it != entries.begin();) {
    --it;
    if (it->owner == owner)
      it = entries.erase(it);
  }
}

// F comes first because callers name it explicitly, while E is deduced from the vector. The
// pointers do not own the factories.
template <typename F, typename E>
std::vector<F*> pointers(const std::vector<E>& entries) {
  std::vector<F*> result;
  result.reserve(entries.size());
  for (const auto& entry : entries)
    result.push_back(entry.factory.get());
  return result;
}

}  // namespace

FactoryRegistry& FactoryRegistry::instance() {
  static FactoryRegistry registry;
  return registry;
}

// Defined here because destroying the entries needs the complete factory types, which the header
// only forward-declares.
FactoryRegistry::~FactoryRegistry() = default;

void FactoryRegistry::addAlgorithmFactory(std::unique_ptr<AlgorithmFactory> factory, const void* owner) {
  std::lock_guard lock(m_mutex);
  add(m_algorithmFactories, std::move(factory), owner);
}

void FactoryRegistry::addControllerFactory(std::unique_ptr<AlgorithmControllerFactory> factory, const void* owner) {
  std::lock_guard lock(m_mutex);
  add(m_controllerFactories, std::move(factory), owner);
}

void FactoryRegistry::addAnnotationFactory(std::unique_ptr<DataAnnotationFactory> factory, const void* owner) {
  std::lock_guard lock(m_mutex);
  add(m_annotationFactories, std::move(factory), owner);
}

// Removes annotation factories first and algorithm factories last, the same order in which the
// members are destroyed. A null owner matches every factory registered without a tag.
void FactoryRegistry::removeFactoriesOf(const void* owner) {
  std::lock_guard lock(m_mutex);
  removeOwned(m_annotationFactories, owner);
  removeOwned(m_controllerFactories, owner);
  removeOwned(m_algorithmFactories, owner);
}

std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const {
  std::lock_guard lock(m_mutex);
  return pointers<AlgorithmFactory>(m_algorithmFactories);
}

std::vector<AlgorithmControllerFactory*> FactoryRegistry::controllerFactories() const {
  std::lock_guard lock(m_mutex);
  return pointers<AlgorithmControllerFactory>(m_controllerFactories);
}

std::vector<DataAnnotationFactory*> FactoryRegistry::annotationFactories() const {
  std::lock_guard lock(m_mutex);
  return pointers<DataAnnotationFactory>(m_annotationFactories);
}

const AlgorithmFactory::Descriptor* FactoryRegistry::algorithmDescriptor(const std::string& fullId) const {
  std::lock_guard lock(m_mutex);
  for (const auto& entry : m_algorithmFactories)
    if (const auto* descriptor = entry.factory->algorithmDescriptor(fullId))
      return descriptor;
  return nullptr;
}

// The first factory that knows the id decides: if it returns null for this data, later factories
// are not tried, unlike in createController.
std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(const std::string& fullId,
                                                                 const DataList& data) const {
  // Held during the factory call so that no other thread can remove the factory meanwhile; being
  // recursive, the mutex lets factory code query the registry on the same thread.
  std::lock_guard lock(m_mutex);
  for (const auto& entry : m_algorithmFactories)
    if (entry.factory->algorithmDescriptor(fullId))
      return entry.factory->instantiateAlgorithm(fullId, data);
  return nullptr;
}

AlgorithmController* FactoryRegistry::createController(Algorithm* algorithm) const {
  if (!algorithm)
    return nullptr;
  std::lock_guard lock(m_mutex);
  for (const auto& entry : m_controllerFactories)
    if (AlgorithmController* controller = entry.factory->create(algorithm))
      return controller;
  return nullptr;
}

std::vector<std::string> FactoryRegistry::compatibleDataControllers(const DataList& data) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> names;
  for (const auto& entry : m_controllerFactories)
    for (std::string& name : entry.factory->compatibleDataControllers(data))
      names.push_back(std::move(name));
  return names;
}

std::string FactoryRegistry::algorithmIdSuggestion(const std::string& id) const {
  std::vector<std::string> ids;
  std::vector<std::string> withPrefix;
  for (const AlgorithmFactory* factory : algorithmFactories())
    for (const AlgorithmFactory::Descriptor* descriptor : factory->algorithmDescriptors()) {
      ids.push_back(descriptor->id);
      // Ids are only found in full ("US.GlSweepCompounding"): a bare one names the full ones.
      if (descriptor->id.size() > id.size() + 1 && descriptor->id.ends_with("." + id))
        withPrefix.push_back(descriptor->id);
    }
  // Prefix matches win over similar spellings, and all are listed because the bare id cannot tell
  // them apart.
  if (!withPrefix.empty())
    return NearestName::meantText(fmt::format("{}", fmt::join(withPrefix, ", ")));
  return NearestName::didYouMean(id, ids);
}

// Checks names only, so createDataController can still return null for a name accepted here.
bool FactoryRegistry::hasDataController(const std::string& name) const {
  for (const AlgorithmControllerFactory* factory : controllerFactories())
    for (const std::string& registered : factory->dataControllerNames())
      if (AlgorithmControllerFactory::isRequestedName(name, registered))
        return true;
  return false;
}

std::string FactoryRegistry::dataControllerSuggestion(const std::string& name) const {
  std::vector<std::string> names;
  for (const AlgorithmControllerFactory* factory : controllerFactories())
    for (const std::string& registered : factory->dataControllerNames()) {
      // Both forms are candidates, so a typo is compared with the short name as well as the full
      // one.
      names.push_back(AlgorithmUtils::parseAlgorithmName(registered));
      names.push_back(registered);
    }
  return NearestName::didYouMean(name, names);
}

DataController* FactoryRegistry::createDataController(const std::string& name, const DataList& data) const {
  std::lock_guard lock(m_mutex);
  for (const auto& entry : m_controllerFactories)
    if (DataController* controller = entry.factory->createDataController(name, data))
      return controller;
  return nullptr;
}

}  // namespace Velkaron
