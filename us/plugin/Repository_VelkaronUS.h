#pragma once

#include "us/plugin/EncipheredRepository.h"
#include "us/UsExport.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Velkaron::US {

/// Serves the plug-in's shader and kernel sources ("FanMask.glh", "RayTracing.cl", ...),
/// which are compiled into the library enciphered and deciphered on every query.
/// Callers reach it through the resource system as "VelkaronUS/<entry>".
class VELKARON_US_EXPORT Repository_VelkaronUS : public EncipheredRepository {
public:
  /// The sources embedded in the plug-in.
  Repository_VelkaronUS();
  /// A repository over other enciphered entries (one chunk each) and their key; this is how
  /// tests feed entries of their own.
  Repository_VelkaronUS(std::span<const Resource::EmbeddedEntry> entries, const std::array<uint8_t, 32>& key);
  ~Repository_VelkaronUS() override;

  std::string name() const override;
  /// The deciphered entry; nullopt when it is missing (silently) or does not decipher (logged).
  std::optional<ByteBuffer> query(const std::string_view& name) const override;
};

}  // namespace Velkaron::US
