#include "sdk/core/Encoding.h"

#include "sdk/core/ModuleLoader.h"

#include <sodium.h>

// libsodium is opened where it is first used, not at the start of every process.
#define SODIUM(name) VELKARON_LIBRARY_FUNCTION("libsodium.so.23", name)

namespace Velkaron::Encoding {

namespace {

constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

// sodium_init is itself safe to call from several threads; the static only spares the
// repeated call.
bool base64SodiumReady() {
  static const bool ready = SODIUM(sodium_init)() >= 0;
  return ready;
}

}  // namespace

std::string base64Encode(ByteBufferView data) {
  if (!base64SodiumReady() || data.empty())
    return {};
  std::string text(SODIUM(sodium_base64_encoded_len)(data.size(), kBase64Variant), '\0');
  SODIUM(sodium_bin2base64)(text.data(), text.size(), data.data(), data.size(), kBase64Variant);
  text.resize(text.size() - 1);  // the encoder's terminating zero
  return text;
}

ByteBuffer base64Decode(std::string_view text) {
  if (!base64SodiumReady() || text.empty())
    return {};
  ByteBuffer bytes(text.size() / 4 * 3 + 3);
  size_t size = 0;
  const char* end = nullptr;
  if (SODIUM(sodium_base642bin)(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &size, &end,
                        kBase64Variant) != 0)
    return {};
  // The decoder stops quietly at the first character it cannot read; a text it did not read
  // to the end is damaged.
  if (end != text.data() + text.size())
    return {};
  bytes.resize(size);
  return bytes;
}

}  // namespace Velkaron::Encoding
