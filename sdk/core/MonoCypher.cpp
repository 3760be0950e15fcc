#include "sdk/core/MonoCypher.h"

#include "sdk/core/ModuleLoader.h"

#include <sodium.h>

// libsodium is opened where it is first used, not at the start of every process.
#define SODIUM(name) VELKARON_LIBRARY_FUNCTION("libsodium.so.23", name)

#include <stdexcept>

namespace Velkaron::Cryptography {

static_assert(MonoCypher::KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(MonoCypher::NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(MonoCypher::TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

// sodium_init is itself safe to call from several threads; the static only spares the
// repeated call.
bool sodiumReady() {
  static const bool ready = SODIUM(sodium_init)() >= 0;
  return ready;
}

}  // namespace

std::optional<ByteBuffer> MonoCypher::decrypt(ByteBufferView data, const Key& key) {
  if (!sodiumReady() || data.size() < NonceSize + TagSize)
    return std::nullopt;
  const ByteBufferView nonce = data.sub(0, NonceSize);
  const ByteBufferView sealed = data.sub(NonceSize, data.size() - NonceSize);
  ByteBuffer plain(sealed.size() - TagSize);
  unsigned long long plainSize = 0;
  // The tag is checked before anything is written to `plain`.
  if (SODIUM(crypto_aead_xchacha20poly1305_ietf_decrypt)(plain.data(), &plainSize, nullptr, sealed.data(),
                                                 sealed.size(), nullptr, 0, nonce.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  plain.resize(plainSize);
  return plain;
}

ByteBuffer MonoCypher::encrypt(ByteBufferView plain, const Key& key) {
  if (!sodiumReady())
    throw std::runtime_error("MonoCypher::encrypt: the cipher library could not be initialised.");
  ByteBuffer out(NonceSize + plain.size() + TagSize);
  SODIUM(randombytes_buf)(out.data(), NonceSize);
  unsigned long long sealedSize = 0;
  SODIUM(crypto_aead_xchacha20poly1305_ietf_encrypt)(out.data() + NonceSize, &sealedSize, plain.data(),
                                             plain.size(), nullptr, 0, nullptr, out.data(),
                                             key.data());
  out.resize(NonceSize + sealedSize);
  return out;
}

}  // namespace Velkaron::Cryptography
