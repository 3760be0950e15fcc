/*
 * Keeps a process-wide table from operation name to maker and builds operations from it. Each
 * public function here takes the registry's mutex, so plug-ins may register while other threads
 * create.
 */
#include "sdk/ml/OperationFactory.h"

#include "sdk/core/NearestName.h"
#include "sdk/ml/ReplaceLabelsValuesOperation.h"
#include "sdk/ml/ResampleOperation.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaron::ML {

namespace {

struct OperationRegistry {
  std::mutex mutex;
  std::map<std::string, OperationFactory::Maker> makers;

  // The SDK's own operations are there from the start; plug-ins add theirs.
  OperationRegistry() {
    makers["Resample"] = OperationFactory::standardMaker<ResampleOperation>();
    makers["ReplaceLabelsValues"] = OperationFactory::standardMaker<ReplaceLabelsValuesOperation>();
  }
};

// Built on the first call, with initialisation the language makes thread-safe, so a registration
// made during static initialisation elsewhere finds the table ready.
OperationRegistry& registry() {
  static OperationRegistry instance;
  return instance;
}

}  // namespace

void OperationFactory::registerOperation(const std::string& name, Maker maker) {
  std::lock_guard lock(registry().mutex);
  // A name already registered gets the new maker in place of the old one.
  registry().makers[name] = std::move(maker);
}

void OperationFactory::unregisterOperation(const std::string& name) {
  std::lock_guard lock(registry().mutex);
  registry().makers.erase(name);
}

bool OperationFactory::has(const std::string& name) {
  std::lock_guard lock(registry().mutex);
  return registry().makers.count(name) > 0;
}

std::vector<std::string> OperationFactory::names() {
  std::lock_guard lock(registry().mutex);
  std::vector<std::string> result;
  for (const auto& entry : registry().makers)
    result.push_back(entry.first);
  return result;
}

std::unique_ptr<Operation> OperationFactory::create(const std::string& name, const Properties* p) {
  Maker maker;
  std::vector<std::string> known;
  {
    // The lock covers just the lookup and the copy of the maker. The maker runs after the release,
    // so it may call the factory itself; with this non-recursive mutex still held, that would
    // deadlock.
    std::lock_guard lock(registry().mutex);
    auto it = registry().makers.find(name);
    if (it != registry().makers.end())
      maker = it->second;
    else
      for (const auto& entry : registry().makers)
        known.push_back(entry.first);
  }
  if (!maker) {
    Log::error("OperationFactory",
               "Unknown learning operation \"" + name + "\"" + NearestName::didYouMean(name, known));
    return nullptr;
  }
  return maker(p);
}

}  // namespace Velkaron::ML
