// A program run by ChildProcess takes none of the caller's descriptors along, nothing it starts
// outlives the call, and the program does not outlive its caller.
#include "sdk/ml/ChildProcess.h"
#include "tests/support/FolderTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace Velkaron;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ChildProcessTest {

class ChildProcessRun : public Test::FolderTest {
protected:
  ChildProcessRun() : FolderTest("child_process") {}
};

/// close_range as a kernel refuses it: before 5.11 (no CLOSE_RANGE_CLOEXEC, EINVAL), before 5.9
/// (no close_range, ENOSYS), or in a sandbox that forbids it (EPERM).
template <int error>
int refusedCloseRange(unsigned, unsigned, int) {
  errno = error;
  return -1;
}

}  // namespace ChildProcessTest

using namespace ChildProcessTest;

TEST_F(ChildProcessRun, TheProgramHoldsNoneOfTheCallersFiles) {
  std::ofstream open(path("held-by-the-caller"));
  ASSERT_TRUE(open);
  const auto outcome = ML::ChildProcess::run({"/bin/sh", "-c", "ls -l /proc/$$/fd"}, std::chrono::seconds(60));
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.output, HasSubstr("/dev/null"));
  EXPECT_THAT(outcome.output, Not(HasSubstr("held-by-the-caller")));
}

// Where the kernel refuses close_range, the caller's files are marked one by one: the program
// starts and holds none of them, a file kept open without close-on-exec at a high number
// (std::ofstream has none) included.
TEST_F(ChildProcessRun, WhereTheKernelRefusesCloseRangeTheProgramStillHoldsNoneOfTheCallersFiles) {
  std::ofstream open(path("held-by-the-caller"));
  ASSERT_TRUE(open);
  const int held = ::open(path("held-high").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  const int high = ::fcntl(held, F_DUPFD, 900);
  ::close(held);
  ASSERT_GE(high, 900);
  const std::vector<std::pair<const char*, ML::ChildProcess::CloseRange>> refusals = {
    {"EINVAL", &refusedCloseRange<EINVAL>}, {"ENOSYS", &refusedCloseRange<ENOSYS>}, {"EPERM", &refusedCloseRange<EPERM>}};
  for (const auto& [name, refused] : refusals) {
    SCOPED_TRACE(name);
    const auto outcome =
      ML::ChildProcess::run({"/bin/sh", "-c", "ls -l /proc/$$/fd"}, std::chrono::seconds(60), refused);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_THAT(outcome.output, HasSubstr("/dev/null"));
    EXPECT_THAT(outcome.output, Not(HasSubstr("held-by-the-caller")));
    EXPECT_THAT(outcome.output, Not(HasSubstr("held-high")));
  }
  ::close(high);
}

TEST_F(ChildProcessRun, TheProgramsStandardInputAndErrorAreNullWhicheverOfItsOwnTheCallerClosed) {
  // A caller started without some of its standard descriptors (a desktop's launcher, a daemon)
  // runs a program that names its standard input and error: /dev/null both, its output the
  // pipe, whatever the caller lacked. The caller, a process of its own, sends what it got back.
  const std::vector<std::vector<int>> closings = {{}, {0}, {0, 1}, {0, 1, 2}, {1, 2}};
  for (const std::vector<int>& closed : closings) {
    SCOPED_TRACE("closed: " + ::testing::PrintToString(closed));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::close(report[0]);
      for (const int descriptor : closed)
        ::close(descriptor);
      const auto outcome =
        ML::ChildProcess::run({"/bin/sh", "-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2"}, std::chrono::seconds(60));
      [[maybe_unused]] const ssize_t written = ::write(report[1], outcome.output.data(), outcome.output.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string output;
    char buffer[256];
    for (ssize_t count; (count = ::read(report[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, size_t(count));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_EQ(output, "/dev/null\n/dev/null\n");
  }
}

TEST_F(ChildProcessRun, WhatTheProgramStartedEndsWithTheCall) {
  // The program opens a FIFO for writing and leaves a process behind that holds it: the FIFO
  // reports its end (POLLHUP) once no process holds it any more.
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto outcome = ML::ChildProcess::run(
    {"/bin/sh", "-c", "exec 3>'" + fifo + "'; sleep 600 >/dev/null & echo started"}, std::chrono::seconds(60));
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "started\n");
  // The ending is the kernel's, after the call: waited for, up to a bound far beyond it.
  pollfd end{reader, POLLIN, 0};
  EXPECT_EQ(::poll(&end, 1, 30000), 1);
  EXPECT_TRUE(end.revents & POLLHUP);
  ::close(reader);
}

TEST_F(ChildProcessRun, TheProgramEndsWithItsCallerHoweverTheCallerEnds) {
  // The caller, a process of its own leading its group as a program at a terminal does, runs a
  // program that names itself on a FIFO it holds open and waits. The caller's group is then sent
  // a terminal's Ctrl-C, a kill, or SIGKILL: the FIFO reports the program's end (POLLHUP) once it
  // no longer holds it.
  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::sigdescr_np(signal));
    const std::string fifo = path("fifo-" + std::to_string(signal));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::setpgid(0, 0);
      // As at a terminal, whatever the test runner set: a runner's background job ignores
      // Ctrl-C, and a blocked one would leave the caller, and this test, waiting.
      sigset_t endings;
      sigemptyset(&endings);
      for (const int ending : {SIGINT, SIGTERM}) {
        ::signal(ending, SIG_DFL);
        sigaddset(&endings, ending);
      }
      ::sigprocmask(SIG_UNBLOCK, &endings, nullptr);
      ML::ChildProcess::run({"/bin/sh", "-c", "exec 3>'" + fifo + "'; echo $$ >&3; exec sleep 600"},
                            std::chrono::minutes(20));
      ::_exit(0);
    }
    pollfd named{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&named, 1, 60000), 1);
    char pid[32] = {};
    ASSERT_GT(::read(reader, pid, sizeof pid - 1), 0);
    ::kill(-caller, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    // The ending is the kernel's: waited for, up to a bound far beyond it.
    pollfd end{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&end, 1, 30000), 1);
    EXPECT_TRUE(end.revents & POLLHUP);
    if (!(end.revents & POLLHUP))
      ::kill(std::stoi(pid), SIGKILL);  // it outlived its caller: the test leaves nothing behind
    ::close(reader);
  }
}
