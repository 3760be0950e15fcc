// The main window's progress bar: the newest task shows, from any thread, and goes when done.
#include "sdk/core/BusyIndicator.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/StatusBarProgress.h"
#include "tests/support/gui/GuiTest.h"

#include <QCoreApplication>
#include <QStatusBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <thread>

namespace Velkaron {
namespace StatusBarProgressTestFile {

using Testing::GuiTest;

class StatusBarProgressTest : public GuiTest {};

TEST_F(StatusBarProgressTest, ShowsTheNewestTaskUntilTheLastEnds) {
  MainWindowBase window;
  // Casting a reference throws std::bad_cast if the window's progress is of another type, so no
  // null check is needed.
  auto& progress = dynamic_cast<StatusBarProgress&>(window.progress());
  EXPECT_EQ(&window.progress(), &progress) << "one display per window";
  EXPECT_FALSE(progress.isShowing());
  {
    // A task lasts as long as its unique_ptr, so the braces decide when each one ends.
    auto outer = progress.addTask(10, "Estimating");
    outer->setProgress(5);
    EXPECT_TRUE(progress.isShowing());
    EXPECT_EQ(progress.shownText(), "Estimating");
    EXPECT_EQ(progress.shownValue(), 5);
    {
      auto inner = progress.addTask(4, "Optical flow");
      inner->setProgress(3);
      EXPECT_EQ(progress.shownText(), "Optical flow");
      // The shown value is in the task's own steps, 3 of 4, while the closing message turns it
      // into 75%.
      EXPECT_EQ(progress.shownValue(), 3);
    }
    EXPECT_EQ(progress.shownText(), "Estimating");
    // The bar's last share is not the work's end: the status bar says how the task ended.
    EXPECT_EQ(window.statusBar()->currentMessage(), "Optical flow (stopped at 75%)");
    // Reaches the last step before the task ends, so the message reads 100% and not "stopped at".
    outer->setProgress(10);
  }
  EXPECT_FALSE(progress.isShowing());
  EXPECT_EQ(window.statusBar()->currentMessage(), "Estimating (100%)");
  {
    BusyIndicator hidden(&progress, "", false);
  }
  EXPECT_EQ(window.statusBar()->currentMessage(), "Estimating (100%)") << "a hidden task ends unseen";
}

TEST_F(StatusBarProgressTest, HiddenBusyIndicatorIsCancelledWithTheVisibleWork) {
  MainWindowBase window;
  auto& progress = dynamic_cast<StatusBarProgress&>(window.progress());
  auto* cancel = window.statusBar()->findChild<QToolButton*>("cancelProgress");
  ASSERT_TRUE(cancel);
  BusyIndicator busy(&progress, "", false);
  EXPECT_FALSE(busy.isVisible());
  EXPECT_FALSE(progress.isShowing()) << "a hidden indicator alone shows nothing";
  {
    // The work reports through a nested progress, as a panel's optimisation does.
    NestedProgress nested(&progress);
    auto work = nested.addTask(20, "Registering...");
    work->setProgress(2);
    EXPECT_TRUE(progress.isShowing());
    EXPECT_EQ(progress.shownText(), "Registering...");
    EXPECT_FALSE(cancel->isHidden());
    // The click does not interrupt the work; the task learns of it when it next reports progress.
    cancel->click();
    work->incrementProgress();  // the work sees the cancel at its next step
    EXPECT_TRUE(work->wasCanceled());
  }
  // The hidden indicator has no button of its own, so the cancel of the nested task has to reach
  // it as well.
  EXPECT_TRUE(busy.wasCanceled());
  EXPECT_FALSE(progress.isShowing());
  EXPECT_TRUE(cancel->isHidden());

  BusyIndicator shown(&progress, "Waiting", true);
  EXPECT_EQ(progress.shownText(), "Waiting");
  // Without a progress to report to, the indicator still keeps its own cancel state.
  BusyIndicator nowhere(nullptr, "", false);
  EXPECT_FALSE(nowhere.wasCanceled());
  nowhere.cancel();
  EXPECT_TRUE(nowhere.wasCanceled());
}

TEST_F(StatusBarProgressTest, ReportsFromAWorkerThreadArriveThroughTheEventLoop) {
  MainWindowBase window;
  Progress& progress = window.progress();
  auto task = progress.addTask(100, "Working");
  std::thread worker([&] {
    for (int i = 0; i <= 40; ++i)
      task->setProgress(i);
  });
  // The thread uses task by reference, so it has to finish before the test reads on or leaves the
  // scope.
  worker.join();
  // Reports from another thread are delivered by the GUI thread's event loop; the bar must then
  // show the last one, 40.
  QCoreApplication::processEvents();
  EXPECT_EQ(dynamic_cast<StatusBarProgress&>(progress).shownValue(), 40);
}

TEST_F(StatusBarProgressTest, TasksMayOutliveTheWindow) {
  // Declared outside the window's block, so that the task is still alive when the window is gone.
  std::unique_ptr<ProgressTask> task;
  {
    MainWindowBase window;
    task = window.progress().addTask(3, "Outliving");
  }
  task->setProgress(2);  // no widget left to draw on: nothing happens
  // Ending the task is the second call that must cope without a window; processEvents then
  // delivers whatever was still queued.
  task.reset();
  QCoreApplication::processEvents();
}

}  // namespace StatusBarProgressTestFile
}  // namespace Velkaron
