#pragma once

#include "sdk/core/CoreExport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace Velkaron {

/// Whether a program's report reached its caller. A program exits 0 only when what it wrote to
/// standard output and standard error arrived: "velkaron list > /dev/full" has told its caller
/// nothing, and did not succeed. Files the program wrote before are not taken back: they are
/// complete and were checked, only the report of them was lost. Header-only, as CommandLineHelp,
/// for the build-time programs that link nothing of the SDK.
class VELKARON_CORE_EXPORT ProgramOutput {
public:
  /// The exit code of a program whose work ended with `workExitCode`, its last step: that code
  /// when the work failed (it has said why); else 0 once standard output and standard error
  /// have taken everything, or 1 with "PROGRAM: the output cannot be written: REASON" on
  /// standard error.
  static int exitCode(int workExitCode) { return workExitCode != 0 ? workExitCode : delivered("output"); }

  /// Writes `text`, the program's whole answer (its usage, say), to standard output and returns
  /// the exit code as exitCode() does, the message naming `what` was lost.
  static int answer(std::string_view text, const char* what) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
      return lost(what, errno);
    return delivered(what);
  }

private:
  static int delivered(const char* what) {
    errno = 0;
    if (std::fflush(stdout) != 0)
      return lost(what, errno);
    // A write that failed before (an explicit flush) dropped its bytes: nothing is pending now.
    if (std::ferror(stdout) || std::ferror(stderr))
      return lost(what, 0);
    return 0;
  }

  /// Says that `what` was lost, for `error` (0: a write whose reason is gone), and returns 1.
  static int lost(const char* what, int error) {
    std::fprintf(stderr, "%s: the %s cannot be written: %s\n", program_invocation_short_name, what,
                 error != 0 ? std::strerror(error) : "a write to it failed earlier");
    return 1;
  }
};

}  // namespace Velkaron
