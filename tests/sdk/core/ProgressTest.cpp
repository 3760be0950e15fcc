#include "sdk/core/Progress.h"

#include "sdk/core/Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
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
  // Work of unknown length shows no count of its steps, which would read as a share.
  EXPECT_EQ(contents(file), "Registering (0%)\nRegistering (50%)\nRegistering: 120 evaluations (50%)\n"
                            "Reading frames\nReading frames (done)\n"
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

// A task whose last line in a log already said how it ended ("(100%)" at its last step) does not
// say it again as it ends; one whose last line said less does.
TEST(TerminalProgress, AnEndingTheLastLineSaidIsNotWrittenTwice) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TerminalProgress progress(file);
    progress.setLineInterval(std::chrono::steady_clock::duration::zero());
    auto done = progress.addTask(2, "DISA Registration");
    done->setProgress(1);
    done->setProgress(2);
    done.reset();
    auto open = progress.addTask(0, "Searching");
  }
  EXPECT_EQ(contents(file), "DISA Registration (0%)\nDISA Registration (50%)\nDISA Registration (100%)\n"
                            "Searching\nSearching (done)\n");
}

namespace {

/// A pseudo-terminal: what the program writes to its terminal end is read back raw (no line
/// ends turned into "\r\n").
class PseudoTerminal {
public:
  PseudoTerminal() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
      return;
    m_terminal = std::fopen(::ptsname(m_master), "w");
    if (!m_terminal)
      return;
    termios raw{};
    ::tcgetattr(::fileno(m_terminal), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(::fileno(m_terminal), TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, O_NONBLOCK);
  }
  ~PseudoTerminal() {
    if (m_terminal)
      std::fclose(m_terminal);
    if (m_master >= 0)
      ::close(m_master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  /// The terminal end, as a program writes to it; null when no pseudo-terminal could be made.
  FILE* terminal() const { return m_terminal; }
  /// Everything written to the terminal so far.
  std::string written() {
    std::fflush(m_terminal);
    return readAll(m_master);
  }

private:
  int m_master = -1;
  FILE* m_terminal = nullptr;
};

/// The lines drawn in place: the text after each "erase line" (a line end stays in the text).
std::vector<std::string> drawnLines(const std::string& out) {
  std::vector<std::string> lines;
  const std::string erase = "\r\033[K";
  for (size_t pos = out.find(erase); pos != std::string::npos;) {
    size_t next = out.find(erase, pos + erase.size());
    lines.push_back(out.substr(pos + erase.size(), next == std::string::npos ? next : next - pos - erase.size()));
    pos = next;
  }
  return lines;
}

}  // namespace

TEST(TerminalProgress, DrawsNewestTaskOnATerminal) {
  PseudoTerminal pty;
  ASSERT_NE(pty.terminal(), nullptr);

  std::unique_ptr<ProgressTask> late;
  {
    TerminalProgress progress(pty.terminal());
    EXPECT_TRUE(progress.drawsBars());
    auto outer = progress.addTask(4, "Loading");
    outer->setProgress(2);
    outer->setProgress(2);  // same text: not drawn again
    {
      auto inner = progress.addTask(0, "Reading frames");
      inner->incrementProgress();  // no count shown: not drawn again
      outer->setProgress(3);  // hidden behind the newer task until it ends
    }
    late = progress.addTask(2, "Late");
    outer->setProgress(4);
    outer.reset();  // finished, and the newest task's line is unchanged: nothing drawn
  }
  late->setProgress(2);  // tasks may outlive the object that made them
  late.reset();
  const std::vector<std::string> lines = drawnLines(pty.written());

  const std::string empty(30, ' ');
  EXPECT_EQ(lines, (std::vector<std::string>{
                     "Loading [" + empty + "]   0%",
                     "Loading [" + std::string(15, '#') + std::string(15, ' ') + "]  50%",
                     "Reading frames",
                     "Reading frames (done)\n",  // its line stays, saying how it ended
                     "Loading [" + std::string(22, '#') + std::string(8, ' ') + "]  75%",
                     "Late [" + empty + "]   0%",
                     "Late [" + std::string(30, '#') + "] 100%",
                     "",  // the line is cleared when the last task ends
                   }));
}

// On a terminal a finished bar goes, and the line of a task that its bar cannot end with stays:
// an optimiser's figures with "(done)", work canceled or stopped short.
TEST(TerminalProgress, TaskEndsOnATerminalWithWhatItsBarCannotSay) {
  struct Case {
    int steps;
    int done;
    bool canceled;
    std::string kept;  // the line that stays; empty: none
  };
  for (const Case& c : {Case{0, 41, false, "Computing calibration...: 40 evaluations, best 0.95629, 7.5 s (done)"},
                        Case{0, 3, true, "Computing calibration...: 40 evaluations, best 0.95629, 7.5 s (canceled)"},
                        Case{4, 1, false, "Saving data (stopped at 25%)"}, Case{4, 4, false, ""}}) {
    PseudoTerminal pty;
    ASSERT_NE(pty.terminal(), nullptr);
    {
      TerminalProgress progress(pty.terminal());
      auto task = progress.addTask(c.steps, c.steps > 0 ? "Saving data" : "Computing calibration...");
      task->setProgress(c.done);
      if (c.steps <= 0)
        task->setDescription("Computing calibration...: 40 evaluations, best 0.95629, 7.5 s");
      if (c.canceled)
        task->cancel();
    }
    const std::vector<std::string> lines = drawnLines(pty.written());
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines)  // no bare count of steps in parentheses
      EXPECT_EQ(line.find(" (" + std::to_string(c.done) + ")"), std::string::npos) << line;
    if (c.kept.empty())
      EXPECT_EQ(lines.back(), "");
    else
      EXPECT_EQ(lines.back(), c.kept + "\n");
  }
}

// A log line written while a bar is drawn goes on a line of its own above the bar, which is
// drawn again below it, never glued to the bar ("... 20%[INFO] ...").
TEST(TerminalProgress, LogLineDuringABarStartsOnALineOfItsOwn) {
  PseudoTerminal pty;
  ASSERT_NE(pty.terminal(), nullptr);
  // The log's console writes to the standard error: that is the terminal for a while.
  std::fflush(stderr);
  const int savedError = ::dup(STDERR_FILENO);
  ASSERT_GE(savedError, 0);
  ::dup2(::fileno(pty.terminal()), STDERR_FILENO);
  {
    TerminalProgress progress(stderr);
    auto task = progress.addTask(10, "Cone calibration");
    task->setProgress(2);
    Log::warning("UltrasoundConeCalibrationAlgorithm", "Model inference: 452.705 ms");
    task->setProgress(10);
  }
  std::fflush(stderr);
  ::dup2(savedError, STDERR_FILENO);
  ::close(savedError);

  const std::string bar = "Cone calibration [" + std::string(6, '#') + std::string(24, ' ') + "]  20%";
  EXPECT_EQ(pty.written(), "\r\033[KCone calibration [" + std::string(30, ' ') + "]   0%\r\033[K" + bar +
                             "\r\033[K[WARNING] UltrasoundConeCalibrationAlgorithm: Model inference: 452.705 ms\n" + bar +
                             "\r\033[KCone calibration [" + std::string(30, '#') + "] 100%\r\033[K");
}
