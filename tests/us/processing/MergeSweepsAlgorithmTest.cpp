#include "sdk/core/Log.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/processing/MergeSweepsAlgorithm.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <vector>

namespace Velkaron::US {
namespace {

// A raw tracker pose that changes with time in translation and rotation, so that a pose
// taken at the wrong time, or through another calibration, differs.
Eigen::Matrix4d mergeRawPose(double time) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.05 * time, Eigen::Vector3d(0.3, 0.4, 0.866).normalized()).matrix();
  m.block<3, 1>(0, 3) = Eigen::Vector3d(10.0 * time, 3.0 * time + 1.0, -2.0 * time);
  return m;
}

// A recorded input: frames of `width` x 6 pixels at `frameTimes` (none when empty), and
// `streams` tracking sequences with a sample at each of `sampleTimes` (or one per frame,
// by index, without times). Times are used when the frames have them.
struct MergeInputSpec {
  std::vector<double> frameTimes;
  int frames = 0;  // without times
  int streams = 1;
  int width = 8;
  Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
  double temporalOffset = 0.0;
  Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
};

std::unique_ptr<UltrasoundSweep> mergeInput(const MergeInputSpec& spec) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  const bool timed = !spec.frameTimes.empty();
  const int frames = timed ? static_cast<int>(spec.frameTimes.size()) : spec.frames;
  for (int j = 0; j < frames; ++j) {
    auto image = std::make_unique<TypedImage<unsigned char>>(spec.width, 6);
    image->fill(static_cast<unsigned char>(10 * j + spec.width));
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    if (timed)
      sweep->setTimestamp(spec.frameTimes[static_cast<size_t>(j)], j);
  }
  for (int k = 0; k < spec.streams; ++k) {
    auto stream = std::make_unique<TrackingSequence>("stream" + std::to_string(k));
    for (int j = 0; j < frames; ++j) {
      const double time = timed ? spec.frameTimes[static_cast<size_t>(j)] : j;
      stream->add(mergeRawPose(time + k), timed ? time : TrackingSequence::kNotGiven);
    }
    stream->setCalibration(spec.calibration);
    stream->setTemporalOffset(spec.temporalOffset);
    stream->setRegistration(spec.registration);
    sweep->addTracking(std::move(stream));
  }
  sweep->setUseTimestamps(timed);
  return sweep;
}

std::vector<Eigen::Matrix4d> framePoses(const std::vector<TrackedSharedImageSet*>& sets) {
  std::vector<Eigen::Matrix4d> poses;
  for (const TrackedSharedImageSet* set : sets)
    for (int j = 0; j < set->size(); ++j)
      poses.push_back(set->matrix(j));
  return poses;
}

std::vector<double> frameTimes(const TrackedSharedImageSet& set) {
  std::vector<double> times;
  for (int j = 0; j < set.size(); ++j)
    times.push_back(set.timestamp(j));
  return times;
}

struct MergeCase {
  const char* name;
  MergeInputSpec first, second;
  int status;
  // Expected output (when status is 0).
  std::vector<double> times;  // NaN: no time
  int streams;
  bool usesTimestamps;
  std::vector<double> sampleTimes;  // of stream 0; NaN: none
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

class MergeTable : public testing::TestWithParam<MergeCase> {};

// Frame times, streams and poses of the merged set; every frame keeps its world pose.
TEST_P(MergeTable, TimesStreamsPoses) {
  const MergeCase& c = GetParam();
  auto a = mergeInput(c.first);
  auto b = mergeInput(c.second);
  const std::vector<TrackedSharedImageSet*> inputs{a.get(), b.get()};
  const std::vector<Eigen::Matrix4d> poses = framePoses(inputs);
  MergeSweepsAlgorithm merge(inputs);

  Log::Capture log;
  merge.compute();
  EXPECT_EQ(merge.status(), c.status);
  OwningDataList output = merge.takeOutput();
  if (c.status != Algorithm::Success) {
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(log.count(Log::Error, "MergeSweepsAlgorithm", "Input images have different image sizes, cannot merge them!"), 1u);
    return;
  }
  ASSERT_EQ(output.size(), 1u);
  auto* merged = dynamic_cast<UltrasoundSweep*>(output[0]);
  ASSERT_NE(merged, nullptr);
  const std::vector<double> times = frameTimes(*merged);
  ASSERT_EQ(times.size(), c.times.size());
  for (size_t j = 0; j < times.size(); ++j)
    EXPECT_TRUE(std::isnan(c.times[j]) ? std::isnan(times[j]) : times[j] == c.times[j]) << "frame " << j;
  EXPECT_EQ(merged->numTracking(), c.streams);
  EXPECT_EQ(merged->useTimestamps(), c.usesTimestamps);
  const TrackingSequence& stream = *merged->tracking(0);
  ASSERT_EQ(stream.size(), static_cast<int>(c.sampleTimes.size()));
  for (int s = 0; s < stream.size(); ++s) {
    const double expected = c.sampleTimes[static_cast<size_t>(s)];
    EXPECT_TRUE(std::isnan(expected) ? std::isnan(stream.timestamp(s)) : stream.timestamp(s) == expected) << s;
  }
  for (int j = 0; j < merged->size(); ++j) {
    EXPECT_TRUE(Velkaron::Test::matricesNear(merged->matrix(j), poses[static_cast<size_t>(j)], 1e-9)) << "frame " << j;
    EXPECT_EQ(merged->mem(j)->width(), merged->mem(0)->width());
  }
  EXPECT_EQ(merged->selection().size(), merged->size());
}

Eigen::Matrix4d shiftedCalibration() {
  return Velkaron::Test::translationMatrix(0.0, 0.0, 25.0) * mergeRawPose(3.0);
}

// Derivations: the second input's first frame lies 1.0 after the first's last one (2 + 1 = 3),
// so its times, and its samples, move by 3 - 10 = -7. Without timestamps the frames are
// appended and one stream of their poses is made. Where the streams cannot be joined (another
// count, another calibration or temporal offset) one stream of the frames' poses is made too,
// with the shifted times, used by index.
std::vector<MergeCase> mergeCases() {
  const std::vector<double> joined{0, 1, 2, 3, 4};
  const std::vector<double> untimed(5, kNoTime);
  return {
    {"TimestampsJoinedWithGap", {{0, 1, 2}}, {{10, 11}}, 0, joined, 1, true, joined},
    {"TwoStreamsEachJoined", {{0, 1, 2}, 0, 2}, {{10, 11}, 0, 2}, 0, joined, 2, true, joined},
    {"WithoutTimestampsAppended", {{}, 3}, {{}, 2}, 0, untimed, 1, false, untimed},
    {"UnequalStreamCountsRebuilt", {{0, 1, 2}}, {{10, 11}, 0, 2}, 0, joined, 1, false, joined},
    {"UnequalCalibrationsRebuilt", {{0, 1, 2}}, {{10, 11}, 0, 1, 8, shiftedCalibration()}, 0, joined, 1, false,
     joined},
    {"UnequalTemporalOffsetsRebuilt", {{0, 1, 2}}, {{10, 11}, 0, 1, 8, Eigen::Matrix4d::Identity(), 0.5}, 0, joined,
     1, false, joined},
    {"UnequalRegistrationsRebuilt", {{0, 1, 2}},
     {{10, 11}, 0, 1, 8, Eigen::Matrix4d::Identity(), 0.0, Velkaron::Test::translationMatrix(5, 0, 0)}, 0, joined, 1,
     false, joined},
    {"DifferentSizesRefused", {{0, 1, 2}}, {{10, 11}, 0, 1, 9}, Algorithm::InvalidInput, {}, 0, false, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeTable, testing::ValuesIn(mergeCases()),
                         [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// The joined stream holds the first input's samples, then the later ones' raw samples with
// their times shifted; the stream's own name and settings are the first input's.
TEST(MergeSweepsAlgorithmTest, JoinedStreamKeepsRawSamplesShifted) {
  auto a = mergeInput({{0, 1, 2}});
  auto b = mergeInput({{10, 11}});
  MergeSweepsAlgorithm merge({a.get(), b.get()});
  merge.timeBetweenSweeps = 0.5;
  merge.compute();
  OwningDataList output = merge.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  const auto& merged = dynamic_cast<const TrackedSharedImageSet&>(*output[0]);
  const TrackingSequence& stream = *merged.tracking(0);
  EXPECT_EQ(stream.name(), "stream0");
  ASSERT_EQ(stream.size(), 5);
  EXPECT_EQ(stream.timestamp(3), 2.5);
  EXPECT_EQ(stream.timestamp(4), 3.5);
  EXPECT_TRUE(Velkaron::Test::matricesNear(stream.rawMatrix(4), mergeRawPose(11.0)));
  EXPECT_TRUE(merge.takeOutput().empty());  // handed over once
}

// Frames are copies: the inputs' pixels and per-frame components stay theirs.
TEST(MergeSweepsAlgorithmTest, FramesAndTheirComponentsAreCopied) {
  auto a = mergeInput({{}, 2});
  auto b = mergeInput({{}, 2});
  auto metadata = std::make_unique<UltrasoundMetadata>();
  b->elementwiseComponents(1).add(std::move(metadata));
  MergeSweepsAlgorithm merge({a.get(), b.get()});
  merge.compute();
  OwningDataList output = merge.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  auto& merged = dynamic_cast<TrackedSharedImageSet&>(*output[0]);
  ASSERT_EQ(merged.size(), 4);
  EXPECT_NE(merged.get(3), b->get(1));
  EXPECT_EQ(static_cast<TypedImage<unsigned char>*>(merged.mem(3))->at(0, 0), 18);
  ASSERT_EQ(merged.elementwiseComponents(3).size(), 1u);
  EXPECT_NE(merged.elementwiseComponents(3).get<UltrasoundMetadata>(), b->elementwiseComponents(1).get<UltrasoundMetadata>());
  EXPECT_TRUE(merged.elementwiseComponents(2).empty());
}

TEST(MergeSweepsAlgorithmTest, WithoutInputsIncomplete) {
  MergeSweepsAlgorithm merge({});
  merge.compute();
  EXPECT_EQ(merge.status(), Algorithm::IncompleteInput);
  EXPECT_TRUE(merge.takeOutput().empty());
}

TEST(MergeSweepsAlgorithmTest, CompatibleWithTwoOrMoreTrackedSets) {
  auto a = mergeInput({{0, 1}});
  auto b = mergeInput({{}, 3});
  auto untracked = mergeInput({{}, 2, 0});
  auto mismatched = mergeInput({{}, 3});
  mismatched->tracking(0)->remove(0);  // by index, two samples for three frames
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6)));

  struct Case {
    const char* name;
    DataList data;
    bool compatible;
  };
  const Case cases[] = {
    {"two sweeps", {a.get(), b.get()}, true},
    {"three sweeps", {a.get(), b.get(), a.get()}, true},
    {"one sweep", {a.get()}, false},
    {"an untracked image set", {a.get(), &plain}, false},
    {"a set without tracking sequence", {a.get(), untracked.get()}, false},
    {"frames and samples differ by index", {a.get(), mismatched.get()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeSweepsAlgorithm::createCompatible(c.data, nullptr), c.compatible);
    Algorithm* created = nullptr;
    EXPECT_EQ(MergeSweepsAlgorithm::createCompatible(c.data, &created), c.compatible);
    EXPECT_EQ(created != nullptr, c.compatible);
    delete created;
  }
}

}  // namespace
}  // namespace Velkaron::US
