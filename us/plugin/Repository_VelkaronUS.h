#pragma once

#include "sdk/core/EmbeddedResources.h"
#include "sdk/core/ResourceRepository.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Velkaron::US {

/// Serves the plug-in's shader and kernel sources ("FanMask.glh", "RayTracing.cl", ...),
/// which are compiled into the library enciphered and deciphered on every query.
/// Callers reach it through the resource system as "VelkaronUS/<entry>".
class Repository_VelkaronUS : public Resource::Repository {
public:
  /// The sources embedded in the plug-in.
  Repository_VelkaronUS();
  /// A repository over other enciphered entries (one chunk each) and their key; this is how
  /// tests feed entries of their own.
  Repository_VelkaronUS(std::span<const Resource::EmbeddedEntry> entries, const std::array<uint8_t, 32>& key);
  ~Repository_VelkaronUS() override;

  std::string name() const override;
  bool contains(const std::string_view& name) const override;
  /// The deciphered entry; nullopt when it is missing (silently) or does not decipher (logged).
  std::optional<ByteBuffer> query(const std::string_view& name) const override;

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
