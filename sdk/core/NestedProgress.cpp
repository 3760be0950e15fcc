/*
 * Passes progress through two levels: each task made here owns a matching task of the parent, if
 * there is one, and every change runs through changed(). Step, text and visibility go up to the
 * parent's task, cancellation comes down from it, and the listeners are told last, when the parent
 * is already up to date.
 */
#include "sdk/core/NestedProgress.h"

namespace Velkaron {

namespace {

/// A task that copies every change into the parent's task and announces it.
class NestedTask : public ProgressTask {
public:
  NestedTask(int steps, std::string description, std::unique_ptr<ProgressTask> parentTask,
             std::shared_ptr<Signal<int, int>> signal)
    : ProgressTask(steps, description), m_parentTask(std::move(parentTask)), m_signal(std::move(signal)) {}

protected:
  void changed() override {
    if (m_parentTask) {
      if (m_parentTask->wasCanceled())
        cancel();
      m_parentTask->setHidden(isHidden());
      m_parentTask->setProgress(progress());
      const std::string text = description();
      // Progress often changes without the text, so the parent's description is set only when it
      // differs.
      if (text != m_parentTask->description())
        m_parentTask->setDescription(text);
    }
    m_signal->emitSignal(progress(), steps());
  }

private:
  std::unique_ptr<ProgressTask> m_parentTask;
  // Shared: the NestedProgress may go before its tasks do.
  std::shared_ptr<Signal<int, int>> m_signal;
};

}  // namespace

NestedProgress::NestedProgress(Progress* parent)
  : m_parent(parent), m_signal(std::make_shared<Signal<int, int>>()) {}

NestedProgress::~NestedProgress() = default;

std::unique_ptr<ProgressTask> NestedProgress::addTask(int steps, std::string description) {
  // The description is copied here and moved only in the next statement; the other order would
  // hand the parent an empty text.
  std::unique_ptr<ProgressTask> parentTask = m_parent ? m_parent->addTask(steps, description) : nullptr;
  return std::make_unique<NestedTask>(steps, std::move(description), std::move(parentTask), m_signal);
}

}  // namespace Velkaron
