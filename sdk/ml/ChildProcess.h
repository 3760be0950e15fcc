#pragma once

#include "sdk/ml/MlExport.h"

#include <chrono>
#include <string>
#include <vector>

namespace Velkaron::ML {

/// Runs a program in a process of its own and waits for it until a deadline, keeping the start
/// of what it writes to its standard output (its standard input and error are /dev/null).
///
/// The process is started with vfork and exec, with every signal at its default action and none
/// blocked, whatever the caller has set, none of the caller's other descriptors open, and in a
/// process group of its own. It ends with the caller's thread, however that ends (a terminal's
/// Ctrl-C, a kill, SIGKILL included: the kernel kills it, PR_SET_PDEATHSIG). When it ends, or at
/// the deadline, that group is killed (SIGKILL) and the process reaped: no process it started in
/// its group outlives the call.
///
/// The caller's descriptors are marked close-on-exec in the new process with one close_range
/// call; a kernel before 5.11 refuses it (EINVAL, ENOSYS), and then they are marked one by one:
/// those /proc/self/fd lists, or without /proc every number below the soft RLIMIT_NOFILE. A step
/// of the start that fails is named in `failure` with the system's reason.
class VELKARON_ML_EXPORT ChildProcess {
public:
  /// How the program ended.
  struct Outcome {
    std::string failure;    ///< why it could not be started; empty when it was
    bool timedOut = false;  ///< killed at the deadline
    int exitCode = -1;      ///< its exit code, when it exited
    int signal = 0;         ///< the signal that ended it, when one did
    std::string output;     ///< the first maxOutputBytes of its standard output
  };
  static constexpr size_t maxOutputBytes = 4096;

  /// The call that marks the descriptors from `first` to `last` close-on-exec at once, as
  /// close_range(first, last, CLOSE_RANGE_CLOEXEC) does: 0, or -1 with errno set.
  using CloseRange = int (*)(unsigned first, unsigned last, int flags);

  /// Runs `arguments[0]` (a path, not looked up in PATH) with the rest as its arguments and
  /// the caller's environment, for at most `limit`. `closeRange` stands in for the system's
  /// close_range (null: the system's), so that a test can refuse it as an older kernel does.
  static Outcome run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                     CloseRange closeRange = nullptr);
};

}  // namespace Velkaron::ML
