// A program run by ChildProcess takes none of the caller's descriptors along, and nothing it
// starts outlives the call.
#include "sdk/ml/ChildProcess.h"
#include "tests/support/FolderTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace Velkaron;
using ::testing::HasSubstr;
using ::testing::Not;

namespace ChildProcessTest {

class ChildProcessRun : public Test::FolderTest {
protected:
  ChildProcessRun() : FolderTest("child_process") {}
};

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
