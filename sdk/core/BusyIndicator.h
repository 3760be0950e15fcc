#pragma once

#include "sdk/core/CoreExport.h"

#include <memory>
#include <string>

namespace Velkaron {

class Progress;
class ProgressTask;

/// Marks a stretch of work of unknown length on a progress display for as long as it lives,
/// and tells whether the user cancelled it meanwhile (the display's cancel button). A hidden
/// indicator is not drawn, but is cancelled with the work it stands beside, so a panel that
/// starts work showing its own bar can still learn afterwards that the user stopped it.
///
/// Without a progress the indicator is shown nowhere and is cancelled only by cancel().
class VELKARON_CORE_EXPORT BusyIndicator {
public:
  BusyIndicator(Progress* progress, std::string name, bool visible = true);
  ~BusyIndicator();
  BusyIndicator(const BusyIndicator&) = delete;
  BusyIndicator& operator=(const BusyIndicator&) = delete;

  bool wasCanceled() const;
  void cancel();
  bool isVisible() const;

private:
  std::unique_ptr<ProgressTask> m_task;
};

}  // namespace Velkaron
