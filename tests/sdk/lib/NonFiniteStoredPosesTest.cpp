// A native file whose frame pose, tracking calibration or tracking registration holds numbers
// that are not finite is refused when it is read, with the part that is wrong named: NaN would
// otherwise flow into every point the set places and into every file saved after it. The
// writer refuses the same values by the same rule, in the same words, before anything is
// replaced: no program writes a file its own reader refuses.
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/PointsOnData.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace Velkaron;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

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

/// A value no other number of the sets here has, standing in for the one a case spoils.
constexpr double kSentinel = 12345.678;

/// `bytes` with the one double `from` holds replaced by `to`: a file as a program without the
/// writer's rule would have written it.
std::string replaced(std::string bytes, double from, double to) {
  char pattern[8], replacement[8];
  std::memcpy(pattern, &from, 8);
  std::memcpy(replacement, &to, 8);
  const size_t at = bytes.find(std::string_view(pattern, 8));
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(std::string_view(pattern, 8), at + 1), std::string::npos) << "the sentinel is not unique";
  if (at != std::string::npos)
    bytes.replace(at, 8, replacement, 8);
  return bytes;
}

std::string savedBytes(TrackedSharedImageSet& set) {
  ByteBuffer buffer;
  VelkaronFile(buffer).save({&set});
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

Eigen::Matrix4d identityWith(int row, int column, double value) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(row, column) = value;
  return m;
}

/// The tasks a save opens: the first ("Saving data") as the file's first bytes are written.
class OpenedTasks : public Progress {
public:
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    opened.push_back(description);
    return std::make_unique<ProgressTask>(steps, std::move(description));
  }
  std::vector<std::string> opened;
};

/// Puts a value into one place of a set.
using Put = std::function<void(TrackedSharedImageSet&, double)>;

Put samplesWith(std::function<std::vector<TrackingSequence::Sample>(double)> samples) {
  return [samples](TrackedSharedImageSet& s, double value) {
    s.tracking(0)->clear();
    s.tracking(0)->add(samples(value));
  };
}

/// The writer refuses `bad` where `put` places it, naming the item and the part, before it
/// writes anything (no frame's pixels are written or compressed for nothing), and keeps the
/// file it would have replaced byte for byte; the reader refuses a file holding it (written
/// with a sentinel, then patched) with the same words.
void expectRefusedByWriterAndReader(const std::string& file, const Put& put, double bad, const std::string& error) {
  auto sound = trackedSet();
  VelkaronFile(file).save({sound.get()});
  const std::string before = Velkaron::Test::readTextFile(file);

  auto spoilt = trackedSet();
  put(*spoilt, bad);
  OpenedTasks tasks;
  EXPECT_THAT([&] { VelkaronFile(file).save({spoilt.get()}, &tasks); },
              ThrowsMessage<std::runtime_error>(HasSubstr("item 0: " + error)));
  EXPECT_EQ(tasks.opened, std::vector<std::string>{}) << "written before the refusal";
  EXPECT_EQ(Velkaron::Test::readTextFile(file), before);

  auto marked = trackedSet();
  put(*marked, kSentinel);
  const std::string patched = replaced(savedBytes(*marked), kSentinel, bad);
  EXPECT_THAT([&] { VelkaronFile::load(ByteBufferView(patched)); },
              ThrowsMessage<std::runtime_error>(HasSubstr(error)));
}

}  // namespace

// With the poses, a frame spacing that is finite but gives an extent that is not (every pose
// derived from the frame would be NaN) is refused alike.
TEST_F(NonFiniteStoredPoses, AreRefusedByTheWriterAndTheReaderWithWhatHoldsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    std::string name;
    Put put;
    double bad;
    std::string error;
  } cases[] = {
    {"registration", [](TrackedSharedImageSet& s, double v) { s.tracking(0)->setRegistration(identityWith(0, 3, v)); },
     nan, "tracking sequence 0: the registration holds numbers that are not finite"},
    {"calibration", [](TrackedSharedImageSet& s, double v) { s.tracking(0)->setCalibration(identityWith(1, 1, v)); },
     infinity, "tracking sequence 0: the calibration holds numbers that are not finite"},
    {"pose", [](TrackedSharedImageSet& s, double v) { s.get(0)->setMatrix(identityWith(0, 3, v)); }, nan,
     "frame 0: the pose holds numbers that are not finite"},
    {"spacing", [](TrackedSharedImageSet& s, double v) { s.get(0)->setSpacing({v, 1.0, 1.0}, true); }, 1e308,
     "frame 0: the x spacing 1e+308 mm makes the 2 pixels span inf mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedByWriterAndReader(path(c.name + ".vkf"), c.put, c.bad, c.error);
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
  const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
  const struct {
    std::string name;
    Put put;
    double bad;
    std::string error;
  } cases[] = {
    {"offset NaN, poses by frame time",
     [](TrackedSharedImageSet& s, double v) {
       s.setTimestamp(0.5, 0);
       s.setUseTimestamps(true);
       s.tracking(0)->setTemporalOffset(v);
     },
     nan, "tracking sequence 0: the temporal offset is not finite (nan)"},
    {"offset NaN, poses by frame index", [](TrackedSharedImageSet& s, double v) { s.tracking(0)->setTemporalOffset(v); },
     nan, "tracking sequence 0: the temporal offset is not finite (nan)"},
    {"offset infinite", [](TrackedSharedImageSet& s, double v) { s.tracking(0)->setTemporalOffset(v); }, -infinity,
     "tracking sequence 0: the temporal offset is not finite (-inf)"},
    {"sample pose", samplesWith([&](double v) {
       return std::vector<TrackingSequence::Sample>{{identity, 0.0, 1.0}, {identityWith(2, 3, v), 1.0, 1.0}};
     }),
     nan, "tracking sequence 0: the pose of sample 1 holds numbers that are not finite"},
    {"sample time", samplesWith([&](double v) {
       return std::vector<TrackingSequence::Sample>{{identity, 0.0, 1.0}, {identity, v, 1.0}};
     }),
     infinity, "tracking sequence 0: the time of sample 1 is infinite"},
    {"sample quality",
     samplesWith([&](double v) { return std::vector<TrackingSequence::Sample>{{identity, 0.0, v}}; }), -infinity,
     "tracking sequence 0: the quality of sample 0 is infinite"},
    {"frame time", [](TrackedSharedImageSet& s, double v) { s.setTimestamp(v, 0); }, infinity,
     "frame 0: the time is infinite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusedByWriterAndReader(path("spoilt.vkf"), c.put, c.bad, c.error);
  }

  auto untimed = trackedSet();
  samplesWith([&](double) {
    return std::vector<TrackingSequence::Sample>{{identity, nan, nan}, {identity, nan, nan}};
  })(*untimed, 0.0);
  untimed->tracking(0)->setTemporalOffset(0.25);
  VelkaronFile(path("untimed.vkf")).save({untimed.get()});
  OwningDataList loaded = VelkaronFile(path("untimed.vkf")).load();
  const auto& read = dynamic_cast<const TrackedSharedImageSet&>(*loaded[0]);
  EXPECT_EQ(read.tracking(0)->size(), 2);
  EXPECT_TRUE(std::isnan(read.tracking(0)->timestamp(1)));
  EXPECT_FALSE(read.tracking(0)->hasQuality());
  EXPECT_EQ(read.tracking(0)->temporalOffset(), 0.25);
}

// A data component is written only when its reader takes it: points holding a coordinate that
// is not finite are refused with the component, the set and the point named, and reading such
// points refuses them in the same words and keeps the points read before.
TEST_F(NonFiniteStoredPoses, AComponentItsReaderRefusesIsNotWritten) {
  const std::string file = path("points.vkf");
  auto set = trackedSet();
  auto& storage = *set->components().getOrCreate<PointsStorageComponent>();
  auto& points = storage.getOrCreate<PointsOnData>("marks");
  points.addPoint({1, 2, 3}, "tip");
  VelkaronFile(file).save({set.get()});
  const std::string before = Velkaron::Test::readTextFile(file);
  PointsStorageComponent read;
  Properties sound;
  storage.configuration(&sound);
  read.configure(&sound);

  points.addPoint({4, std::numeric_limits<double>::quiet_NaN(), 6}, "base");
  const std::string refusal =
    "point set 'marks': \"Point\" block 2 ('base'): its \"world\" holds numbers that are not finite (4 nan 6)";
  OpenedTasks tasks;
  EXPECT_THAT([&] { VelkaronFile(file).save({set.get()}, &tasks); },
              ThrowsMessage<std::runtime_error>(
                HasSubstr("item 0: data component 'PointsStorageComponent' of the image set: " + refusal)));
  EXPECT_EQ(tasks.opened, std::vector<std::string>{}) << "the frames were written before the refusal";
  EXPECT_EQ(Velkaron::Test::readTextFile(file), before);

  Properties spoilt;
  storage.configuration(&spoilt);
  EXPECT_THAT([&] { read.configure(&spoilt); }, ThrowsMessage<std::runtime_error>(HasSubstr(refusal)));
  ASSERT_NE(read.get("marks"), nullptr);
  EXPECT_EQ(read.get("marks")->size(), 1u);
}
