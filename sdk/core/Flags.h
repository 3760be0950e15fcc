#pragma once

#include "sdk/core/CoreExport.h"

#include <type_traits>

namespace Velkaron {

/// A set of bit flags of an enumeration whose enumerators are single bits (1, 2, 4, ...).
///
/// Keeps the enumeration type in the signature, so flags of one enumeration cannot be mixed
/// with another's by accident.
template <typename E>
class VELKARON_CORE_EXPORT Flags {
  static_assert(std::is_enum_v<E>, "Flags holds bits of an enumeration");

public:
  using Underlying = std::make_unsigned_t<std::underlying_type_t<E>>;

  constexpr Flags() = default;
  constexpr Flags(E flag) : m_bits(static_cast<unsigned long long>(static_cast<Underlying>(flag))) {}

  constexpr Flags operator|(Flags other) const { return fromBits(m_bits | other.m_bits); }
  constexpr Flags operator|(E flag) const { return *this | Flags(flag); }
  constexpr Flags operator&(Flags other) const { return fromBits(m_bits & other.m_bits); }
  constexpr Flags operator&(E flag) const { return *this & Flags(flag); }
  constexpr Flags& operator|=(Flags other) {
    m_bits |= other.m_bits;
    return *this;
  }
  constexpr Flags& operator|=(E flag) { return *this |= Flags(flag); }

  /// True when every bit of `flag` is set (a zero flag counts as set only in an empty set).
  constexpr bool test(E flag) const {
    const unsigned long long bits = Flags(flag).m_bits;
    return bits == 0 ? m_bits == 0 : (m_bits & bits) == bits;
  }
  constexpr void set(E flag, bool on = true) {
    const unsigned long long bits = Flags(flag).m_bits;
    m_bits = on ? (m_bits | bits) : (m_bits & ~bits);
  }
  constexpr unsigned long long value() const { return m_bits; }
  /// True when any flag is set, so `if (flags & E::X)` reads naturally.
  constexpr explicit operator bool() const { return m_bits != 0; }

  constexpr bool operator==(const Flags&) const = default;
  constexpr bool operator==(E flag) const { return *this == Flags(flag); }

private:
  static constexpr Flags fromBits(unsigned long long bits) {
    Flags f;
    f.m_bits = bits;
    return f;
  }
  unsigned long long m_bits = 0;
};

}  // namespace Velkaron
