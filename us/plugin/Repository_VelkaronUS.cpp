/*
 * Binds the deciphering inherited from EncipheredRepository to one table of entries and its key,
 * under the name "VelkaronUS". The destructor deregisters the object while its base part still
 * exists, so a query() already running can finish its decipher() call.
 */
#include "us/plugin/Repository_VelkaronUS.h"

#include "embedded/VelkaronUSResources.h"

namespace Velkaron::US {

Repository_VelkaronUS::Repository_VelkaronUS()
  : Repository_VelkaronUS(Embedded::VelkaronUS::entries(), Embedded::VelkaronUS::key()) {}

Repository_VelkaronUS::Repository_VelkaronUS(std::span<const Resource::EmbeddedEntry> entries,
                                             const std::array<uint8_t, 32>& key)
  : EncipheredRepository(entries, key) {}

Repository_VelkaronUS::~Repository_VelkaronUS() {
  // Before the table goes: waits for queries still running on other threads.
  Resource::removeRepository(this);
}

std::string Repository_VelkaronUS::name() const {
  return "VelkaronUS";
}

std::optional<ByteBuffer> Repository_VelkaronUS::query(const std::string_view& name) const {
  return decipher(name);
}

}  // namespace Velkaron::US
