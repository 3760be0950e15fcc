#pragma once

#include "sdk/core/CoreExport.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Velkaron {

class Properties;

/// The names looked up in one block and its sub-blocks, on this thread, while the record lives:
/// what a configure() asks of the block it is given, so that a test can hold every key it reads
/// to a declaration. It watches the blocks that exist when it starts (a copy made later is not
/// watched) and observes only: lookups answer as they would without it. One record at a time
/// per thread.
class VELKARON_CORE_EXPORT PropertiesReadRecord {
public:
  explicit PropertiesReadRecord(const Properties& block);
  ~PropertiesReadRecord();
  PropertiesReadRecord(const PropertiesReadRecord&) = delete;
  PropertiesReadRecord& operator=(const PropertiesReadRecord&) = delete;

  /// One name looked up: a parameter, or a sub-block, of the block at `path` (the names of the
  /// blocks from the watched one down; empty for the watched block itself).
  struct Read {
    std::vector<std::string> path;
    std::string name;
    bool block = false;
    bool operator==(const Read&) const = default;
  };
  /// Every name looked up, once each, in the order first asked.
  const std::vector<Read>& reads() const { return m_reads; }

  /// Called by Properties for each lookup by name; nothing without a record on this thread.
  static void noteLookup(const Properties& block, std::string_view name, bool subBlock);

private:
  void watch(const Properties& block, std::vector<std::string> path);
  void note(const Properties& block, std::string_view name, bool subBlock);

  std::unordered_map<const Properties*, std::vector<std::string>> m_paths;
  std::vector<Read> m_reads;
  PropertiesReadRecord* m_previous;
};

}  // namespace Velkaron
