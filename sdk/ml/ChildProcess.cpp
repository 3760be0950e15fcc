#include "sdk/ml/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace Velkaron::ML {

namespace {

using Clock = std::chrono::steady_clock;

/// `descriptor` moved above the standard descriptors when it is one of them (a caller that closed
/// them gets its next files there), close-on-exec; -1 when it is -1 or cannot be moved. System
/// calls only: the new process uses it too.
int aboveStandard(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO)
    return descriptor;
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(descriptor);
  return moved;
}

/// The two ends of a pipe, closed with the object. Both lie above the standard descriptors, which
/// the new process replaces: a caller that closed its standard input gets no pipe end there.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read = aboveStandard(ends[0]);
      write = aboveStandard(ends[1]);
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
  bool open() const { return read >= 0 && write >= 0; }
};

/// The caller's thread with every signal blocked, for as long as the object lives: no handler of
/// the caller runs in the new process while it shares the caller's memory (vfork).
struct SignalsBlocked {
  sigset_t before;
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

/// The steps of the start in the new process, as a failure names them.
enum class StartStep : int { Redirect, CloseOnExec, OwnGroup, ParentDeath, CallerGone, Signals, Exec };

/// What the new process reports when a step fails: the step and its errno (for CloseOnExec that
/// of marking the descriptors one by one, with close_range's beside it).
struct StartFailure {
  StartStep step = StartStep::Exec;
  int error = 0;
  int closeRangeError = 0;
};

/// The descriptor a /proc/self/fd entry names; -1 for "." and "..".
int descriptorNamed(const char* name) {
  if (*name == '\0')
    return -1;
  int descriptor = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || descriptor > (INT_MAX - 9) / 10)
      return -1;
    descriptor = descriptor * 10 + (*name - '0');
  }
  return descriptor;
}

/// Marks `descriptor` close-on-exec; a number that is not open needs nothing. False (errno
/// set) when it cannot be marked.
bool markOne(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0)
    return errno == EBADF;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) == 0;
}

/// Marks the descriptors from `first` on that the open /proc/self/fd `directory` lists, and
/// closes it. False (errno set) when it cannot be read or a descriptor cannot be marked.
bool markListed(int directory, int first) {
  alignas(dirent64) char entries[4096];
  int error = 0;
  for (ssize_t count; error == 0 && (count = ::getdents64(directory, entries, sizeof entries)) != 0;) {
    if (count < 0) {
      error = errno;
      break;
    }
    for (ssize_t offset = 0; offset < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      const int descriptor = descriptorNamed(entry->d_name);
      if (descriptor >= first && descriptor != directory && !markOne(descriptor)) {
        error = errno;
        break;
      }
    }
  }
  ::close(directory);
  errno = error;
  return error == 0;
}

/// Marks every number from `first` below the soft RLIMIT_NOFILE, which no descriptor reaches.
/// False (errno set) when the limit cannot be read or is too large to walk.
bool markBelowLimit(int first) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return false;
  }
  for (int descriptor = first; descriptor < static_cast<int>(limit.rlim_cur); ++descriptor)
    if (!markOne(descriptor))
      return false;
  return true;
}

/// Marks every descriptor from `first` on close-on-exec: at once with `closeRange`, or, where
/// the kernel refuses that (before 5.11 it knows no CLOSE_RANGE_CLOEXEC, before 5.9 no
/// close_range), one by one. False (`failure` filled in) when neither way works.
bool markCloseOnExec(int first, ChildProcess::CloseRange closeRange, StartFailure& failure) {
  if (closeRange(static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0)
    return true;
  failure.closeRangeError = errno;
  const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0 ? markListed(directory, first) : markBelowLimit(first))
    return true;
  failure.step = StartStep::CloseOnExec;
  failure.error = errno;
  return false;
}

/// Why the start of `program` failed, as `failure` reports it.
std::string failureText(const std::string& program, const StartFailure& failure) {
  const char* reason = std::strerror(failure.error);
  switch (failure.step) {
    case StartStep::Redirect:
      return fmt::format("{}: cannot give it /dev/null and the output pipe as its standard files ({})", program,
                         reason);
    case StartStep::CloseOnExec:
      return fmt::format("{}: cannot close the caller's files in it: close_range refused ({}) and marking them one "
                         "by one failed ({})",
                         program, std::strerror(failure.closeRangeError), reason);
    case StartStep::OwnGroup:
      return fmt::format("{}: cannot make it a process group of its own ({})", program, reason);
    case StartStep::ParentDeath:
      return fmt::format("{}: cannot tie its end to its caller's ({})", program, reason);
    case StartStep::CallerGone:
      return fmt::format("{}: its caller ended while it started", program);
    case StartStep::Signals:
      return fmt::format("{}: cannot unblock its signals ({})", program, reason);
    case StartStep::Exec:
      break;
  }
  return fmt::format("{}: {}", program, reason);
}

/// What the new process does between vfork and exec: system calls only, on the caller's memory.
/// Its standard input and error are /dev/null, its output the pipe `output`; none of the caller's
/// other descriptors stays open (an open std::ofstream has no close-on-exec: a file it kept open
/// could be written, a pipe it kept open never ends). Every signal is at its default action and
/// none blocked, whatever the caller set. It leads a process group of its own, so that what it
/// starts can be ended with it. And it ends when the caller's thread ends, however that ends (a
/// terminal's Ctrl-C, a kill, a crash): posix_spawn can set no parent-death signal, so the caller
/// does not use it. Should any step fail, the step and its errno go to `failure` (a
/// StartFailure) and the process exits.
[[noreturn]] void becomeProgram(char* const* argv, int output, int failure, pid_t caller,
                                ChildProcess::CloseRange closeRange) {
  for (int signal = 1; signal < NSIG; ++signal)
    ::signal(signal, SIG_DFL);  // fails harmlessly for SIGKILL, SIGSTOP and the C library's own
  sigset_t none;
  sigemptyset(&none);
  // Opened above the standard descriptors: one opened on its own place would keep its
  // close-on-exec through dup2, and one the output replaces would be lost.
  const int nullInput = aboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int nullOutput = aboveStandard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  StartFailure failed;
  const auto fails = [&failed](StartStep step) {
    failed.step = step;
    failed.error = errno;
    return false;
  };
  const bool redirected = nullInput >= 0 && nullOutput >= 0 && ::dup2(nullInput, STDIN_FILENO) >= 0 &&
                          ::dup2(output, STDOUT_FILENO) >= 0 && ::dup2(nullOutput, STDERR_FILENO) >= 0;
  const bool ready =
    (redirected || fails(StartStep::Redirect)) && markCloseOnExec(STDERR_FILENO + 1, closeRange, failed) &&
    (::setpgid(0, 0) == 0 || fails(StartStep::OwnGroup)) &&
    (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 || fails(StartStep::ParentDeath)) &&
    // Asked after the parent-death signal is set: a caller that ended before has no process
    // to kill this one.
    (::getppid() == caller || fails(StartStep::CallerGone)) &&
    (::sigprocmask(SIG_SETMASK, &none, nullptr) == 0 || fails(StartStep::Signals));
  if (ready) {
    ::execve(argv[0], argv, environ);
    fails(StartStep::Exec);
  }
  [[maybe_unused]] const ssize_t written = ::write(failure, &failed, sizeof failed);
  ::_exit(127);
}

/// Starts `argv` writing to `output`; its pid, or why it could not be started.
pid_t start(char* const* argv, int output, ChildProcess::CloseRange closeRange, std::string& failure) {
  Pipe report;
  if (!report.open()) {
    failure = std::string("no pipe to it (") + std::strerror(errno) + ")";
    return -1;
  }
  const pid_t caller = ::getpid();
  pid_t pid;
  int forkError;
  {
    const SignalsBlocked blocked;
    pid = ::vfork();
    if (pid == 0)
      becomeProgram(argv, output, report.write, caller, closeRange);
    forkError = errno;
  }
  if (pid < 0) {
    failure = argv[0] + std::string(": ") + std::strerror(forkError);
    return -1;
  }
  // The report's end closes when the program is started (close-on-exec); a failure came before.
  report.closeWrite();
  StartFailure failed;
  ssize_t count;
  while ((count = ::read(report.read, &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  if (count <= 0)
    return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  failure = failureText(argv[0], failed);
  return -1;
}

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

ChildProcess::Outcome ChildProcess::run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                                        CloseRange closeRange) {
  Outcome outcome;
  const Clock::time_point deadline = Clock::now() + limit;
  Pipe pipe;
  if (!pipe.open()) {
    outcome.failure = std::string("no pipe to it (") + std::strerror(errno) + ")";
    return outcome;
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = start(argv.data(), pipe.write, closeRange ? closeRange : &::close_range, outcome.failure);
  pipe.closeWrite();
  if (pid < 0)
    return outcome;
  bool reaped = false;
  const bool closed = readOutput(pipe.read, deadline, outcome.output);
  outcome.timedOut = !closed || !waitForEnd(pid, deadline, outcome, reaped);
  if (!reaped)
    endGroup(pid);
  return outcome;
}

}  // namespace Velkaron::ML
