#include "sdk/core/Progress.h"

#include "sdk/core/ConsoleLine.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace Velkaron {

// -- ProgressTask ----------------------------------------------------------------------------

ProgressTask::ProgressTask(int steps, std::string description)
  : m_steps(std::max(steps, 0)), m_description(std::move(description)) {}

ProgressTask::~ProgressTask() = default;

void ProgressTask::setProgress(int step) {
  step = std::max(step, 0);
  if (m_steps > 0)
    step = std::min(step, m_steps);
  if (m_progress.exchange(step) != step)
    changed();
}

void ProgressTask::incrementProgress() {
  int current = m_progress.load();
  int next;
  do {
    next = m_steps > 0 ? std::min(current + 1, m_steps) : current + 1;
    if (next == current)
      return;
  } while (!m_progress.compare_exchange_weak(current, next));
  changed();
}

void ProgressTask::setDescription(std::string description) {
  {
    std::lock_guard lock(m_mutex);
    if (m_description == description)
      return;
    m_description = std::move(description);
  }
  changed();
}

std::string ProgressTask::description() const {
  std::lock_guard lock(m_mutex);
  return m_description;
}

void ProgressTask::setHidden(bool hidden) {
  if (m_hidden.exchange(hidden) != hidden)
    changed();
}

void ProgressTask::cancel() { m_canceled = true; }

std::string ProgressTask::ending() const {
  if (wasCanceled())
    return "canceled";
  if (m_steps <= 0)
    return "done";
  const int done = progress();
  if (done >= m_steps)
    return "100%";
  return "stopped at " + std::to_string(static_cast<long long>(done) * 100 / m_steps) + "%";
}

// -- TerminalProgress ------------------------------------------------------------------------

/// The state shared by a TerminalProgress and its tasks: the stream, the running tasks (newest
/// last) and the line last drawn.
struct TerminalProgress::Display {
  FILE* stream;
  bool isTerminal;
  std::mutex mutex;
  std::vector<const ProgressTask*> tasks;
  std::vector<const ProgressTask*> tasksShown;  // running tasks whose line was drawn or written
  std::string lastLine;
  std::chrono::steady_clock::duration lineInterval = std::chrono::seconds(10);
  std::chrono::steady_clock::time_point lastLineTime = std::chrono::steady_clock::now();

  static constexpr int barWidth = 30;

  /// On a terminal the bar ("Saving [####    ]  50%"); in a log or pipe the same in words
  /// ("Saving (50%)"), since a bar there is only clutter. Work of unknown length shows its
  /// description alone: a count of steps without a whole reads as a share.
  std::string lineFor(const ProgressTask& task) const {
    std::string line = task.description();
    const int steps = task.steps();
    const int done = task.progress();
    if (steps <= 0)
      return line;
    const int percent = static_cast<int>(static_cast<long long>(done) * 100 / steps);
    if (!isTerminal)
      return line + " (" + std::to_string(percent) + "%)";
    const int filled = static_cast<int>(static_cast<long long>(done) * barWidth / steps);
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3d%%", percent);
    return line + " [" + std::string(filled, '#') + std::string(barWidth - filled, ' ') + tail;
  }

  /// Draws the newest task; called with `mutex` held.
  void redraw() {
    const auto shown = std::find_if(tasks.rbegin(), tasks.rend(), [](const ProgressTask* t) { return !t->isHidden(); });
    std::string line = shown == tasks.rend() ? std::string() : lineFor(**shown);
    if (line == lastLine)
      return;
    if (!isTerminal) {
      if (shown != tasks.rend())
        writeLine(std::move(line), **shown);
      return;
    }
    // The bar is rewritten in place on the line it holds open; a log line written meanwhile
    // goes above it (ConsoleLine).
    ConsoleLine::drawOpen(stream, line);
    lastLine = std::move(line);
    if (shown != tasks.rend())
      markShown(**shown);
  }

  /// A line of its own on a stream that is no terminal, at most once an interval.
  void writeLine(std::string line, const ProgressTask& task) {
    if (std::chrono::steady_clock::now() - lastLineTime < lineInterval)
      return;
    putLine(std::move(line));
    markShown(task);
  }

  void markShown(const ProgressTask& task) {
    if (std::find(tasksShown.begin(), tasksShown.end(), &task) == tasksShown.end())
      tasksShown.push_back(&task);
  }

  /// A task that showed ends with a line that says how, whatever the interval: always in a
  /// log; on a terminal where its bar would not say it (work of unknown length, whose last
  /// line holds its figures, and work that ended short), the bar's line then stays.
  void writeEnding(const ProgressTask& task) {
    const auto shown = std::find(tasksShown.begin(), tasksShown.end(), &task);
    if (shown == tasksShown.end())
      return;
    tasksShown.erase(shown);
    const std::string ending = task.ending();
    const std::string line = task.description() + " (" + ending + ")";
    if (!isTerminal) {
      // A line that said it already ("Saving data (100%)" at its last step) is not said twice.
      if (line != lastLine)
        putLine(line);
      return;
    }
    if (task.steps() > 0 && ending == "100%")
      return;
    if (stream)
      ConsoleLine::closeWith(stream, line);
    lastLine.clear();  // no line is open now: the next bar is drawn afresh
  }

  void putLine(std::string line) {
    if (!stream || line.empty())
      return;
    ConsoleLine::writeLine(stream, line);
    lastLineTime = std::chrono::steady_clock::now();
    lastLine = std::move(line);
  }

  void add(const ProgressTask* task) {
    std::lock_guard lock(mutex);
    tasks.push_back(task);
    redraw();
  }
  void remove(const ProgressTask* task) {
    std::lock_guard lock(mutex);
    tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
    writeEnding(*task);
    redraw();
  }
  void update(const ProgressTask* task) {
    std::lock_guard lock(mutex);
    if (std::find(tasks.begin(), tasks.end(), task) != tasks.end())
      redraw();
  }
};

namespace {

class TerminalTask : public ProgressTask {
public:
  TerminalTask(int steps, std::string description, std::shared_ptr<TerminalProgress::Display> display)
    : ProgressTask(steps, std::move(description)), m_display(std::move(display)) {
    m_display->add(this);
  }
  ~TerminalTask() override { m_display->remove(this); }

protected:
  void changed() override { m_display->update(this); }

private:
  std::shared_ptr<TerminalProgress::Display> m_display;
};

}  // namespace

TerminalProgress::TerminalProgress(FILE* stream) : m_display(std::make_shared<Display>()) {
  m_display->stream = stream;
  m_display->isTerminal = stream && ::isatty(::fileno(stream)) == 1;
}

TerminalProgress::~TerminalProgress() = default;

std::unique_ptr<ProgressTask> TerminalProgress::addTask(int steps, std::string description) {
  return std::make_unique<TerminalTask>(steps, std::move(description), m_display);
}

bool TerminalProgress::drawsBars() const { return m_display->isTerminal; }

void TerminalProgress::setLineInterval(std::chrono::steady_clock::duration interval) {
  std::lock_guard lock(m_display->mutex);
  m_display->lineInterval = interval;
}

}  // namespace Velkaron
