#pragma once

#include "sdk/core/CoreExport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace Velkaron {

/// One piece of long work as the one who does it reports it: a number of steps, the step
/// reached and a description. Every member may be called from any thread (OpenMP workers
/// report steps concurrently). The task ends when its owner destroys it.
class VELKARON_CORE_EXPORT ProgressTask {
public:
  /// `steps` <= 0 means the amount of work is not known.
  ProgressTask(int steps, std::string description);
  virtual ~ProgressTask();
  ProgressTask(const ProgressTask&) = delete;
  ProgressTask& operator=(const ProgressTask&) = delete;

  /// Sets the step reached, clamped to [0, steps] (to 0 and up when the steps are unknown).
  void setProgress(int step);
  void incrementProgress();
  void setDescription(std::string description);

  std::string description() const;
  int steps() const { return m_steps; }
  int progress() const { return m_progress.load(); }

  /// A hidden task is not drawn by displays, yet it still runs and can be cancelled with
  /// the others (a busy state that only a cancel button reaches).
  void setHidden(bool hidden);
  bool isHidden() const { return m_hidden.load(); }

  /// Asks the work to stop; the work polls wasCanceled and stops at the next good point.
  void cancel();
  bool wasCanceled() const { return m_canceled.load(); }

  /// How the task stands as it ends, in words, for the last line a display shows of it:
  /// "100%" when every step was done, "done" when the steps were not known, "canceled", or
  /// "stopped at 40%" for work that ended before its last step (it failed, or counted wrong).
  std::string ending() const;

protected:
  /// Called after the step or the description changed, in the thread that changed it.
  virtual void changed() {}

private:
  const int m_steps;
  std::atomic<int> m_progress{0};
  std::atomic<bool> m_canceled{false};
  std::atomic<bool> m_hidden{false};
  mutable std::mutex m_mutex;
  std::string m_description;
};

/// Where long work reports its progress: a terminal bar, a dialog, or nothing.
class VELKARON_CORE_EXPORT Progress {
public:
  virtual ~Progress() = default;
  /// Starts a task; it shows until the returned object is destroyed.
  virtual std::unique_ptr<ProgressTask> addTask(int steps, std::string description) = 0;
};

/// Draws the newest running task as one bar line on a terminal ("description [####    ]  50%"),
/// redrawn only when the shown text changes, and clears it when the last task ends. Work of
/// unknown length shows its description alone (an optimiser's carries its figures), never a
/// count of steps, which would read as a share. The bar's line is held open through
/// ConsoleLine, so a log line written meanwhile goes on a line of its own above it. On a
/// terminal a task that was drawn and whose bar cannot say how it ended (work of unknown
/// length, work canceled or stopped short) leaves its line with the ending ("description
/// (done)"); a finished bar goes. On a stream that is no terminal (a log file, a pipe) it
/// writes no bars: work that runs longer than the line interval (10 s) writes its newest
/// task's line as a line of its own, with the share done in words ("description (50%)"), at
/// most once an interval, so that a long run shows it is alive without filling the log. A task
/// that wrote a line there writes one more as it ends, whatever the interval, with how it ended
/// ("description (100%)", ProgressTask::ending), unless the line written last said just that: a
/// log never ends on a share that the work went past, nor says a line twice. Tasks may outlive the TerminalProgress that made them.
class VELKARON_CORE_EXPORT TerminalProgress : public Progress {
public:
  explicit TerminalProgress(FILE* stream = stderr);
  ~TerminalProgress() override;

  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override;
  /// Whether the stream is a terminal and bars are drawn.
  bool drawsBars() const;
  /// The least time between two lines written to a stream that is no terminal.
  void setLineInterval(std::chrono::steady_clock::duration interval);

  struct Display;

private:
  std::shared_ptr<Display> m_display;
};

}  // namespace Velkaron
