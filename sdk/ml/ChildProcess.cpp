#include "sdk/ml/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace Velkaron::ML {

namespace {

using Clock = std::chrono::steady_clock;

/// The two ends of a pipe, closed with the object.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0)
      ::close(read);
  }
  void closeWrite() {
    if (write >= 0)
      ::close(write);
    write = -1;
  }
};

/// posix_spawn's file actions and attributes, destroyed with the object.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  explicit SpawnSettings(int output) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The caller's other descriptors (an open std::ofstream has no close-on-exec) are not the
    // program's to hold: a file it kept open could be written, a pipe it kept open never ends.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A process group of its own, led by the program: what it starts is ended with it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

/// Reads the output until the program closes it (normally: when it ends) or the deadline;
/// false at the deadline.
bool readOutput(int from, Clock::time_point deadline, std::string& output) {
  std::array<char, 4096> piece;
  while (true) {
    pollfd wait{from, POLLIN, 0};
    const int ready = ::poll(&wait, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    const ssize_t count = ::read(from, piece.data(), piece.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      return true;
    output.append(piece.data(), std::min(static_cast<size_t>(count), ChildProcess::maxOutputBytes - output.size()));
  }
}

/// Waits for the process to end until the deadline, leaving it unreaped (a zombie keeps its
/// process and group id from being reused); false at the deadline. A process whose status
/// another part of the program took (a waitpid(-1) elsewhere) counts as ended, with nothing
/// known of how, and as reaped.
bool waitForEnd(pid_t pid, Clock::time_point deadline, ChildProcess::Outcome& outcome, bool& reaped) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR)
        continue;
      reaped = true;
      return true;
    }
    if (info.si_pid == pid) {
      if (info.si_code == CLD_EXITED)
        outcome.exitCode = info.si_status;
      else
        outcome.signal = info.si_status;
      return true;
    }
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

/// Kills whatever is left of the process group of `pid` (the program, when it still runs, and
/// every process it started there), then reaps the program.
void endGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildProcess::Outcome ChildProcess::run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  Outcome outcome;
  const Clock::time_point deadline = Clock::now() + limit;
  Pipe pipe;
  if (pipe.read < 0) {
    outcome.failure = std::string("no pipe to it (") + std::strerror(errno) + ")";
    return outcome;
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  SpawnSettings settings(pipe.write);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, argv[0], &settings.actions, &settings.attributes, argv.data(), environ);
  pipe.closeWrite();
  if (error != 0) {
    outcome.failure = arguments[0] + ": " + std::strerror(error);
    return outcome;
  }
  bool reaped = false;
  const bool closed = readOutput(pipe.read, deadline, outcome.output);
  outcome.timedOut = !closed || !waitForEnd(pid, deadline, outcome, reaped);
  if (!reaped)
    endGroup(pid);
  return outcome;
}

}  // namespace Velkaron::ML
