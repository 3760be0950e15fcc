#pragma once

#include "sdk/core/CoreExport.h"

#include <cstdint>

namespace Velkaron {

/// An amount of memory in bytes, made from and read as binary megabytes and gigabytes
/// (1 MB = 2^20 bytes). Reading whole units truncates.
class VELKARON_CORE_EXPORT ByteSize {
public:
  constexpr ByteSize() = default;
  constexpr explicit ByteSize(uint64_t bytes) : m_bytes(bytes) {}

  static constexpr ByteSize fromBytes(uint64_t bytes) { return ByteSize(bytes); }
  static constexpr ByteSize fromMB(uint64_t megabytes) { return ByteSize(megabytes << 20); }
  static constexpr ByteSize fromGB(uint64_t gigabytes) { return ByteSize(gigabytes << 30); }

  constexpr uint64_t numBytes() const { return m_bytes; }
  constexpr uint64_t numMB() const { return m_bytes >> 20; }
  constexpr uint64_t numGB() const { return m_bytes >> 30; }

  constexpr auto operator<=>(const ByteSize&) const = default;

private:
  uint64_t m_bytes = 0;
};

}  // namespace Velkaron
