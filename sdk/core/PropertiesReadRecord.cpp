/*
 * Maps the address of each block in a tree to its path of names, then lets lookups on the same
 * thread reach the current record through a thread-local pointer. Lookups on unlisted addresses
 * are dropped, and repeats are kept once.
 */
#include "sdk/core/PropertiesReadRecord.h"

#include "sdk/core/Properties.h"

#include <algorithm>

namespace Velkaron {

namespace {

// What it records belongs to the thread that reads: another thread's lookups are not the
// configure() under watch.
thread_local PropertiesReadRecord* t_current = nullptr;

}  // namespace

PropertiesReadRecord::PropertiesReadRecord(const Properties& block) : m_previous(t_current) {
  watch(block, {});
  t_current = this;
}

// Gives the thread back to the record that was current before, so nested records must end in
// reverse order.
PropertiesReadRecord::~PropertiesReadRecord() { t_current = m_previous; }

void PropertiesReadRecord::watch(const Properties& block, std::vector<std::string> path) {
  for (const auto& sub : block.allSubProperties()) {
    std::vector<std::string> subPath = path;
    subPath.push_back(sub->name());
    watch(*sub, std::move(subPath));
  }
  m_paths.emplace(&block, std::move(path));
}

void PropertiesReadRecord::noteLookup(const Properties& block, std::string_view name, bool subBlock) {
  if (t_current)
    t_current->note(block, name, subBlock);
}

void PropertiesReadRecord::note(const Properties& block, std::string_view name, bool subBlock) {
  const auto watched = m_paths.find(&block);
  if (watched == m_paths.end())
    return;
  Read read{watched->second, std::string(name), subBlock};
  if (std::find(m_reads.begin(), m_reads.end(), read) == m_reads.end())
    m_reads.push_back(std::move(read));
}

}  // namespace Velkaron
