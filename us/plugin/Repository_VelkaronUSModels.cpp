#include "us/plugin/Repository_VelkaronUSModels.h"

#include "embedded/VelkaronUSModelsResources.h"
#include "sdk/core/Log.h"
#include "sdk/core/MonoCypher.h"

namespace Velkaron::US {

Repository_VelkaronUSModels::Repository_VelkaronUSModels()
  : Repository_VelkaronUSModels(Embedded::VelkaronUSModels::entries(), Embedded::VelkaronUSModels::key()) {}

Repository_VelkaronUSModels::Repository_VelkaronUSModels(std::span<const Resource::EmbeddedEntry> entries,
                                                         const std::array<uint8_t, 32>& key)
  : m_key(key) {
  m_entries.max_load_factor(1.0f);
  for (const Resource::EmbeddedEntry& entry : entries)
    m_entries[entry.name].push_back(entry.data);
}

Repository_VelkaronUSModels::~Repository_VelkaronUSModels() {
  // Before the table and the context go: waits for queries still running on other threads.
  Resource::removeRepository(this);
}

std::string Repository_VelkaronUSModels::name() const {
  return "VelkaronUSModels";
}

bool Repository_VelkaronUSModels::contains(const std::string_view& name) const {
  return m_entries.find(name) != m_entries.end();
}

std::optional<ByteBuffer> Repository_VelkaronUSModels::query(const std::string_view& name) const {
  const auto found = m_entries.find(name);
  if (found == m_entries.end())
    return std::nullopt;
  ByteBuffer joined;
  for (const ByteBufferView& chunk : found->second)
    joined.append(chunk);
  const std::optional<ByteBuffer> compressed = Cryptography::MonoCypher::decrypt(joined, m_key);
  if (!compressed) {
    Log::error("Core.Resource.Repository",
               "Error during decryption of resource " + std::string(name) + " from repository " + this->name());
    return std::nullopt;
  }
  std::optional<ByteBuffer> plain;
  {
    std::lock_guard lock(m_decompressionMutex);
    plain = m_decompression.decompress(*compressed);
  }
  if (!plain)
    Log::error("Core.Resource.Repository",
               "Error during decompression of resource " + std::string(name) + " from repository " + this->name());
  return plain;
}

}  // namespace Velkaron::US
