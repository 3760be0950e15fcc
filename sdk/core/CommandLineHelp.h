#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/ProgramOutput.h"

#include <cstring>
#include <string_view>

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

  /// Writes `usage` to standard output and returns the program's exit code: 0 once it is
  /// written, 1 with "PROGRAM: the usage cannot be written: REASON" on standard error when it
  /// cannot be ("--help > /dev/full" is no success).
  static int printUsage(std::string_view usage) { return ProgramOutput::answer(usage, "usage"); }
};

}  // namespace Velkaron
