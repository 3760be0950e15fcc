#pragma once

#include "sdk/core/CoreExport.h"

namespace Velkaron::Utils {

/// Base of classes whose objects own resources that must not be duplicated by accident (owned
/// sub-objects, handles): copying and assigning are deleted, moving is not declared either.
class VELKARON_CORE_EXPORT NotCopyable {
public:
  NotCopyable(const NotCopyable&) = delete;
  NotCopyable& operator=(const NotCopyable&) = delete;

protected:
  NotCopyable() = default;
  ~NotCopyable() = default;
};

}  // namespace Velkaron::Utils
