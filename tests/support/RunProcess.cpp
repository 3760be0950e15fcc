/*
 * Runs shell commands as child processes and collects their output, exit code and processor time.
 * runProcess connects two pipes to the child, reads both to their end and only then waits for the
 * exit status. runVelkaron builds a command line and runs it, while underTerminal only returns one
 * for the caller to run.
 */
#include "tests/support/RunProcess.h"

#include "tests/support/TestHelpers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace Velkaron::Test {

namespace {

// Owns both ends of a pipe; -1 marks an end as closed, so the destructor does not close it twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int end : fd)
      if (end >= 0)
        ::close(end);
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

ProcessOutcome runProcess(const std::string& commandLine) {
  ProcessOutcome result;
  Pipe out, err;
  if (!out.open() || !err.open())
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copies made at 1 and 2 are not, so the shell keeps
  // just those.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  const char* argv[] = {"/bin/sh", "-c", commandLine.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return result;
  // While the parent holds a write end, read never reports the end of the stream and the loop
  // below would not finish.
  out.closeEnd(1);
  err.closeEnd(1);

  // Both streams at once: a child filling one pipe while the other is read would hang.
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up must reach read too, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors. The real one is still held by the Pipe, which closes
        // it.
        fds[i].fd = -1;
        --open;
      }
    }
  }

  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR)
      return result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  result.processorSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return result;
}

std::string underTerminal(const std::string& commandLine) { return "script -qec \"" + commandLine + "\" /dev/null"; }

// The paths are in single quotes, so they must not contain one. The arguments and environment stay
// unquoted so that the shell splits them into words.
ProcessOutcome runVelkaron(const std::filesystem::path& folder, const std::string& arguments,
                           const std::string& environment) {
  return runProcess("env " + environment + " VELKARON_SETTINGS_FILE='" + (folder / "settings.xml").string() +
                    "' XDG_CONFIG_HOME='" + (folder / "config").string() + "' '" + buildPath("VELKARON_EXECUTABLE") +
                    "' " + arguments);
}

}  // namespace Velkaron::Test
