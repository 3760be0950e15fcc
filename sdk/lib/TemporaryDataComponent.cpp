/*
 * Derives a component's id from its dynamic class name, so subclasses need not supply one.
 */
#include "sdk/lib/TemporaryDataComponent.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace Velkaron {

TemporaryDataComponent::~TemporaryDataComponent() = default;

std::string TemporaryDataComponent::id() const {
  const char* raw = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  // Falls back to the raw type name when demangling fails.
  std::string name = status == 0 && demangled ? demangled : raw;
  // __cxa_demangle allocates with malloc, so the buffer is freed here, after its text was copied;
  // freeing null does nothing.
  std::free(demangled);
  return name;
}

}  // namespace Velkaron
