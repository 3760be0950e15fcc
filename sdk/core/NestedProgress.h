#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Signal.h"

#include <memory>
#include <string>

namespace Velkaron {

/// Progress that hands every task on to a parent progress (the main window's bar, a terminal)
/// and tells listeners after each change of one of its tasks. A panel that starts long work
/// through it can follow that work step by step (redraw a preview after every optimiser
/// evaluation) while the parent still shows the bar.
///
/// A task made here mirrors its step and description into a task of the parent (none with a
/// null parent) and reads as canceled once that one is. The listeners run on the thread that
/// changed the task, with the step reached and the step count. Tasks may outlive the
/// NestedProgress; the parent must outlive the tasks.
class VELKARON_CORE_EXPORT NestedProgress : public Progress {
public:
  explicit NestedProgress(Progress* parent);
  ~NestedProgress() override;

  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override;

  Progress* parent() const { return m_parent; }
  /// Emitted after every change of a task made here: (step, steps).
  Signal<int, int>& signalTaskProgress() { return *m_signal; }

private:
  Progress* m_parent;
  std::shared_ptr<Signal<int, int>> m_signal;
};

}  // namespace Velkaron
