/*
 * Serves entries that were compressed first and enciphered second, so query() undoes the layers in
 * reverse: decipher() from the base class, then zstd. A failure in either step ends in nullopt.
 */
#include "us/plugin/Repository_VelkaronUSModels.h"

#include "embedded/VelkaronUSModelsResources.h"
#include "sdk/core/Log.h"

namespace Velkaron::US {

Repository_VelkaronUSModels::Repository_VelkaronUSModels()
  : Repository_VelkaronUSModels(Embedded::VelkaronUSModels::entries(), Embedded::VelkaronUSModels::key()) {}

Repository_VelkaronUSModels::Repository_VelkaronUSModels(std::span<const Resource::EmbeddedEntry> entries,
                                                         const std::array<uint8_t, 32>& key)
  : EncipheredRepository(entries, key) {}

Repository_VelkaronUSModels::~Repository_VelkaronUSModels() {
  // Before the table and the context go: waits for queries still running on other threads.
  Resource::removeRepository(this);
}

std::string Repository_VelkaronUSModels::name() const {
  return "VelkaronUSModels";
}

std::optional<ByteBuffer> Repository_VelkaronUSModels::query(const std::string_view& name) const {
  const std::optional<ByteBuffer> compressed = decipher(name);
  if (!compressed)
    return std::nullopt;
  std::optional<ByteBuffer> plain;
  {
    // The lock spans only the decompression, so the deciphering above it can run on several
    // threads at once.
    std::lock_guard lock(m_decompressionMutex);
    plain = m_decompression.decompress(*compressed);
  }
  // The parameter hides the method of the same name, hence this->name() for the repository.
  if (!plain)
    Log::error("Core.Resource.Repository",
               "Error during decompression of resource " + std::string(name) + " from repository " + this->name());
  return plain;
}

}  // namespace Velkaron::US
