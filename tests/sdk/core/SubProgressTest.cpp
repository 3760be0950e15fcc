/*
 * Checks how the progress of a sub-task is scaled into a range of its parent's steps. A
 * SubProgress holds the range as two fractions of the parent; tasks it hands out move the parent
 * as they advance and learn of its cancellation.
 */
#include "sdk/core/SubProgress.h"

#include <gtest/gtest.h>

using namespace Velkaron;

TEST(SubProgress, SubTasksFillTheirPartOfTheParent) {
  ProgressTask whole(100, "Loading dataset");
  SubProgress first(&whole, 0.0, 0.5);
  SubProgress second(&whole, 0.5, 0.75);
  {
    auto task = first.addTask(4, "Reading");
    task->setProgress(2);
    // Half of the sub-task is half of the range 0 to 0.5, so 0.25 of 100 steps.
    EXPECT_EQ(whole.progress(), 25);
    task->setProgress(4);
    EXPECT_EQ(whole.progress(), 50);
  }
  auto task = second.addTask(3, "Converting");
  EXPECT_EQ(whole.progress(), 50);  // a new stage starts at its beginning
  task->setProgress(1);
  EXPECT_EQ(whole.progress(), 58);  // 0.5 + 0.25 / 3 = 0.5833
  task->setProgress(3);
  EXPECT_EQ(whole.progress(), 75);
}

TEST(SubProgress, RangeIsClampedAndStepsFollowIt) {
  struct Case {
    double begin, end, fraction;
    double expectedBegin, expectedEnd;
    int expectedStep;
  };
  ProgressTask whole(200, "Whole");
  // An end before the begin is raised to it, leaving an empty range: step 0.8 * 200 = 160. In the
  // third case the end is cut to 1, giving (0.25 + 0.5 * 0.75) * 200 = 125.
  for (const Case& c : {Case{-0.5, 0.5, 1.0, 0.0, 0.5, 100}, Case{0.8, 0.2, 0.5, 0.8, 0.8, 160},
                        Case{0.25, 2.0, 0.5, 0.25, 1.0, 125}, Case{0.0, 1.0, 7.0, 0.0, 1.0, 200}}) {
    const SubProgress range(&whole, c.begin, c.end);
    EXPECT_DOUBLE_EQ(range.begin(), c.expectedBegin);
    EXPECT_DOUBLE_EQ(range.end(), c.expectedEnd);
    EXPECT_EQ(range.parentStep(c.fraction), c.expectedStep);
  }
}

TEST(SubProgress, WithoutAParentStepCountNothingIsReported) {
  SubProgress detached(nullptr, 0.0, 1.0);
  auto task = detached.addTask(10, "Alone");
  task->setProgress(5);
  EXPECT_EQ(task->progress(), 5);

  // With zero steps there is nothing to scale to, so the parent stays at 0.
  ProgressTask unknown(0, "No count");
  SubProgress part(&unknown, 0.0, 0.5);
  auto sub = part.addTask(10, "Part");
  sub->setProgress(10);
  EXPECT_EQ(unknown.progress(), 0);
}

TEST(SubProgress, CancelingTheParentReachesTheSubTask) {
  ProgressTask whole(10, "Whole");
  SubProgress part(&whole, 0.0, 1.0);
  auto task = part.addTask(10, "Part");
  whole.cancel();
  task->incrementProgress();
  EXPECT_TRUE(task->wasCanceled());
}
