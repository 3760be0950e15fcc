#include "sdk/core/Progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace Velkaron;

TEST(ProgressTask, ClampsCountsAndCancels) {
  ProgressTask task(10, "Compounding");
  task.setProgress(4);
  EXPECT_EQ(task.progress(), 4);
  task.setProgress(50);
  EXPECT_EQ(task.progress(), 10);
  task.incrementProgress();
  EXPECT_EQ(task.progress(), 10);
  task.setProgress(-3);
  EXPECT_EQ(task.progress(), 0);
  task.setDescription("Blending");
  EXPECT_EQ(task.description(), "Blending");
  EXPECT_FALSE(task.wasCanceled());
  task.cancel();
  EXPECT_TRUE(task.wasCanceled());

  ProgressTask unknown(0, "Loading");
  for (int i = 0; i < 3; ++i)
    unknown.incrementProgress();
  EXPECT_EQ(unknown.steps(), 0);
  EXPECT_EQ(unknown.progress(), 3);
}

TEST(ProgressTask, IncrementsFromManyThreadsAreCounted) {
  ProgressTask task(100000, "Parallel");
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        task.incrementProgress();
    });
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(task.progress(), 80000);
}

namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

/// What was written to `file`, which is closed.
std::string contents(FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;)
    text += char(c);
  std::fclose(file);
  return text;
}

}  // namespace

TEST(TerminalProgress, SilentWhenNotATerminalWithinTheLineInterval) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TerminalProgress progress(file);
    progress.setLineInterval(std::chrono::hours(1));
    EXPECT_FALSE(progress.drawsBars());
    auto task = progress.addTask(10, "Saving");
    task->setProgress(5);
  }
  EXPECT_EQ(std::ftell(file), 0L);
  std::fclose(file);
}

// A long run into a log file or pipe writes its newest line as a line of its own once the
// interval has passed (here at once), no line twice, and no bar: the share done in words.
TEST(TerminalProgress, WritesLinesWithoutBarsToALogOnceTheIntervalHasPassed) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TerminalProgress progress(file);
    progress.setLineInterval(std::chrono::steady_clock::duration::zero());
    auto task = progress.addTask(4, "Registering");
    task->setProgress(2);
    task->setProgress(2);  // the same line: not written again
    task->setDescription("Registering: 120 evaluations");
    auto open = progress.addTask(0, "Reading frames");
    open->incrementProgress();
  }  // "Reading frames" ends first: the registration's line shows again
  EXPECT_EQ(contents(file), "Registering (0%)\nRegistering (50%)\nRegistering: 120 evaluations (50%)\n"
                            "Reading frames (0)\nReading frames (1)\nReading frames (done)\n"
                            "Registering: 120 evaluations (50%)\nRegistering: 120 evaluations (stopped at 50%)\n");
}

// A task that showed in a log ends there with how it ended, however soon after its last line:
// a log never ends on a share the work went past. One that never showed adds nothing.
TEST(TerminalProgress, TaskThatShowedInALogEndsWithItsEnding) {
  struct Case {
    int steps;
    int done;
    bool canceled;
    std::string lastLine;
  };
  for (const Case& c : {Case{4, 4, false, "Saving data (100%)"}, Case{0, 3, false, "Saving data (done)"},
                        Case{4, 1, true, "Saving data (canceled)"}, Case{4, 1, false, "Saving data (stopped at 25%)"}}) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
      TerminalProgress progress(file);
      progress.setLineInterval(std::chrono::steady_clock::duration::zero());
      auto task = progress.addTask(c.steps, "Saving data");
      progress.setLineInterval(std::chrono::hours(1));  // no further share shows
      task->setProgress(c.done);
      if (c.canceled)
        task->cancel();
      auto unseen = progress.addTask(2, "Compressing");  // never shown: no ending either
    }
    const std::string text = contents(file);
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), c.lastLine + "\n") << text;
    EXPECT_EQ(text.find("Compressing"), std::string::npos) << text;
  }
}

TEST(TerminalProgress, DrawsNewestTaskOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  FILE* terminal = std::fopen(::ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  ::fcntl(master, F_SETFL, O_NONBLOCK);

  std::unique_ptr<ProgressTask> late;
  {
    TerminalProgress progress(terminal);
    EXPECT_TRUE(progress.drawsBars());
    auto outer = progress.addTask(4, "Loading");
    outer->setProgress(2);
    outer->setProgress(2);  // same text: not drawn again
    {
      auto inner = progress.addTask(0, "Reading frames");
      inner->incrementProgress();
      outer->setProgress(3);  // hidden behind the newer task until it ends
    }
    late = progress.addTask(2, "Late");
    outer.reset();  // the newest task's line is unchanged: nothing drawn
  }
  late->setProgress(1);  // tasks may outlive the object that made them
  late.reset();
  std::fclose(terminal);
  const std::string out = readAll(master);
  ::close(master);

  std::vector<std::string> lines;
  const std::string erase = "\r\033[K";
  for (size_t pos = out.find(erase); pos != std::string::npos;) {
    size_t next = out.find(erase, pos + erase.size());
    lines.push_back(out.substr(pos + erase.size(), next == std::string::npos ? next : next - pos - erase.size()));
    pos = next;
  }
  const std::string empty(30, ' ');
  EXPECT_EQ(lines, (std::vector<std::string>{
                     "Loading [" + empty + "]   0%",
                     "Loading [" + std::string(15, '#') + std::string(15, ' ') + "]  50%",
                     "Reading frames (0)",
                     "Reading frames (1)",
                     "Loading [" + std::string(22, '#') + std::string(8, ' ') + "]  75%",
                     "Late [" + empty + "]   0%",
                     "Late [" + std::string(15, '#') + std::string(15, ' ') + "]  50%",
                     "",  // the line is cleared when the last task ends
                   }));
}
