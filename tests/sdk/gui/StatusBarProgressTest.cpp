// The main window's progress bar: the newest task shows, from any thread, and goes when done.
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/StatusBarProgress.h"
#include "tests/support/gui/GuiTest.h"

#include <QCoreApplication>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <thread>

namespace Velkaron {
namespace StatusBarProgressTestFile {

using Testing::GuiTest;

class StatusBarProgressTest : public GuiTest {};

TEST_F(StatusBarProgressTest, ShowsTheNewestTaskUntilTheLastEnds) {
  MainWindowBase window;
  auto& progress = dynamic_cast<StatusBarProgress&>(window.progress());
  EXPECT_EQ(&window.progress(), &progress) << "one display per window";
  EXPECT_FALSE(progress.isShowing());
  {
    auto outer = progress.addTask(10, "Estimating");
    outer->setProgress(5);
    EXPECT_TRUE(progress.isShowing());
    EXPECT_EQ(progress.shownText(), "Estimating");
    EXPECT_EQ(progress.shownValue(), 5);
    {
      auto inner = progress.addTask(4, "Optical flow");
      inner->setProgress(3);
      EXPECT_EQ(progress.shownText(), "Optical flow");
      EXPECT_EQ(progress.shownValue(), 3);
    }
    EXPECT_EQ(progress.shownText(), "Estimating");
  }
  EXPECT_FALSE(progress.isShowing());
}

TEST_F(StatusBarProgressTest, ReportsFromAWorkerThreadArriveThroughTheEventLoop) {
  MainWindowBase window;
  Progress& progress = window.progress();
  auto task = progress.addTask(100, "Working");
  std::thread worker([&] {
    for (int i = 0; i <= 40; ++i)
      task->setProgress(i);
  });
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(dynamic_cast<StatusBarProgress&>(progress).shownValue(), 40);
}

TEST_F(StatusBarProgressTest, TasksMayOutliveTheWindow) {
  std::unique_ptr<ProgressTask> task;
  {
    MainWindowBase window;
    task = window.progress().addTask(3, "Outliving");
  }
  task->setProgress(2);  // no widget left to draw on: nothing happens
  task.reset();
  QCoreApplication::processEvents();
}

}  // namespace StatusBarProgressTestFile
}  // namespace Velkaron
