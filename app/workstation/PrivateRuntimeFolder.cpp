/*
 * Sets XDG_RUNTIME_DIR to a temporary folder when it is unset or empty, and unsets it again at the
 * end.
 */
#include "app/workstation/PrivateRuntimeFolder.h"

#include "sdk/core/TemporaryFolder.h"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

namespace Velkaron::App {

PrivateRuntimeFolder::PrivateRuntimeFolder() {
  const char* given = std::getenv("XDG_RUNTIME_DIR");
  if (given && *given)
    return;
  try {
    m_folder = std::make_unique<TemporaryFolder>("velkaron-runtime-");
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "no private runtime folder: %s\n", error.what());
    return;
  }
  ::setenv("XDG_RUNTIME_DIR", m_folder->path().c_str(), 1);
}

PrivateRuntimeFolder::~PrivateRuntimeFolder() {
  // m_folder is null when the variable came from outside, so that value is left alone.
  if (m_folder)
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace Velkaron::App
