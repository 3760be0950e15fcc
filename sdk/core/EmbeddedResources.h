#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CoreExport.h"

namespace Velkaron::Resource {

/// One file compiled into a library by the build function velkaron_embed_resources
/// (cmake/EmbedResources.cmake). `data` is the enciphered block (nonce | ciphertext | tag, see
/// Cryptography::MonoCypher) in the library's constant data.
///
/// For a table NAME, the generated header "embedded/NAMEResources.h" declares, in namespace
/// Velkaron::Embedded::NAME, `std::span<const EmbeddedEntry> entries()` (in table order) and
/// `std::array<uint8_t, 32> key()` (the table's key, assembled at run time).
struct VELKARON_CORE_EXPORT EmbeddedEntry {
  const char* name;
  ByteBufferView data;
};

}  // namespace Velkaron::Resource
