#include "sdk/lib/FactoryRegistry.h"

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/DataList.h"

#include <algorithm>

namespace Velkaron {

namespace {

template <typename E, typename F>
void add(std::vector<E>& entries, std::unique_ptr<F> factory, const void* owner) {
  if (factory)
    entries.push_back({std::move(factory), owner});
}

// Newest first, so that a factory registered later by the same owner goes before one it
// may depend on.
template <typename E>
void removeOwned(std::vector<E>& entries, const void* owner) {
  for (auto it = entries.end(); it != entries.begin();) {
    --it;
    if (it->owner == owner)
      it = entries.erase(it);
  }
}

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

std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(const std::string& fullId,
                                                                 const DataList& data) const {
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

DataController* FactoryRegistry::createDataController(const std::string& name, const DataList& data) const {
  std::lock_guard lock(m_mutex);
  for (const auto& entry : m_controllerFactories)
    if (DataController* controller = entry.factory->createDataController(name, data))
      return controller;
  return nullptr;
}

}  // namespace Velkaron
