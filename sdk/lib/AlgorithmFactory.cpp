/*
 * Stores algorithm registrations and turns a full id plus data into a configured algorithm.
 * addRegistration wraps a class's createCompatible in two closures: one only tests the data, the
 * other creates the algorithm, attaches its factory info and applies settings. Lookups and
 * listings pass through isOffered, so a registration whose condition is false stays out of them
 * while its id remains taken. What createCompatible throws is logged and turned into null or
 * false.
 */
#include "sdk/lib/AlgorithmFactory.h"

#include "sdk/core/Log.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/IoAlgorithm.h"

#include <exception>
#include <mutex>
#include <utility>

namespace Velkaron {

namespace {

// Calls createCompatible so that nothing it throws reaches the caller, and so that an
// algorithm it stored before throwing (or while refusing) is not leaked.
std::unique_ptr<Algorithm> callCreateCompatible(bool (*createCompatible)(const DataList&, Algorithm**),
                                                const DataList& data, const std::string& menuPath) {
  // Declared outside the try block so that the handlers can still reach and delete what
  // createCompatible stored before it threw.
  Algorithm* raw = nullptr;
  try {
    const bool accepted = createCompatible(data, &raw);
    // Takes ownership before the answer is used: after a refusal the unique_ptr deletes a stored
    // object on return. Accepting without storing anything gives null as well.
    std::unique_ptr<Algorithm> algorithm(raw);
    return accepted ? std::move(algorithm) : nullptr;
  } catch (const std::exception& e) {
    delete raw;
    Log::error("", "Cannot create algorithm " + menuPath + ": " + e.what());
  } catch (...) {
    delete raw;
    Log::error("", "Cannot create algorithm " + menuPath + ": unknown exception");
  }
  return nullptr;
}

std::unique_ptr<Algorithm> createAlgorithm(bool (*createCompatible)(const DataList&, Algorithm**), const std::string& fullId,
                                  const std::string& menuPath, const Properties& defaults, const DataList& data) {
  std::unique_ptr<Algorithm> algorithm = callCreateCompatible(createCompatible, data, menuPath);
  if (!algorithm)
    return nullptr;
  try {
    algorithm->setFactoryInfo({fullId, AlgorithmUtils::parseAlgorithmName(menuPath), data});
    if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
      io->configureFromGlobalSettings();
    // The registration's defaults come last, on top of what an IoAlgorithm took from the global
    // settings.
    if (!defaults.empty())
      algorithm->configure(&defaults);
  } catch (const std::exception& e) {
    Log::error("", "Cannot create algorithm " + menuPath + ": " + e.what());
    // Leaving here destroys the partly configured algorithm, so the caller does not receive one
    // with only some of its settings.
    return nullptr;
  }
  return algorithm;
}

bool testCompatibility(bool (*createCompatible)(const DataList&, Algorithm**), const std::string& menuPath,
                  const DataList& data) {
  // A class that throws while testing counts as not accepting the data, so it cannot break off the
  // loop in compatibleDescriptors.
  try {
    return createCompatible(data, nullptr);
  } catch (const std::exception& e) {
    Log::error("", "Cannot create algorithm " + menuPath + ": " + e.what());
  } catch (...) {
    Log::error("", "Cannot create algorithm " + menuPath + ": unknown exception");
  }
  return false;
}

}  // namespace

// A registration with the condition under which it is offered (none: always), asked once.
struct AlgorithmFactory::Registration {
  Descriptor descriptor;
  std::function<bool()> condition;
  mutable std::once_flag asked;
  mutable bool offered = true;

  // With call_once, threads may ask at the same time: one runs the condition and the others wait
  // for its answer. If the condition throws, the exception reaches the caller and the flag stays
  // unset, so the next call asks again.
  bool isOffered() const {
    if (condition)
      std::call_once(asked, [this] { offered = condition(); });
    return offered;
  }
};

AlgorithmFactory::AlgorithmFactory(std::string name) : m_name(std::move(name)) {}

AlgorithmFactory::~AlgorithmFactory() = default;

bool AlgorithmFactory::addRegistration(const std::string& id, const std::string& menuPath, Attributes attributes,
                                       Properties defaults, CreateCompatible createCompatible,
                                       std::type_index type, std::function<bool()> condition) {
  const std::string fullId = m_name + "." + id;
  // Finds registrations that are not offered too, without asking their conditions, so a duplicate
  // id is detected without paying for the answer.
  if (findRegistration(fullId)) {
    Log::warning("AlgorithmFactory", "Algorithm already registered: " + fullId);
    return false;
  }
  // Each registration is a heap object of its own, so descriptor pointers handed out earlier stay
  // valid when m_registrations grows.
  auto registration = std::make_unique<Registration>();
  registration->condition = std::move(condition);
  Descriptor* descriptor = &registration->descriptor;
  descriptor->id = fullId;
  descriptor->menuPath = menuPath;
  descriptor->attributes = attributes;
  // The closures hold copies of the id, menu path and defaults, because they outlive the arguments
  // of this call.
  descriptor->create = [createCompatible, fullId, menuPath, defaults = std::move(defaults)](const DataList& data) {
    return createAlgorithm(createCompatible, fullId, menuPath, defaults, data);
  };
  descriptor->isCompatible = [createCompatible, menuPath](const DataList& data) {
    return testCompatibility(createCompatible, menuPath, data);
  };
  descriptor->typeIds.emplace(type, fullId);
  m_registrations.push_back(std::move(registration));
  return true;
}

const AlgorithmFactory::Registration* AlgorithmFactory::findRegistration(const std::string& fullId) const {
  for (const auto& registration : m_registrations)
    if (registration->descriptor.id == fullId)
      return registration.get();
  return nullptr;
}

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& fullId,
                                                                  const DataList& data) const {
  const Descriptor* descriptor = algorithmDescriptor(fullId);
  return descriptor ? descriptor->create(data) : nullptr;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::compatibleDescriptors(const DataList& data) const {
  std::vector<const Descriptor*> result;
  // The condition is checked before the data, so this loop does not call createCompatible for an
  // algorithm that is not offered.
  for (const auto& registration : m_registrations)
    if (registration->isOffered() && registration->descriptor.isCompatible(data))
      result.push_back(&registration->descriptor);
  return result;
}

const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& fullId) const {
  const Registration* registration = findRegistration(fullId);
  return registration && registration->isOffered() ? &registration->descriptor : nullptr;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::algorithmDescriptors() const {
  std::vector<const Descriptor*> result;
  result.reserve(m_registrations.size());
  for (const auto& registration : m_registrations)
    if (registration->isOffered())
      result.push_back(&registration->descriptor);
  return result;
}

std::vector<AlgorithmFactory::ExampleInput> AlgorithmFactory::exampleInputs() const {
  return {{"nothing", [] { return OwningDataList(); }}};
}

}  // namespace Velkaron
