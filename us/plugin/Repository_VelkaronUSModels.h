#pragma once

#include "sdk/core/ZstdContext.h"
#include "us/plugin/EncipheredRepository.h"
#include "us/UsExport.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace Velkaron::US {

/// Serves the plug-in's learned models and their configurations ("Models/ConesCalibration.yaml",
/// ...), which are compiled into the library compressed and enciphered; a query deciphers and
/// decompresses the entry.
class VELKARON_US_EXPORT Repository_VelkaronUSModels : public EncipheredRepository {
public:
  /// The models embedded in the plug-in.
  Repository_VelkaronUSModels();
  /// A repository over other enciphered, zstd-compressed entries (one chunk each) and their
  /// key; this is how tests feed entries of their own.
  Repository_VelkaronUSModels(std::span<const Resource::EmbeddedEntry> entries, const std::array<uint8_t, 32>& key);
  ~Repository_VelkaronUSModels() override;

  std::string name() const override;
  /// The deciphered, decompressed entry; nullopt when it is missing (silently) or does not
  /// decipher or decompress (logged).
  std::optional<ByteBuffer> query(const std::string_view& name) const override;

private:
  // Queries may come from several threads and a zstd context serves one call at a time.
  mutable std::mutex m_decompressionMutex;
  mutable Compression::zstd::Context m_decompression;
};

}  // namespace Velkaron::US
