#pragma once

#include "sdk/core/Progress.h"
#include "sdk/gui/GuiExport.h"

#include <QString>

#include <memory>
#include <string>

class QStatusBar;

namespace Velkaron {

/// The main window's progress display: a label and a bar in its status bar that show the
/// newest running task ("description" and its percentage, or a busy bar when the steps are
/// not known) and disappear when the last task ends; the status bar's message then says how
/// each shown task ended ("description (100%)", ProgressTask::ending) for a few seconds, so
/// that the bar's last state is not the work's. Hidden tasks are not shown; a "Cancel"
/// button beside the bar cancels every running task, hidden ones included.
///
/// Tasks may report from any thread: a report from another thread reaches the bar through
/// the status bar's event loop; one from the GUI thread repaints the bar at once, so work that
/// holds the GUI thread still shows its progress. Tasks may outlive the display and its
/// status bar.
class VELKARON_GUI_EXPORT StatusBarProgress : public Progress {
public:
  explicit StatusBarProgress(QStatusBar* statusBar);
  ~StatusBarProgress() override;

  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override;

  /// Cancels every running task (the "Cancel" button).
  void cancelAll();

  /// Whether a task is shown, and what: for whoever checks the display.
  bool isShowing() const;
  QString shownText() const;
  int shownValue() const;

  struct Display;

private:
  std::shared_ptr<Display> m_display;
};

}  // namespace Velkaron
