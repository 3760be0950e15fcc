#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/support/TestHelpers.h"
#include "sdk/core/ByteBuffer.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

using Velkaron::Test::matricesNear;
using namespace Velkaron;

namespace {

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return m;
}

/// Three frames of 100 x 50 pixels of 0.2 mm stamped at 0, 5 and 10 ms, and a tracking
/// sequence with samples at 0 and 10 ms moving 10 mm along x.
struct TrackedSweep {
  TrackedSweep() {
    for (int i = 0; i < 3; ++i) {
      auto image = std::make_unique<TypedImage<uint8_t>>(100, 50);
      image->setSpacing({0.2, 0.2, 1.0}, true);
      auto frame = std::make_shared<SharedImage>(std::move(image));
      frame->setMatrix(translation(0, 0, -1.0 - i));  // the frames' own poses
      set.add(frame);
      set.setTimestamp(5.0 * i, i);
    }
    auto seq = std::make_unique<TrackingSequence>("probe");
    seq->add(translation(0, 0, 0), 0.0);
    seq->add(translation(10, 0, 0), 10.0);
    // Calibration: image x along the sensor's y, image y along the sensor's -x, centre at (1, 0, 0).
    Eigen::Matrix4d calibration;
    calibration << 0, -1, 0, 1,  //
        1, 0, 0, 0,              //
        0, 0, 1, 0,              //
        0, 0, 0, 1;
    seq->setCalibration(calibration);
    seq->setRegistration(translation(0, 0, 100));
    set.addTracking(std::move(seq));
  }
  TrackedSharedImageSet set;
};

}  // namespace

TEST(TrackedSharedImageSet, PoseByFrameTime) {
  TrackedSweep s;
  s.set.setUseTimestamps(true);
  // Frame 1 at 5 ms: raw = translation (5, 0, 0); registration * raw * calibration, by hand:
  Eigen::Matrix4d expected;
  expected << 0, -1, 0, 6,  //
      1, 0, 0, 0,           //
      0, 0, 1, 100,         //
      0, 0, 0, 1;
  EXPECT_TRUE(matricesNear(s.set.matrix(1), expected));
  EXPECT_TRUE(matricesNear(s.set.matrixToWorld(1), expected));
  EXPECT_TRUE(matricesNear(s.set.matrixFromWorld(1) * expected, Eigen::Matrix4d::Identity()));

  // A pixel lands where pose * (pixel to image) puts it: the first pixel's centre of frame 1.
  const Eigen::Vector4d firstPixel = s.set.descriptor(1).pixelToImageMatrix() * Eigen::Vector4d(0, 0, 0, 1);
  EXPECT_TRUE(firstPixel.head<3>().isApprox(Eigen::Vector3d(-9.9, -4.9, 0)));
  EXPECT_TRUE((s.set.matrix(1) * firstPixel).head<3>().isApprox(Eigen::Vector3d(6 + 4.9, -9.9, 100)));

  // With a temporal offset of 5 ms, frame 0 (0 ms) reads the tracker at 5 ms.
  s.set.tracking()->setTemporalOffset(5.0);
  EXPECT_TRUE(matricesNear(s.set.matrix(0), expected));
  // The focus (-1) is frame 0 here.
  EXPECT_TRUE(matricesNear(s.set.matrix(), expected));
}

TEST(TrackedSharedImageSet, PoseByFrameIndexAndWithoutTracking) {
  TrackedSweep s;
  const TrackingSequence& seq = *s.set.tracking();
  // Timestamps not in use: frame i takes sample i, the frame beyond the samples the last one.
  EXPECT_FALSE(s.set.useTimestamps());
  EXPECT_TRUE(matricesNear(s.set.matrix(0), seq.registration() * translation(0, 0, 0) * seq.calibration()));
  EXPECT_TRUE(matricesNear(s.set.matrix(1), seq.registration() * translation(10, 0, 0) * seq.calibration()));
  EXPECT_TRUE(matricesNear(s.set.matrix(2), s.set.matrix(1)));

  // Timestamps in use but a frame without time: by index.
  s.set.setUseTimestamps(true);
  s.set.insert(1, std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(100, 50)));
  EXPECT_TRUE(matricesNear(s.set.matrix(1), s.set.tracking()->matrix(1)));

  // Without tracking the frames' own poses count.
  auto seqTaken = s.set.removeTracking(0);
  EXPECT_EQ(s.set.tracking(), nullptr);
  EXPECT_TRUE(matricesNear(s.set.matrix(0), translation(0, 0, -1)));
  EXPECT_TRUE(matricesNear(s.set.matrix(3), translation(0, 0, -3)));
  // An empty sequence places nothing either.
  s.set.addTracking(std::make_unique<TrackingSequence>());
  EXPECT_TRUE(matricesNear(s.set.matrix(2), translation(0, 0, -2)));
  EXPECT_THROW(s.set.matrix(4), std::out_of_range);
  EXPECT_TRUE(TrackedSharedImageSet().matrix().isIdentity());
}

TEST(TrackedSharedImageSet, TrackingSequencesInUse) {
  TrackedSharedImageSet set;
  EXPECT_EQ(set.trackingUsed(), -1);
  EXPECT_EQ(set.tracking(-1), nullptr);
  EXPECT_TRUE(set.registration().isIdentity());
  EXPECT_THROW(set.setRegistration(translation(1, 2, 3)), std::logic_error);

  for (const char* name : {"a", "b", "c"})
    set.addTracking(std::make_unique<TrackingSequence>(name));
  set.addTracking(nullptr);
  EXPECT_EQ(set.numTracking(), 3);
  EXPECT_EQ(set.tracking()->name(), "a") << "the first sequence added is in use";
  EXPECT_EQ(set.tracking(5), nullptr);
  EXPECT_THROW(set.setUseTracking(3), std::out_of_range);
  EXPECT_THROW(set.removeTracking(-1), std::out_of_range);

  set.setUseTracking(2);
  set.setRegistration(translation(1, 2, 3));
  EXPECT_TRUE(matricesNear(set.tracking(2)->registration(), translation(1, 2, 3)));
  EXPECT_TRUE(set.tracking(0)->registration().isIdentity());

  EXPECT_EQ(set.removeTracking(0)->name(), "a");
  EXPECT_EQ(set.tracking()->name(), "c") << "the sequence in use stays in use";
  EXPECT_EQ(set.removeTracking(1)->name(), "c");
  EXPECT_EQ(set.tracking()->name(), "b") << "removing the one in use falls back to the first";
}

TEST(TrackedSharedImageSet, TransformationSignal) {
  TrackedSweep s;
  int changes = 0;
  s.set.signalTransformationChanged.connect([&](Data* d) {
    EXPECT_EQ(d, &s.set);
    ++changes;
  });
  s.set.tracking()->setCalibration(Eigen::Matrix4d::Identity());
  EXPECT_EQ(changes, 1) << "a change of the sequence in use moves the frames";
  s.set.setUseTimestamps(true);
  EXPECT_EQ(changes, 2);
  s.set.setTimestamp(7.0, 1);
  EXPECT_EQ(changes, 3);
  s.set.setSize(10.0, 5.0, true);
  EXPECT_EQ(changes, 4);

  auto removed = s.set.removeTracking(0);
  const int afterRemoval = changes;
  removed->setCalibration(translation(1, 0, 0));
  EXPECT_EQ(changes, afterRemoval) << "a removed sequence no longer reports to the set";
}

TEST(TrackedSharedImageSet, SetSizeAdjustsTheSpacing) {
  TrackedSweep s;
  EXPECT_EQ(s.set.width(), 100);
  EXPECT_EQ(s.set.height(), 50);
  EXPECT_DOUBLE_EQ(s.set.sizeX(), 20.0);
  EXPECT_DOUBLE_EQ(s.set.sizeY(), 10.0);

  s.set.setSize(50.0, 10.0, false);
  for (int i = 0; i < s.set.size(); ++i) {
    const ImageDescriptor d = s.set.descriptor(i);
    EXPECT_TRUE(d.spacing().isApprox(Eigen::Vector3d(0.5, 0.2, 1.0))) << d.spacing().transpose();
    EXPECT_FALSE(d.isMetric());
    EXPECT_EQ(d.width(), 100) << "the pixels stay";
  }
  EXPECT_DOUBLE_EQ(s.set.sizeX(), 50.0);
  EXPECT_DOUBLE_EQ(s.set.sizeY(), 10.0);

  EXPECT_THROW(s.set.setSize(0.0, 10.0, true), std::invalid_argument);
  EXPECT_THROW(s.set.setSize(10.0, std::nan(""), true), std::invalid_argument);
  EXPECT_DOUBLE_EQ(s.set.sizeX(), 50.0);

  // Without a focus (selecting all frames leaves none) the frames still have their size.
  s.set.setFocus(-1);
  EXPECT_DOUBLE_EQ(s.set.sizeX(), 50.0);
  EXPECT_DOUBLE_EQ(s.set.sizeY(), 10.0);
  EXPECT_EQ(s.set.width(), 100);
  EXPECT_EQ(s.set.height(), 50);

  TrackedSharedImageSet empty;
  EXPECT_EQ(empty.sizeX(), 0.0);
  EXPECT_EQ(empty.width(), 0);
  empty.setSize(10.0, 10.0, true);
}

TEST(TrackedSharedImageSet, RemovingFramesKeepsIndexMatching) {
  TrackedSweep s;
  s.set.tracking()->add(translation(20, 0, 0), 20.0);  // one sample per frame
  s.set.remove(0);
  EXPECT_EQ(s.set.tracking()->size(), 2) << "by index, the frame's sample goes with it";
  EXPECT_TRUE(matricesNear(s.set.tracking()->rawMatrix(0), translation(10, 0, 0)));

  s.set.setUseTimestamps(true);
  s.set.remove(0);
  EXPECT_EQ(s.set.tracking()->size(), 2) << "by time, samples are independent of frames";
}

TEST(TrackedSharedImageSet, CloneCopiesTracking) {
  TrackedSweep s;
  s.set.addTracking(std::make_unique<TrackingSequence>("second"));
  s.set.setUseTracking(1);
  s.set.setUseTimestamps(true);
  auto copy = s.set.clone();
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(copy.get());
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(tracked->numTracking(), 2);
  EXPECT_EQ(tracked->trackingUsed(), 1);
  EXPECT_TRUE(tracked->useTimestamps());
  EXPECT_NE(tracked->tracking(0), s.set.tracking(0));
  tracked->setUseTracking(0);
  s.set.setUseTracking(0);
  EXPECT_TRUE(matricesNear(tracked->matrix(1), s.set.matrix(1)));

  int changes = 0;
  tracked->signalTransformationChanged.connect([&](Data*) { ++changes; });
  tracked->tracking(0)->setTemporalOffset(1.0);
  EXPECT_EQ(changes, 1) << "the copy listens to its own sequences";
  s.set.tracking(0)->setTemporalOffset(2.0);
  EXPECT_EQ(changes, 1);
}

TEST(TrackedSharedImageSet, SwapWithImageSetMovesFramesButKeepsTracking) {
  TrackedSweep s;
  s.set.setName("tracked");
  SharedImageSet reader;
  reader.setName("read");
  for (int i = 0; i < 2; ++i) {
    reader.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(7, 5)));
    reader.setTimestamp(100.0 + i, i);
  }
  reader.setFocus(1);
  SharedImage* firstRead = reader.get(0);
  int transformations = 0;
  s.set.signalTransformationChanged.connect([&](Data*) { ++transformations; });

  s.set.swapWithImageSet(reader);
  ASSERT_EQ(s.set.size(), 2);
  EXPECT_EQ(s.set.get(0), firstRead) << "the frames move, they are not copied";
  EXPECT_EQ(s.set.timestamp(1), 101.0);
  EXPECT_EQ(s.set.focus(), 1);
  EXPECT_EQ(s.set.width(), 7);
  EXPECT_EQ(s.set.numTracking(), 1);
  EXPECT_EQ(s.set.name(), "tracked");
  EXPECT_EQ(transformations, 1);
  EXPECT_EQ(reader.size(), 3);
  EXPECT_EQ(reader.timestamp(2), 10.0);
  EXPECT_EQ(reader.name(), "read");
}

// The raw pose of a frame is the one its world pose is made of, by time (with the temporal
// offset and a reference tracker) or by index.
TEST(TrackedSharedImageSet, RawMatrixIsTheOneOfTheFramePose) {
  TrackedSweep s;
  TrackingSequence reference("reference");
  reference.add(translation(0, 3, 0), 0.0);
  reference.add(translation(0, 7, 0), 10.0);
  s.set.tracking()->setTemporalOffset(2.0);
  s.set.tracking()->setRelativeTracking(&reference);
  for (bool byTime : {true, false}) {
    s.set.setUseTimestamps(byTime);
    for (int i = 0; i < 3; ++i) {
      const TrackingSequence& t = *s.set.tracking();
      EXPECT_TRUE(matricesNear(t.registration() * s.set.rawMatrix(i) * t.calibration(), s.set.matrix(i)))
          << "frame " << i << (byTime ? " by time" : " by index");
    }
  }
  s.set.setUseTimestamps(true);
  // Frame 1 at 5 ms is tracker time 7: sensor (7, 0, 0) relative to the reference at (0, 5.8, 0).
  EXPECT_TRUE(matricesNear(s.set.rawMatrix(1), translation(7, -5.8, 0)));
  s.set.tracking()->setRelativeTracking(nullptr);
}

// A file of many tracking sequences (a careless export, or a hostile file): reading it, and
// copying the set, connect each sequence's signal once in work linear in the sequences. Each
// connection looked at every sequence connected before it: 100,000 took over a minute.
TEST(TrackedSharedImageSet, ManyTrackingSequencesAreConnectedInLinearWork) {
  constexpr int n = 20000;
  TrackedSharedImageSet written;
  written.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(2, 2)));
  for (int i = 0; i < n; ++i)
    written.addTracking(std::make_unique<TrackingSequence>());
  written.tracking(n - 1)->add(translation(0, 0, 5));
  written.setUseTracking(n - 1);
  EXPECT_LE(written.bookkeepingSteps(), 3u * n);
  ByteBuffer file;
  VelkaronFile(file).save(DataList({&written}));

  OwningDataList loaded = VelkaronFile(file).load();
  const auto& read = dynamic_cast<const TrackedSharedImageSet&>(*loaded[0]);
  EXPECT_EQ(read.numTracking(), n);
  EXPECT_LE(read.bookkeepingSteps(), 3u * n);
  EXPECT_TRUE(matricesNear(read.matrix(0), translation(0, 0, 5)));

  const std::unique_ptr<SharedImageSet> copy = read.clone();
  const auto& copied = dynamic_cast<const TrackedSharedImageSet&>(*copy);
  EXPECT_EQ(copied.numTracking(), n);
  EXPECT_LE(copied.bookkeepingSteps(), 3u * n);
  int changes = 0;
  copy->signalTransformationChanged.connect([&](Data*) { ++changes; });
  copied.tracking(n / 2)->setTemporalOffset(1.0);
  EXPECT_EQ(changes, 1);
}
