/*
 * Enciphers and opens byte blocks with libsodium's XChaCha20-Poly1305; decrypt cuts up exactly
 * what encrypt puts together, and neither keeps state between calls. Both ask Sodium::ready()
 * first, but a failure there is an exception in encrypt and only nullopt in decrypt, where it
 * looks the same as a wrong key.
 */
#include "sdk/core/MonoCypher.h"

#include "sdk/core/SodiumLibrary.h"

#include <stdexcept>

namespace Velkaron::Cryptography {

// The header gives these sizes as plain numbers and so needs no libsodium header; a difference
// from the library's own stops the build here.
static_assert(MonoCypher::KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(MonoCypher::NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(MonoCypher::TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

std::optional<ByteBuffer> MonoCypher::decrypt(ByteBufferView data, const Key& key) {
  // An empty text makes the shortest block, 24 + 16 = 40 bytes; below that the unsigned
  // subtractions further down would wrap around.
  if (!Sodium::ready() || data.size() < NonceSize + TagSize)
    return std::nullopt;
  const ByteBufferView nonce = data.sub(0, NonceSize);
  const ByteBufferView sealed = data.sub(NonceSize, data.size() - NonceSize);
  ByteBuffer plain(sealed.size() - TagSize);
  unsigned long long plainSize = 0;
  // The tag is checked before anything is written to `plain`.
  if (VELKARON_SODIUM(crypto_aead_xchacha20poly1305_ietf_decrypt)(plain.data(), &plainSize, nullptr, sealed.data(),
                                                                  sealed.size(), nullptr, 0, nonce.data(),
                                                                  key.data()) != 0)
    return std::nullopt;
  plain.resize(plainSize);
  return plain;
}

ByteBuffer MonoCypher::encrypt(ByteBufferView plain, const Key& key) {
  if (!Sodium::ready())
    throw std::runtime_error("MonoCypher::encrypt: the cipher library could not be initialised.");
  ByteBuffer out(NonceSize + plain.size() + TagSize);
  // Must come before the encryption, which reads the nonce from these 24 bytes and writes behind
  // them.
  VELKARON_SODIUM(randombytes_buf)(out.data(), NonceSize);
  unsigned long long sealedSize = 0;
  VELKARON_SODIUM(crypto_aead_xchacha20poly1305_ietf_encrypt)(out.data() + NonceSize, &sealedSize, plain.data(),
                                                              plain.size(), nullptr, 0, nullptr, out.data(),
                                                              key.data());
  out.resize(NonceSize + sealedSize);
  return out;
}

}  // namespace Velkaron::Cryptography
