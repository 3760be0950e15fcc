#pragma once

#include "sdk/core/CoreExport.h"

#include <cstring>

namespace Velkaron {

/// Whether a program's command line asks for its usage: "--help" or "-h" anywhere among the
/// arguments, whatever else they say. Such a program prints its usage, writes nothing and exits
/// with 0: "velkaron-make-models --help" must not make a folder named "--help". Header-only, so
/// that the build-time programs that link nothing of the SDK answer it the same way.
class VELKARON_CORE_EXPORT CommandLineHelp {
public:
  static bool asked(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        return true;
    return false;
  }
};

}  // namespace Velkaron
