#include "sdk/core/BusyIndicator.h"

#include "sdk/core/Progress.h"

namespace Velkaron {

BusyIndicator::BusyIndicator(Progress* progress, std::string name, bool visible) {
  // Unknown length: no steps. Hidden before anything could draw it would be nicer, but a
  // display only learns of a task when it is added; hiding right after costs one redraw.
  m_task = progress ? progress->addTask(0, std::move(name)) : std::make_unique<ProgressTask>(0, std::move(name));
  m_task->setHidden(!visible);
}

BusyIndicator::~BusyIndicator() = default;

bool BusyIndicator::wasCanceled() const { return m_task->wasCanceled(); }

void BusyIndicator::cancel() { m_task->cancel(); }

bool BusyIndicator::isVisible() const { return !m_task->isHidden(); }

}  // namespace Velkaron
