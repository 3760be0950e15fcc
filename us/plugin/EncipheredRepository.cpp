/*
 * Collects enciphered chunks under their entry names at construction and, on each request, joins
 * and decrypts those of one name. Plain bytes are not kept, so repeated requests repeat the work.
 */
#include "us/plugin/EncipheredRepository.h"

#include "sdk/core/Log.h"
#include "sdk/core/MonoCypher.h"

namespace Velkaron::US {

EncipheredRepository::EncipheredRepository(std::span<const Resource::EmbeddedEntry> entries,
                                           const std::array<uint8_t, 32>& key)
  : m_key(key) {
  m_entries.max_load_factor(1.0f);
  // Chunks of one name are kept in the order of the span and later joined in it, so a split entry
  // must be listed front to back.
  for (const Resource::EmbeddedEntry& entry : entries)
    m_entries[entry.name].push_back(entry.data);
}

bool EncipheredRepository::contains(const std::string_view& name) const {
  return m_entries.find(name) != m_entries.end();
}

std::optional<ByteBuffer> EncipheredRepository::decipher(std::string_view name) const {
  const auto found = m_entries.find(name);
  if (found == m_entries.end())
    return std::nullopt;
  ByteBuffer joined;
  for (const ByteBufferView& chunk : found->second)
    joined.append(chunk);
  std::optional<ByteBuffer> plain = Cryptography::MonoCypher::decrypt(joined, m_key);
  if (!plain)
    Log::error("Core.Resource.Repository",
               "Error during decryption of resource " + std::string(name) + " from repository " + this->name());
  return plain;
}

}  // namespace Velkaron::US
