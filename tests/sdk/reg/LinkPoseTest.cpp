/*
 * Tests links that keep several data items in their relative placement: a move of one is applied
 * to the others as the same change in world coordinates, multiplied from the left. This has to
 * work between volumes with a plain matrix and sweeps whose frames take their poses from tracking.
 * A link acts from its construction to its destruction without being called. The tests also cover
 * DataPose, which moves whole items, and PoseSnapshot, which puts them back exactly.
 */
#include "sdk/reg/LinkPose.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"
#include "sdk/lib/PoseSnapshot.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <memory>

namespace Velkaron {
namespace {

using Velkaron::Test::matricesNear;

std::unique_ptr<SharedImageSet> volumeAt(const Eigen::Matrix4d& pose) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  set->setMatrixToWorld(pose, 0);
  return set;
}

// A tracked set of three frames whose poses come from tracking samples 10 mm apart.
std::unique_ptr<TrackedSharedImageSet> trackedSet() {
  auto set = std::make_unique<TrackedSharedImageSet>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int i = 0; i < 3; ++i) {
    set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4)));
    // One sample per frame, at z = 0, 10 and 20 mm, so frame 0 starts at the identity and each
    // frame has a pose of its own.
    tracking->add(Velkaron::Test::translationMatrix(0, 0, 10.0 * i));
  }
  set->addTracking(std::move(tracking));
  return set;
}

// Turns about all three axes and shifts as well. It does not commute with the translations used
// here, so a change multiplied from the wrong side would show.
const Eigen::Matrix4d someTurn = Pose::eulerToMat(Eigen::Vector3d(5, -3, 12), Eigen::Vector3d(10, 20, -30));

TEST(LinkPoseTest, MovesTheOthersByTheSameRelativeChangeWhileItLives) {
  auto sweep = trackedSet();
  auto volume = volumeAt(Velkaron::Test::translationMatrix(1, 2, 3));
  const Eigen::Matrix4d frame2 = sweep->matrix(2), volumePose = volume->matrix(0);
  {
    LinkPose link(DataList{sweep.get(), volume.get()});
    DataPose::applyWorldChange(*sweep, someTurn);
    EXPECT_TRUE(matricesNear(sweep->matrix(2), someTurn * frame2));
    EXPECT_TRUE(matricesNear(volume->matrix(0), someTurn * volumePose));
    // The other way round: moving the volume carries the sweep along.
    volume->setMatrixToWorld(Eigen::Matrix4d::Identity(), 0);
    // The volume went from someTurn * volumePose to the identity, a change of volumePose^-1 *
    // someTurn^-1. Applied to the sweep's someTurn * frame2, this leaves volumePose^-1 * frame2.
    EXPECT_TRUE(matricesNear(sweep->matrix(2), volumePose.inverse() * frame2, 1e-9));
  }
  const Eigen::Matrix4d after = sweep->matrix(2);
  volume->setMatrixToWorld(someTurn, 0);
  // Compared exactly, since a sweep that is no longer linked must not be touched at all.
  EXPECT_EQ(sweep->matrix(2), after) << "the link ends with its life";
}

TEST(LinkPoseTest, SeveralLinksPassAChangeOnOnceToEveryItem) {
  auto a = volumeAt(Eigen::Matrix4d::Identity());
  auto b = volumeAt(Velkaron::Test::translationMatrix(10, 0, 0));
  auto c = volumeAt(Velkaron::Test::translationMatrix(0, 10, 0));
  LinkPose first(DataList{a.get(), b.get()});
  LinkPose twin(DataList{b.get(), a.get()});  // the same pair again
  LinkPose chain(DataList{b.get(), c.get()});
  // Two links lead from a to b, and c is reached only through b. If each link passed the change on
  // regardless of the others, b would be turned twice.
  a->setMatrixToWorld(someTurn, 0);
  EXPECT_TRUE(matricesNear(b->matrix(0), someTurn * Velkaron::Test::translationMatrix(10, 0, 0)));
  EXPECT_TRUE(matricesNear(c->matrix(0), someTurn * Velkaron::Test::translationMatrix(0, 10, 0)));
  EXPECT_TRUE(matricesNear(a->matrix(0), someTurn)) << "the change never comes back to its source";
}

TEST(LinkPoseTest, ADestroyedMemberLeavesTheLink) {
  auto a = volumeAt(Eigen::Matrix4d::Identity());
  auto b = volumeAt(Eigen::Matrix4d::Identity());
  LinkPose link(DataList{a.get(), b.get()});
  b.reset();
  // The destroyed item must already be gone from the list; the test stops here otherwise, before
  // the move below could reach it.
  ASSERT_EQ(link.data().size(), 1u);
  a->setMatrixToWorld(someTurn, 0);  // nothing to pass on, and no dead member touched
  EXPECT_TRUE(matricesNear(a->matrix(0), someTurn));
}

TEST(DataPoseTest, WholeItemMovesGoIntoTheTrackingRegistration) {
  auto sweep = trackedSet();
  const Eigen::Matrix4d frame1 = sweep->matrix(1);
  // Frame 0 starts at the identity, so a reference pose of someTurn is a change by someTurn. It
  // goes into the registration, which multiplies every tracking sample from the left.
  DataPose::setReferencePose(*sweep, someTurn);
  EXPECT_TRUE(matricesNear(sweep->matrix(0), someTurn));
  EXPECT_TRUE(matricesNear(sweep->registration(), someTurn));
  EXPECT_TRUE(matricesNear(sweep->matrix(1), someTurn * frame1)) << "every frame moves alike";
}

// Undoing a move by its inverse lands within rounding of the start; a snapshot puts the item
// back to the bit, tracked or not, and what is linked to it follows.
TEST(PoseSnapshotTest, PutsTheItemBackExactlyAndItsLinksFollow) {
  auto sweep = trackedSet();
  sweep->setRegistration(someTurn);
  auto volume = volumeAt(someTurn * Velkaron::Test::translationMatrix(3, 0, 0));
  auto follower = volumeAt(Eigen::Matrix4d::Identity());
  const Eigen::Matrix4d registration = sweep->registration(), volumePose = volume->matrix(0);
  const PoseSnapshot sweepStart(*sweep), volumeStart(*volume);
  // Made after the snapshots and alive during the restore, so the follower sees both the move and
  // its undoing.
  const LinkPose link(DataList{sweep.get(), follower.get()});
  const Eigen::Matrix4d change = Velkaron::Test::translationMatrix(0.1, 0.2, 0.3) * someTurn;
  DataPose::applyWorldChange(*sweep, change);
  DataPose::applyWorldChange(*volume, change);
  sweepStart.restore(*sweep);
  volumeStart.restore(*volume);
  EXPECT_TRUE(sweep->registration() == registration) << sweep->registration();
  EXPECT_TRUE(volume->matrix(0) == volumePose) << volume->matrix(0);
  // The follower gets the change and then its reverse through the link, not a stored pose, so it
  // returns only within rounding.
  EXPECT_TRUE(matricesNear(follower->matrix(0), Eigen::Matrix4d::Identity())) << follower->matrix(0);
}

}  // namespace
}  // namespace Velkaron
