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
