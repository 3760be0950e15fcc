#pragma once

// libsodium is opened where it is first used, not at the start of every process that links the
// SDK: the core's sources call it through VELKARON_SODIUM(function)(...). Include this header in
// those sources only.

#include "sdk/core/ModuleLoader.h"

#include <sodium.h>

#define VELKARON_SODIUM(name) VELKARON_LIBRARY_FUNCTION("libsodium.so.23", name)

namespace Velkaron::Sodium {

/// Whether libsodium is initialised (sodium_init once per process; it is itself safe to call
/// from several threads, the static only spares the repeated call).
inline bool ready() {
  static const bool initialised = VELKARON_SODIUM(sodium_init)() >= 0;
  return initialised;
}

}  // namespace Velkaron::Sodium
