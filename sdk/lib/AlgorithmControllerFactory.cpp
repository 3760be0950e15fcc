/*
 * Keeps a table of data-controller creators and answers two questions from it: which panels accept
 * some data, and what new panel belongs to a name. Both run the stored creator, which tests the
 * data and builds a panel only when it gets an output slot and a matching name. Registration goes
 * through addDataController, which keeps last name components unique within the table, ignoring
 * case, so that a lookup finds at most one entry.
 */
#include "sdk/lib/AlgorithmControllerFactory.h"

#include "sdk/core/AsciiText.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/FactoryRegistry.h"

#include <algorithm>

namespace Velkaron {

namespace {

// Data-controller names clash when their display names do, whatever the menu above them.
std::string comparableName(const std::string& name) {
  return AsciiText::lower(AlgorithmUtils::parseAlgorithmName(name));
}

bool holdsName(const AlgorithmControllerFactory& factory, const std::string& comparable) {
  for (const std::string& known : factory.dataControllerNames())
    if (comparableName(known) == comparable)
      return true;
  return false;
}

}  // namespace

AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name) : m_name(std::move(name)) {}

AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

AlgorithmController* AlgorithmControllerFactory::create(Algorithm*) const {
  return nullptr;
}

std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList& data) const {
  std::vector<std::string> names;
  for (const auto& entry : m_dataControllers) {
    // A requested name of "" matches no registration, so the creator only tests.
    std::string name = entry.create(std::string(), data, nullptr);
    if (!name.empty())
      names.push_back(std::move(name));
  }
  return names;
}

DataController* AlgorithmControllerFactory::createDataController(const std::string& name, const DataList& data) const {
  for (const auto& entry : m_dataControllers) {
    // Since no two entries share a last component, no later entry could match either; a refusal
    // below therefore ends the search.
    if (!isRequestedName(name, entry.name))
      continue;
    DataController* controller = nullptr;
    if (entry.create(name, data, &controller).empty())
      return nullptr;
    return controller;
  }
  return nullptr;
}

std::vector<std::string> AlgorithmControllerFactory::dataControllerNames() const {
  std::vector<std::string> names;
  names.reserve(m_dataControllers.size());
  for (const auto& entry : m_dataControllers)
    names.push_back(entry.name);
  return names;
}

std::string AlgorithmControllerFactory::dataControllerName(std::type_index type) const {
  auto it = m_dataControllerTypes.find(type);
  return it == m_dataControllerTypes.end() ? std::string() : it->second;
}

// Compares case-sensitively, unlike the clash test at registration: "Ultrasound;Sweep Display"
// answers to "Sweep Display" but not to "sweep display". The empty name is ruled out first because
// a path ending in ';' has an empty last component and would match it.
bool AlgorithmControllerFactory::isRequestedName(const std::string& requestedName, const std::string& registeredName) {
  return !requestedName.empty() &&
         (requestedName == registeredName || requestedName == AlgorithmUtils::parseAlgorithmName(registeredName));
}

bool AlgorithmControllerFactory::addDataController(const std::string& name, DataControllerCreator creator,
                                                   std::type_index type) {
  const std::string comparable = comparableName(name);
  if (holdsName(*this, comparable))
    return false;
  // This factory was searched above, so the check also works before the registry lists it.
  for (const AlgorithmControllerFactory* factory : FactoryRegistry::instance().controllerFactories())
    if (factory != this && holdsName(*factory, comparable))
      return false;
  m_dataControllers.push_back({name, std::move(creator)});
  // emplace keeps an existing entry: a class registered under two names is reported under the
  // first.
  m_dataControllerTypes.emplace(type, name);
  return true;
}

}  // namespace Velkaron
