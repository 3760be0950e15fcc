/*
 * Checks the index ranges that PointsOnData passes to its added and removed signals, and its
 * refusal of ranges beyond the last point. RangeLog turns each signal into a line of text, so that
 * one comparison covers content, order and number of the reports. Ranges are half-open: end is one
 * past the last index.
 */
#include "sdk/lib/PointsOnData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

/// Records the added and removed ranges a point set reports, as "+first,end" and "-first,end".
struct RangeLog {
  // Both handlers hold this, so the log must stay at its address while the points can still emit.
  explicit RangeLog(PointsOnData& points) {
    points.signalPointsAdded.connect([this](int first, int end) { lines.push_back("+" + range(first, end)); });
    points.signalPointsRemoved.connect([this](int first, int end) { lines.push_back("-" + range(first, end)); });
  }
  static std::string range(int first, int end) { return std::to_string(first) + "," + std::to_string(end); }
  std::vector<std::string> lines;
};

TEST(PointsOnDataSignalsTest, AddedAndRemovedRangesAreReported) {
  PointsOnData points;
  RangeLog log(points);
  points.addPoint({0, 0, 0});
  points.addPoint({1, 0, 0}, "quiet", false);  // announced with the next notification
  points.addPoint({2, 0, 0});
  points.addPoint({3, 0, 0});
  points.addPoint({4, 0, 0});
  // The arguments are first index and count: points 1 and 2 go, reported as "-1,3". The former
  // point 3 moves down to index 1, hence x = 3 below.
  points.removePoints(1, 2);
  EXPECT_EQ(points.size(), 3u);
  EXPECT_EQ(points.worldPoint(1).x(), 3.0);
  points.removePoint(0);
  // A count of zero reports nothing, and neither does the second clear(). The first one removes
  // the two remaining points as "-0,2".
  points.removePoints(1, 0);
  points.clear();
  points.clear();
  const std::vector<std::string> expected = {"+0,1", "+1,3", "+3,4", "+4,5", "-1,3", "-0,1", "-0,2"};
  EXPECT_EQ(log.lines, expected);
}

TEST(PointsOnDataSignalsTest, RangesPastTheEndAreRefused) {
  PointsOnData points;
  points.addPoint({0, 0, 0});
  points.addPoint({1, 0, 0});
  // Here 1 + 2 = 3 passes the size of 2. The next call fails although its count is zero, because
  // its start already lies past the end. Neither call removes a point.
  EXPECT_THROW(points.removePoints(1, 2), std::out_of_range);
  EXPECT_THROW(points.removePoints(3, 0), std::out_of_range);
  EXPECT_EQ(points.size(), 2u);
}

}  // namespace
}  // namespace Velkaron
