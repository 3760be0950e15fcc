/*
 * Maps the progress of a sub-task onto a slice of its parent task. addTask() moves the parent to
 * the start of the slice, and from then on each change of the sub-task is converted by
 * parentStep() and set on the parent, while cancellation travels the other way.
 */
#include "sdk/core/SubProgress.h"

#include <algorithm>
#include <cmath>

namespace Velkaron {

namespace {

/// A task whose every change moves the parent to the matching step of the sub-range.
class SubRangeTask : public ProgressTask {
public:
  SubRangeTask(const SubProgress& range, int steps, std::string description)
    : ProgressTask(steps, std::move(description)), m_range(range) {}

protected:
  void changed() override {
    ProgressTask* parent = m_range.parent();
    if (!parent)
      return;
    // Checked before the step count, so a parent without steps still passes its cancellation on.
    if (parent->wasCanceled())
      cancel();
    if (parent->steps() <= 0)
      return;
    const double fraction = steps() > 0 ? static_cast<double>(progress()) / steps() : 0.0;
    parent->setProgress(m_range.parentStep(fraction));
  }

private:
  // A copy: the SubProgress may go before the task does.
  SubProgress m_range;
};

}  // namespace

// The lower bound for end is the clamped m_begin, which therefore has to be initialised first.
SubProgress::SubProgress(ProgressTask* parent, double begin, double end)
  : m_parent(parent), m_begin(std::clamp(begin, 0.0, 1.0)), m_end(std::clamp(end, m_begin, 1.0)) {}

std::unique_ptr<ProgressTask> SubProgress::addTask(int steps, std::string description) {
  auto task = std::make_unique<SubRangeTask>(*this, steps, std::move(description));
  if (m_parent && m_parent->steps() > 0)
    m_parent->setProgress(parentStep(0.0));
  return task;
}

int SubProgress::parentStep(double fraction) const {
  if (!m_parent || m_parent->steps() <= 0)
    return 0;
  const double position = m_begin + std::clamp(fraction, 0.0, 1.0) * (m_end - m_begin);
  // Rounding keeps a product just below a whole step from losing it. The part [0.2, 0.6] of 50
  // steps, a quarter done, gives 0.3 * 50 = 15.
  return static_cast<int>(std::lround(position * m_parent->steps()));
}

}  // namespace Velkaron
