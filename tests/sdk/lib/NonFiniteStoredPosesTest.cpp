// A native file whose frame pose, tracking calibration or tracking registration holds numbers
// that are not finite is refused when it is read, with the part that is wrong named: NaN would
// otherwise flow into every point the set places and into every file saved after it.
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/FolderTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace Velkaron;

namespace {

class NonFiniteStoredPoses : public Test::FolderTest {
protected:
  NonFiniteStoredPoses() : FolderTest("non_finite_poses") {}
};

std::unique_ptr<TrackedSharedImageSet> trackedSet() {
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(2, 2)));
  auto sequence = std::make_unique<TrackingSequence>("probe");
  sequence->add({{Eigen::Matrix4d::Identity(), 0.0, 1.0}, {Eigen::Matrix4d::Identity(), 1.0, 1.0}});
  set->addTracking(std::move(sequence));
  return set;
}

}  // namespace

TEST_F(NonFiniteStoredPoses, AreRefusedByTheReaderWithWhatHoldsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Eigen::Matrix4d broken = Eigen::Matrix4d::Identity();
  broken(0, 3) = nan;
  Eigen::Matrix4d infinite = Eigen::Matrix4d::Identity();
  infinite(1, 1) = std::numeric_limits<double>::infinity();
  const struct {
    std::string name;
    std::function<void(TrackedSharedImageSet&)> spoil;
    std::string error;
  } cases[] = {
    {"registration", [&](TrackedSharedImageSet& s) { s.tracking(0)->setRegistration(broken); },
     "tracking sequence 0: the registration holds numbers that are not finite"},
    {"calibration", [&](TrackedSharedImageSet& s) { s.tracking(0)->setCalibration(infinite); },
     "tracking sequence 0: the calibration holds numbers that are not finite"},
    {"pose", [&](TrackedSharedImageSet& s) { s.get(0)->setMatrix(broken); },
     "frame 0: the pose holds numbers that are not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = trackedSet();
    c.spoil(*set);
    const std::string file = path(c.name + ".vkf");
    VelkaronFile(file).save({set.get()});
    EXPECT_THAT([&] { VelkaronFile(file).load(); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.error)));
  }
  auto sound = trackedSet();
  VelkaronFile(path("sound.vkf")).save({sound.get()});
  EXPECT_EQ(VelkaronFile(path("sound.vkf")).load().size(), 1u);
}

// The tracking's other values are refused alike: a temporal offset that is not finite (poses
// looked up by frame time searched past the last sample with it; by frame index it went
// unnoticed), sample poses that are not, and infinite sample times or qualities. NaN times and
// qualities say "not given" and stay readable.
TEST_F(NonFiniteStoredPoses, TrackingValuesAreRefusedWhenNotFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  Eigen::Matrix4d broken = Eigen::Matrix4d::Identity();
  broken(2, 3) = nan;
  const auto withSamples = [](std::vector<TrackingSequence::Sample> samples) {
    return [samples](TrackedSharedImageSet& s) {
      s.tracking(0)->clear();
      s.tracking(0)->add(samples);
    };
  };
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  const struct {
    std::string name;
    std::function<void(TrackedSharedImageSet&)> spoil;
    std::string error;
  } cases[] = {
    {"offset NaN, poses by frame time",
     [&](TrackedSharedImageSet& s) {
       s.setTimestamp(0.5, 0);
       s.setUseTimestamps(true);
       s.tracking(0)->setTemporalOffset(nan);
     },
     "tracking sequence 0: the temporal offset is not finite (nan)"},
    {"offset NaN, poses by frame index", [&](TrackedSharedImageSet& s) { s.tracking(0)->setTemporalOffset(nan); },
     "tracking sequence 0: the temporal offset is not finite (nan)"},
    {"offset infinite", [&](TrackedSharedImageSet& s) { s.tracking(0)->setTemporalOffset(-infinity); },
     "tracking sequence 0: the temporal offset is not finite (-inf)"},
    {"sample pose", withSamples({{identity, 0.0, 1.0}, {broken, 1.0, 1.0}}),
     "tracking sequence 0: the pose of sample 1 holds numbers that are not finite"},
    {"sample time", withSamples({{identity, 0.0, 1.0}, {identity, infinity, 1.0}}),
     "tracking sequence 0: the time of sample 1 is infinite"},
    {"sample quality", withSamples({{identity, 0.0, -infinity}}),
     "tracking sequence 0: the quality of sample 0 is infinite"},
    {"frame time", [&](TrackedSharedImageSet& s) { s.setTimestamp(infinity, 0); }, "frame 0: the time is infinite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = trackedSet();
    c.spoil(*set);
    const std::string file = path("spoilt.vkf");
    VelkaronFile(file).save({set.get()});
    EXPECT_THAT([&] { VelkaronFile(file).load(); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.error)));
  }

  auto untimed = trackedSet();
  withSamples({{identity, nan, nan}, {identity, nan, nan}})(*untimed);
  untimed->tracking(0)->setTemporalOffset(0.25);
  VelkaronFile(path("untimed.vkf")).save({untimed.get()});
  OwningDataList loaded = VelkaronFile(path("untimed.vkf")).load();
  const auto& read = dynamic_cast<const TrackedSharedImageSet&>(*loaded[0]);
  EXPECT_EQ(read.tracking(0)->size(), 2);
  EXPECT_TRUE(std::isnan(read.tracking(0)->timestamp(1)));
  EXPECT_FALSE(read.tracking(0)->hasQuality());
  EXPECT_EQ(read.tracking(0)->temporalOffset(), 0.25);
}
