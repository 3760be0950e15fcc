/*
 * Holds one task and passes it each counted step; a null Progress leaves steps without effect.
 */
#include "sdk/core/ProgressSteps.h"

#include <utility>

namespace Velkaron {

ProgressSteps::ProgressSteps(Progress* progress, int steps, std::string description) {
  if (progress)
    m_task = progress->addTask(steps, std::move(description));
}

void ProgressSteps::step() {
  if (m_task)
    m_task->incrementProgress();
}

}  // namespace Velkaron
