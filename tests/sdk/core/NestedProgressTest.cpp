/*
 * Checks that a task made by NestedProgress passes its steps and description on to a task of the
 * parent Progress and to signal listeners, while cancellation travels the other way. A recording
 * parent exposes the task it handed out, so each test can inspect or cancel that end directly.
 */
#include "sdk/core/NestedProgress.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace Velkaron;

namespace {

/// Keeps a pointer to the last task it handed out (owned by the caller).
class LastTaskProgress : public Progress {
public:
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    auto task = std::make_unique<ProgressTask>(steps, std::move(description));
    // Taken before the return gives up ownership; it dangles once the receiver of the task
    // destroys it.
    last = task.get();
    ++tasks;
    return task;
  }
  ProgressTask* last = nullptr;
  int tasks = 0;
};

}  // namespace

TEST(NestedProgress, TasksReachTheParentAndTheListeners) {
  LastTaskProgress bar;
  NestedProgress nested(&bar);
  std::vector<std::pair<int, int>> heard;
  SignalReceiver receiver;
  nested.signalTaskProgress().connect(&receiver, [&](int step, int steps) { heard.emplace_back(step, steps); });

  auto task = nested.addTask(10, "Computing calibration...");
  // Fatal checks, because the lines below dereference the recorded task.
  ASSERT_EQ(bar.tasks, 1);
  ASSERT_NE(bar.last, nullptr);
  EXPECT_EQ(bar.last->steps(), 10);
  EXPECT_EQ(bar.last->description(), "Computing calibration...");
  task->setProgress(3);
  task->incrementProgress();
  task->setDescription("Refining");
  EXPECT_EQ(bar.last->progress(), 4);
  EXPECT_EQ(bar.last->description(), "Refining");
  // The second {4, 10} comes from setDescription, which notifies listeners although the step is
  // unchanged.
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{3, 10}, {4, 10}, {4, 10}}));
}

TEST(NestedProgress, CancelingTheParentTaskCancelsTheWork) {
  LastTaskProgress bar;
  NestedProgress nested(&bar);
  auto task = nested.addTask(5, "Work");
  bar.last->cancel();
  EXPECT_FALSE(task->wasCanceled());  // noticed at the next report, as work polls after a step
  task->incrementProgress();
  EXPECT_TRUE(task->wasCanceled());
}

TEST(NestedProgress, WorksWithoutParentAndOutlivesItsMaker) {
  // Declared outside the block so that it survives the NestedProgress that made it.
  std::unique_ptr<ProgressTask> task;
  int heard = 0;
  SignalReceiver receiver;
  {
    NestedProgress nested(nullptr);
    nested.signalTaskProgress().connect(&receiver, [&](int, int) { ++heard; });
    task = nested.addTask(2, "Alone");
    task->setProgress(1);
  }
  task->setProgress(2);  // the progress is gone; the task still reports without crashing
  EXPECT_EQ(task->progress(), 2);
  // One report came before the maker was destroyed and one after, so listeners stay connected
  // through the task.
  EXPECT_EQ(heard, 2);
}
