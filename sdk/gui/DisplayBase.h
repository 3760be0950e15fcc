#pragma once

namespace Velkaron::GUI {

/// What display handlers and panels need of the display that holds the views.
class DisplayBase {
public:
  virtual ~DisplayBase();
  /// Asks every view to render again.
  virtual void updateViews() = 0;
};

}  // namespace Velkaron::GUI
