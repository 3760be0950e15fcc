#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CoreExport.h"

#include <string>

namespace Velkaron::Encoding {

/// Standard base64 (RFC 4648 alphabet, with '=' padding) of `data`.
VELKARON_CORE_EXPORT std::string base64Encode(ByteBufferView data);
/// The bytes of a standard base64 text. Whitespace is skipped; any other character outside
/// the alphabet, a wrong padding or a truncated text gives an empty buffer, never a partly
/// decoded one.
VELKARON_CORE_EXPORT ByteBuffer base64Decode(std::string_view text);

}  // namespace Velkaron::Encoding
