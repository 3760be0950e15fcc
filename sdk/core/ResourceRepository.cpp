#include "sdk/core/ResourceRepository.h"

#include "sdk/core/Log.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace Velkaron::Resource {

namespace {

// Queries run outside the lock so that repositories answer in parallel. Each running query
// counts as a use of its repository, and removal waits until the repository is no longer in
// use: once removed it takes no new queries, so the wait ends even under a steady stream of
// requests.
struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<const Repository*> repositories;
  std::unordered_map<const Repository*, int> uses;
  // Names as given when added: removal may happen from a base destructor, where the
  // repository can no longer be asked.
  std::unordered_map<const Repository*, std::string> names;
};

// Never destroyed: repositories held in statics of other libraries may still remove
// themselves while the program exits, after this file's statics are gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// The repository that answers for `name` (see the routing rule in the header) together with
// the entry name to ask it for. Called with the registry lock held.
std::pair<const Repository*, std::string_view> route(const std::vector<const Repository*>& all,
                                                     std::string_view name) {
  if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
    const std::string_view prefix = name.substr(0, slash);
    const std::string_view rest = name.substr(slash + 1);
    for (const Repository* repository : all)
      if (repository->name() == prefix && repository->contains(rest))
        return {repository, rest};
  }
  for (const Repository* repository : all)
    if (repository->contains(name))
      return {repository, name};
  return {nullptr, {}};
}

}  // namespace

Repository::~Repository() {
  removeRepository(this);
}

void addRepository(const Repository* repository) {
  if (!repository)
    return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.repositories.begin(), r.repositories.end(), repository) != r.repositories.end())
    return;
  r.repositories.push_back(repository);
  r.names[repository] = repository->name();
  Log::debug("Core.Resource", "Added resource repository " + r.names[repository]);
}

void removeRepository(const Repository* repository) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (std::erase(r.repositories, repository) > 0) {
    Log::debug("Core.Resource", "Removed resource repository " + r.names[repository]);
    r.names.erase(repository);
  }
  r.released.wait(lock, [&] { return !r.uses.contains(repository); });
}

std::vector<const Repository*> repositories() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.repositories;
}

bool contains(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return route(r.repositories, name).first != nullptr;
}

std::optional<ByteBuffer> query(std::string_view name) {
  Registry& r = registry();
  const Repository* repository = nullptr;
  std::string_view entry;
  {
    std::lock_guard lock(r.mutex);
    std::tie(repository, entry) = route(r.repositories, name);
    if (!repository)
      return std::nullopt;
    ++r.uses[repository];
  }
  struct Release {
    Registry& r;
    const Repository* repository;
    ~Release() {
      std::lock_guard lock(r.mutex);
      if (--r.uses[repository] == 0) {
        r.uses.erase(repository);
        r.released.notify_all();
      }
    }
  } release{r, repository};
  return repository->query(entry);
}

std::optional<std::string> queryText(std::string_view name) {
  std::optional<ByteBuffer> bytes = query(name);
  if (!bytes)
    return std::nullopt;
  return bytes->toString();
}

}  // namespace Velkaron::Resource
