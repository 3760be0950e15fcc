#pragma once

#include "sdk/lib/DataCodes.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Velkaron {

/// Calls `f` with a value of the C++ type of `type` (int8_t for Byte, ..., double for
/// Double), so that code written once as a template serves every pixel type:
///   withValueType(image.pixelType(), [&](auto tag) { using T = decltype(tag); ... });
/// Throws std::invalid_argument for a code that is no PixelType.
template <typename F>
auto withValueType(PixelType type, F&& f) {
  switch (type) {
    case PixelType::Byte: return f(int8_t{});
    case PixelType::UByte: return f(uint8_t{});
    case PixelType::Short: return f(int16_t{});
    case PixelType::UShort: return f(uint16_t{});
    case PixelType::Int: return f(int32_t{});
    case PixelType::UInt: return f(uint32_t{});
    case PixelType::Float: return f(float{});
    case PixelType::Double: return f(double{});
  }
  throw std::invalid_argument("unknown pixel type " + std::to_string(static_cast<int>(type)));
}

}  // namespace Velkaron
