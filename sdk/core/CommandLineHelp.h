#pragma once

#include "sdk/core/CoreExport.h"

#include <cerrno>
#include <cstdio>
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
  /// written, 1 with the reason on standard error when it cannot be ("--help > /dev/full" is
  /// no success). The message names the program as it was started.
  static int printUsage(std::string_view usage) {
    if (std::fwrite(usage.data(), 1, usage.size(), stdout) == usage.size() && std::fflush(stdout) == 0)
      return 0;
    const int error = errno;
    std::fprintf(stderr, "%s: the usage cannot be written: %s\n", program_invocation_short_name, std::strerror(error));
    return 1;
  }
};

}  // namespace Velkaron
