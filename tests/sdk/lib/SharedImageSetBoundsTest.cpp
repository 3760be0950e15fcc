/*
 * Checks that the bounding box of an image set encloses its frames in world coordinates and is up
 * to date after each change. The box is read between the changes, so a result kept from an earlier
 * state would show. The expected values follow from images centred on their own origin with pixels
 * of size 1.
 */
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {
std::shared_ptr<SharedImage> image(int w, int h, int slices = 1) {
  return std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(w, h, slices));
}
// A pose that only shifts, so the expected boxes can be worked out by adding t.
Eigen::Matrix4d at(const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}
}  // namespace

TEST(SharedImageSetBounds, CoverEveryFrameAndFollowChanges) {
  SharedImageSet set;
  EXPECT_TRUE(set.bounds().isEmpty());
  set.add(image(10, 4));
  set.add(image(10, 4));
  // An image of 10 x 4 reaches from -5 to 5 and from -2 to 2. With frame 0 at z = 0 and frame 1 at
  // z = 5, the box spans both planes.
  set.setMatrixToWorld(at({0, 0, 5}), 1);
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-5, -2, 0}, {5, 2, 5})) << "a 2D frame has no thickness";

  set.setMatrixToWorld(at({0, 1, 8}), 1);
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-5, -2, 0}, {5, 3, 8}));
  set.remove(0);
  // Only the frame at (0, 1, 8) is left, so y runs from -2 + 1 to 2 + 1.
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-5, -1, 8}, {5, 3, 8}));
  set.replace(0, image(2, 2, 4));  // a volume with its own (identity) pose: its slices count
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-1, -1, -2}, {1, 1, 2}));
}

TEST(SharedImageSetBounds, TrackedSetsFollowTheirTracking) {
  TrackedSharedImageSet set;
  set.add(image(10, 4));
  auto tracking = std::make_unique<TrackingSequence>("t");
  tracking->add(at({1, 0, 0}));
  set.addTracking(std::move(tracking));
  // The tracking pose shifts x by 1, giving -4 to 6. The registration then adds 3 to z without
  // touching the recorded pose.
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-4, -2, 0}, {6, 2, 0}));
  set.tracking(0)->setRegistration(at({0, 0, 3}));
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-4, -2, 3}, {6, 2, 3}));
  // The width of 20 reaches from -10 to 10, and the shift by 1 makes that -9 to 11.
  set.setSize(20, 4, true);
  EXPECT_EQ(set.bounds(), Geometry::AlignedBox({-9, -2, 3}, {11, 2, 3}));
}
