#include "sdk/core/Encoding.h"

#include "sdk/core/SodiumLibrary.h"

namespace Velkaron::Encoding {

namespace {

constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

}  // namespace

std::string base64Encode(ByteBufferView data) {
  if (!Sodium::ready() || data.empty())
    return {};
  std::string text(VELKARON_SODIUM(sodium_base64_encoded_len)(data.size(), kBase64Variant), '\0');
  VELKARON_SODIUM(sodium_bin2base64)(text.data(), text.size(), data.data(), data.size(), kBase64Variant);
  text.resize(text.size() - 1);  // the encoder's terminating zero
  return text;
}

ByteBuffer base64Decode(std::string_view text) {
  if (!Sodium::ready() || text.empty())
    return {};
  ByteBuffer bytes(text.size() / 4 * 3 + 3);
  size_t size = 0;
  const char* end = nullptr;
  if (VELKARON_SODIUM(sodium_base642bin)(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &size,
                                         &end, kBase64Variant) != 0)
    return {};
  // The decoder stops quietly at the first character it cannot read; a text it did not read
  // to the end is damaged.
  if (end != text.data() + text.size())
    return {};
  bytes.resize(size);
  return bytes;
}

}  // namespace Velkaron::Encoding
