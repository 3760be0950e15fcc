#pragma once

#include <filesystem>
#include <string>

namespace Velkaron::Test {

/// What a finished child process left: its exit code (-1 when it could not be started or
/// ended by a signal), everything it wrote to standard output and standard error, and the
/// processor time (user and system) it and the processes it waited for spent: unlike the
/// wall-clock time, a loaded machine does not stretch it.
struct ProcessOutcome {
  int exitCode = -1;
  std::string out;
  std::string err;
  double processorSeconds = 0.0;
};

/// Runs `commandLine` with /bin/sh, as a user would type it, and waits for it. Standard output
/// and standard error are captured separately; standard input is the test's own.
ProcessOutcome runProcess(const std::string& commandLine);

/// The build's `velkaron` (named by the test environment, see buildPath) run with `arguments`,
/// with its settings file and configuration folder inside `folder`, so that a test neither
/// reads nor changes the user's settings; `environment` ("NAME=value ...") is added to its
/// environment.
ProcessOutcome runVelkaron(const std::filesystem::path& folder, const std::string& arguments,
                           const std::string& environment = "");

/// `commandLine` run under a pseudo-terminal (script(1)), for output that only shows on a
/// terminal. The child's standard output and standard error then both arrive in `out`.
/// The line must not contain double quotes.
std::string underTerminal(const std::string& commandLine);

}  // namespace Velkaron::Test
