#pragma once

#include "sdk/core/EmbeddedResources.h"
#include "sdk/core/ResourceRepository.h"
#include "us/UsExport.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Velkaron::US {

/// What the plug-in's repositories share: entries compiled into the library enciphered (in
/// one or more chunks each) under one key, looked up by name and deciphered on every query.
/// A derived class names itself, turns the deciphered bytes into the entry (`query`) and calls
/// Resource::removeRepository(this) first in its destructor.
class VELKARON_US_EXPORT EncipheredRepository : public Resource::Repository {
public:
  bool contains(const std::string_view& name) const override;

protected:
  EncipheredRepository(std::span<const Resource::EmbeddedEntry> entries, const std::array<uint8_t, 32>& key);

  /// The deciphered bytes of an entry; nullopt when it is missing (silently) or does not
  /// decipher (logged).
  std::optional<ByteBuffer> decipher(std::string_view name) const;

private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Table = std::unordered_map<std::string, std::vector<ByteBufferView>, NameHash, std::equal_to<>>;

  Table m_entries;
  std::array<uint8_t, 32> m_key;
};

}  // namespace Velkaron::US
