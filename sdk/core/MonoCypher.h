#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CoreExport.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Velkaron::Cryptography {

/// Authenticated symmetric cipher for the resources embedded in libraries:
/// XChaCha20-Poly1305 (IETF) under a 32-byte key.
///
/// An enciphered block is laid out as nonce (24 bytes) | ciphertext | tag (16 bytes); the
/// ciphertext is as long as the plain data. Every call is thread-safe.
class VELKARON_CORE_EXPORT MonoCypher {
public:
  static constexpr size_t KeySize = 32;
  static constexpr size_t NonceSize = 24;
  static constexpr size_t TagSize = 16;
  using Key = std::array<uint8_t, KeySize>;

  /// The plain data, or nullopt when `data` is shorter than nonce and tag, was enciphered
  /// under another key, or was altered in any byte.
  static std::optional<ByteBuffer> decrypt(ByteBufferView data, const Key& key);

  /// Enciphers `plain` under a fresh random nonce. Throws std::runtime_error when the
  /// cipher library cannot be initialised.
  static ByteBuffer encrypt(ByteBufferView plain, const Key& key);
};

}  // namespace Velkaron::Cryptography
