/*
 * Checks tracking sequences whose poses are expressed relative to another sequence. The relative
 * pose is the inverse of the reference pose times the recorded pose; registration is then applied
 * from the left and calibration from the right. The recorded poses are not altered, so the
 * reference can be exchanged or removed at will. Further tests cover pairing of samples by time,
 * signals and lifetimes between the two sequences, and the link surviving a copy or a saved file.
 */
#include "sdk/core/ByteBuffer.h"
#include "tests/support/TestHelpers.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <memory>
#include <stdexcept>

using Velkaron::Test::matricesNear;

namespace Velkaron {
namespace {

// Rotation and translation both depend on a, so a wrong sample or a wrong order of multiplication
// gives a visibly different matrix. Even pose(0) is not the identity: it shifts by 50 along z.
Eigen::Matrix4d pose(double a) {
  return Pose::eulerToMat(Eigen::Vector3d(3 * a, -a, 50 + a), Eigen::Vector3d(10 * a, -5 * a, 2 * a));
}

TEST(RelativeTrackingTest, PosesAreTakenInTheReferenceCoordinatesSampleBySample) {
  TrackingSequence reference("reference"), probe("probe");
  for (int i = 0; i < 3; ++i) {
    reference.add(pose(i));
    probe.add(pose(i + 5));
  }
  reference.add(pose(9));  // beyond the probe's samples: never used
  // The two matrices contain different rotations, so swapping registration and calibration in the
  // product would be noticed.
  const Eigen::Matrix4d calibration = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 90));
  const Eigen::Matrix4d registration = Pose::eulerToMat(Eigen::Vector3d(-7, 0, 0), Eigen::Vector3d(30, 0, 0));
  probe.setCalibration(calibration);
  probe.setRegistration(registration);

  EXPECT_EQ(probe.relativeTracking(), nullptr);
  // Without a reference the relative matrix is simply the recorded one; sample 1 was added as
  // pose(6).
  EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(1), pose(6)));
  probe.setRelativeTracking(&reference);
  EXPECT_EQ(probe.relativeTracking(), &reference);
  for (int i = 0; i < 3; ++i) {
    // For sample 1 this is the inverse of pose(1) times pose(6).
    const Eigen::Matrix4d relative = pose(i).inverse() * pose(i + 5);
    EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(i), relative));
    EXPECT_TRUE(matricesNear(probe.matrix(i), registration * relative * calibration));
    EXPECT_TRUE(matricesNear(probe.rawMatrix(i), pose(i + 5))) << "the recorded poses stay";
  }
  // A reference with fewer samples gives its last one beyond its end.
  TrackingSequence shortReference;
  shortReference.add(pose(1));
  probe.setRelativeTracking(&shortReference);
  // The reference has a single sample, so index 2 of the probe falls back to pose(1).
  EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(2), pose(1).inverse() * pose(7)));
  // No reference, or an empty one: absolute poses.
  TrackingSequence empty;
  probe.setRelativeTracking(&empty);
  EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(2), pose(7)));
  probe.setRelativeTracking(nullptr);
  EXPECT_TRUE(matricesNear(probe.matrix(2), registration * pose(7) * calibration));
  // A sequence cannot be its own reference.
  EXPECT_THROW(probe.setRelativeTracking(&probe), std::invalid_argument);
}

// The two sequences have different numbers of samples at different times, so pairing them by index
// would give wrong results.
TEST(RelativeTrackingTest, TimedSamplesUseTheReferencePoseAtTheirTime) {
  TrackingSequence reference, probe;
  reference.add(pose(0), 0.0);
  reference.add(pose(0), 5.0);  // still until 5 ms
  reference.add(pose(4), 15.0);
  probe.add(pose(7), 5.0);
  probe.add(pose(8), 15.0);
  probe.setRelativeTracking(&reference);
  EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(0), pose(0).inverse() * pose(7)));
  // Sample 1 of the probe is at 15 ms, where the reference has its sample 2, pose(4). Taken by
  // index it would be pose(0).
  EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(1), pose(4).inverse() * pose(8)));
  EXPECT_TRUE(matricesNear(probe.matrixAt(15.0), pose(4).inverse() * pose(8)));
  // Between samples both are interpolated at the same tracker time, the offset included.
  probe.setTemporalOffset(2.0);
  // The copy keeps the offset and loses only the reference, so it supplies the absolute pose that
  // the relative one is built from.
  TrackingSequence absoluteProbe = probe;
  absoluteProbe.setRelativeTracking(nullptr);
  TrackingSequence absoluteReference = reference;
  // With an offset of 2, asking the probe for 8 means tracker time 10. The reference has no offset
  // of its own and must be asked for 10 directly; that is halfway between its samples at 5 and 15.
  EXPECT_TRUE(matricesNear(probe.matrixAt(8.0), absoluteReference.matrixAt(10.0).inverse() * absoluteProbe.matrixAt(8.0)));
}

TEST(RelativeTrackingTest, ChangesOfTheReferenceAreReportedAndItsEndIsSafe) {
  auto reference = std::make_unique<TrackingSequence>();
  reference->add(pose(1));
  TrackingSequence probe;
  probe.add(pose(2));
  int changes = 0;
  probe.signalTrackingChanged.connect([&] { ++changes; });
  probe.setRelativeTracking(reference.get());
  // Setting a reference changes the resulting poses, so it is reported like a change of the
  // sequence itself.
  EXPECT_EQ(changes, 1);
  reference->setRawMatrix(0, pose(3));
  // The change was made to the reference, yet listeners of the probe hear of it, because the
  // probe's matrices now differ.
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(matricesNear(probe.relativeRawMatrix(0), pose(3).inverse() * pose(2)));

  // The probe does not own its reference. When that is destroyed, the probe must forget the
  // pointer and return to absolute poses.
  reference.reset();
  EXPECT_EQ(probe.relativeTracking(), nullptr);
  EXPECT_TRUE(matricesNear(probe.matrix(0), pose(2)));

  // A relative sequence that ends first leaves nothing connected to its reference.
  TrackingSequence lasting;
  lasting.add(pose(1));
  {
    TrackingSequence shortLived;
    shortLived.setRelativeTracking(&lasting);
    EXPECT_EQ(lasting.signalTrackingChanged.connectionCount(), 1u);
  }
  EXPECT_EQ(lasting.signalTrackingChanged.connectionCount(), 0u);
  // Emits the change signal once more; a connection left over from the destroyed sequence would be
  // called here.
  lasting.add(pose(2));
}

TEST(RelativeTrackingTest, CopiesOfASetAndItsFileKeepThePoses) {
  TrackedSharedImageSet set;
  auto probe = std::make_unique<TrackingSequence>("probe");
  auto reference = std::make_unique<TrackingSequence>("reference");
  for (int i = 0; i < 3; ++i) {
    set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 4)));
    // Both sequences get the same times of 0, 10 and 20, so each frame has a matching reference
    // sample.
    probe->add(pose(i + 1), 10.0 * i);
    reference->add(pose(0.5 * i), 10.0 * i);
  }
  set.addTracking(std::move(probe));
  set.addTracking(std::move(reference));
  // The link is made once the set owns both sequences. The local pointers are empty after the
  // moves, so the sequences are reached by index: probe 0, reference 1.
  set.tracking(0)->setRelativeTracking(set.tracking(1));
  set.tracking(0)->setRegistration(pose(0));

  const std::unique_ptr<SharedImageSet> copy = set.clone();
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(copy.get());
  ASSERT_NE(tracked, nullptr);
  // A plain copy of the pointer would leave the clone tied to the reference of the original set,
  // which may be changed or destroyed independently.
  EXPECT_EQ(tracked->tracking(0)->relativeTracking(), tracked->tracking(1)) << "relative to the copy's reference";

  ByteBuffer buffer;
  VelkaronFile(buffer).save({&set});
  OwningDataList loaded = VelkaronFile::load(buffer);
  ASSERT_EQ(loaded.size(), 1u);
  auto* reloaded = dynamic_cast<TrackedSharedImageSet*>(loaded.asDataList()[0]);
  ASSERT_NE(reloaded, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(matricesNear(tracked->matrix(i), set.matrix(i)));
    // Comparing the final matrices checks poses, times, registration and the link to the reference
    // together.
    EXPECT_TRUE(matricesNear(reloaded->matrix(i), set.matrix(i))) << "frame " << i;
  }
}

}  // namespace
}  // namespace Velkaron
