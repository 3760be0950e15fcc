/*
 * Checks how log lines reach their receivers: through a Capture, which collects entries for as
 * long as it lives, and through sinks added by handle. Both depend on one threshold shared by the
 * whole process, so the tests put back what they change. Levels run from 0 (trace) to 4 (error).
 */
#include "sdk/core/Log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Velkaron;

TEST(Log, CaptureSeesLevelsCategoriesAndMessages) {
  Log::Capture capture;
  Log::log(0, "A", "trace line");
  Log::debug("A", "debug line");
  Log::info("US.ProcessUltrasound", "info line");
  Log::warning("FrameGeometry", "warning line");
  Log::error("", "error line");
  Log::logf(4, "US.DicomGE", "value {} of {}", 3, "x");
  Log::log(9, "clamped", "high");
  Log::log(-3, "clamped", "low");

  EXPECT_EQ(capture.entries().size(), 8u);
  EXPECT_EQ(capture.count(Log::Error), 3u);  // error line, formatted line, level 9 clamped to 4
  EXPECT_EQ(capture.count(Log::Trace, "clamped"), 1u);
  EXPECT_EQ(capture.count(-1, "US.DicomGE", "value 3 of x"), 1u);
  // An empty category matches just the line logged with an empty one; it does not stand for any
  // category, as nullptr does in the thread test below.
  EXPECT_EQ(capture.count(Log::Error, ""), 1u);
  EXPECT_TRUE(capture.contains("warning line"));
  EXPECT_FALSE(capture.contains("not logged"));
  capture.clear();
  EXPECT_TRUE(capture.entries().empty());
}

TEST(Log, ThresholdFiltersSinksAndCaptureRestoresIt) {
  const int before = Log::threshold();
  std::vector<Log::Entry> seen;
  int handle = Log::addSink([&](const Log::Entry& e) { seen.push_back(e); });
  Log::setThreshold(Log::Warning);
  Log::info("T", "dropped");
  Log::warning("T", "kept");
  {
    Log::Capture capture;  // lowers the threshold while it lives
    Log::debug("T", "during capture");
    EXPECT_EQ(capture.count(), 1u);
  }
  EXPECT_EQ(Log::threshold(), Log::Warning);
  Log::info("T", "dropped again");
  Log::removeSink(handle);
  Log::error("T", "after removal");
  Log::setThreshold(before);

  // The sink also got the debug line, because the capture lowers the threshold for every receiver
  // and not just for itself.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "kept");
  EXPECT_EQ(seen[0].level, Log::Warning);
  EXPECT_EQ(seen[1].message, "during capture");
}

TEST(Log, LinesFromSeveralThreadsAllArrive) {
  Log::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i)
        Log::debug("Thread", "line " + std::to_string(t));
    });
  // Joining first makes sure that the 4 * 250 = 1000 lines are logged before they are counted.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(capture.count(Log::Debug, "Thread"), 1000u);
  EXPECT_EQ(capture.count(-1, nullptr, "line 3"), 250u);
}
