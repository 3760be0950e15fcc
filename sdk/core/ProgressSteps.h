#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Progress.h"

#include <memory>
#include <string>

namespace Velkaron {

/// Work counted in steps, reported as a task of a Progress when the caller gave one; without
/// a Progress, stepping does nothing. The task ends with this object.
class VELKARON_CORE_EXPORT ProgressSteps {
public:
  ProgressSteps(Progress* progress, int steps, std::string description);

  void step();

private:
  std::unique_ptr<ProgressTask> m_task;
};

}  // namespace Velkaron
