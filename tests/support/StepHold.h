#pragma once

#include <unistd.h>

#include <stdexcept>

namespace Velkaron::Test {

/// A handshake between a test and the child processes it forks, over pipes (the write path's
/// locks belong to processes, so its tests hold a writer or a recovery in one child and read in
/// another). A child that reaches the step says so and waits there until the test lets it go, or
/// until every process that could let it go has closed its end (a child ended early lets go).
class StepHold {
public:
  StepHold() {
    if (::pipe(m_reached) != 0 || ::pipe(m_go) != 0)
      throw std::runtime_error("StepHold: no pipe");
  }
  ~StepHold() {
    for (int* end : {&m_reached[0], &m_reached[1], &m_go[0], &m_go[1]})
      closeEnd(*end);
  }
  StepHold(const StepHold&) = delete;
  StepHold& operator=(const StepHold&) = delete;

  /// In the held child: says the step is reached, then waits to be let go (its own copy of the
  /// test's end is closed first, so that the test's letGo() or end is what it waits for).
  void reachAndWait() {
    closeEnd(m_go[1]);
    closeEnd(m_reached[0]);
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(m_reached[1], &byte, 1);
    n = ::read(m_go[0], &byte, 1);
  }
  /// In the test: waits until the child reached the step; false when it ended before.
  bool awaitReached() {
    closeEnd(m_reached[1]);
    closeEnd(m_go[0]);
    char byte = 0;
    return ::read(m_reached[0], &byte, 1) == 1;
  }
  /// In any other child: gives up its end, so that the test alone lets the held child go.
  void leaveToTheTest() { closeEnd(m_go[1]); }
  /// In the test: lets the held child go on.
  void letGo() { closeEnd(m_go[1]); }

private:
  static void closeEnd(int& end) {
    if (end >= 0)
      ::close(end);
    end = -1;
  }

  int m_reached[2] = {-1, -1};
  int m_go[2] = {-1, -1};
};

/// One word from a child to the test: the child says once that something happened (a reader
/// began to wait), the test waits for it, or for the child's end.
class OneSignal {
public:
  OneSignal() {
    if (::pipe(m_pipe) != 0)
      throw std::runtime_error("OneSignal: no pipe");
  }
  ~OneSignal() {
    for (int& end : m_pipe)
      if (end >= 0)
        ::close(end);
  }
  OneSignal(const OneSignal&) = delete;
  OneSignal& operator=(const OneSignal&) = delete;

  /// In the child: says it, the first time only.
  void say() {
    if (m_pipe[1] < 0)
      return;
    char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_pipe[1], &byte, 1);
    ::close(m_pipe[1]);
    m_pipe[1] = -1;
  }
  /// In the test: waits until the child said it or ended.
  void await() {
    if (m_pipe[1] >= 0)
      ::close(m_pipe[1]);
    m_pipe[1] = -1;
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_pipe[0], &byte, 1);
  }

private:
  int m_pipe[2] = {-1, -1};
};

}  // namespace Velkaron::Test
