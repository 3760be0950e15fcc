#pragma once

#include "sdk/gui/GuiExport.h"

namespace Velkaron::GUI {

/// What display handlers and panels need of the display that holds the views.
class VELKARON_GUI_EXPORT DisplayBase {
public:
  virtual ~DisplayBase();
  /// Asks every view to render again.
  virtual void updateViews() = 0;
};

}  // namespace Velkaron::GUI
