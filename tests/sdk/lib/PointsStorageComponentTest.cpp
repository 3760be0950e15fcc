/*
 * Checks named point sets stored as a component of an image set, and how their points relate to
 * the frames. A PointsOnImage point has a world position and may also belong to a frame, with a
 * position in that frame's coordinates; the frame's pose converts between the two. The tests
 * change one side and read the other, move frames under existing points, and send the whole
 * storage through clone() and through Properties. Copies come out without an image set, and
 * getOrCreate on a set is what binds them.
 */
#include "sdk/lib/PointsStorageComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Velkaron;

namespace {

// Three parallel frames 2 mm apart along world z, 10 x 10 pixels of 1 mm.
std::unique_ptr<SharedImageSet> threeFrames() {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < 3; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(10, 10);
    image->setSpacing(Eigen::Vector3d::Ones(), true);
    set->add(std::make_shared<SharedImage>(std::move(image)));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The frames end up at z = 0, 2 and 4, which is what the nearest-frame results below are
    // worked out from.
    pose(2, 3) = 2.0 * i;
    set->setMatrixToWorld(pose, i);
  }
  return set;
}

TEST(PointsStorageComponentTest, PointsOnImageKeepWorldAndFramePositions) {
  // Points a to d are added at indices 0 to 3. Later steps rely on how these indices shift when a
  // is removed.
  auto set = threeFrames();
  PointsOnImage& points = PointsOnImage::getOrCreate(*set, "Landmarks");
  // A second request for the name returns the same object, so references taken earlier stay
  // usable.
  EXPECT_EQ(&PointsOnImage::getOrCreate(*set, "Landmarks"), &points);
  EXPECT_EQ(points.imageSet(), set.get());
  int changes = 0;
  points.signalPointsChanged.connect(nullptr, [&] { ++changes; });

  // A world point goes onto the nearest frame.
  const size_t a = points.addWorldPoint(Eigen::Vector3d(1, 2, 3.2), true);
  // z = 3.2 is 3.2, 1.2 and 0.8 away from the frames at 0, 2 and 4, so frame 2 wins and the local
  // z is 3.2 - 4 = -0.8. The point keeps its distance from the frame; it is not projected onto it.
  EXPECT_EQ(points.imagePoint(a).frame, 2);
  EXPECT_TRUE(points.imagePoint(a).position.isApprox(Eigen::Vector3d(1, 2, -0.8)));
  const size_t b = points.addWorldPoint(Eigen::Vector3d(0, 0, 0.9), false);
  // With false the point is tied to no frame, marked by -1, although frame 0 is only 0.9 away.
  EXPECT_EQ(points.imagePoint(b).frame, -1);
  // An image point gets its world position from the frame's pose; -1 is the focus (frame 0).
  const size_t c = points.addImagePoint(Eigen::Vector3d(4, 4, 0), 1);
  EXPECT_TRUE(points.worldPoint(c).isApprox(Eigen::Vector3d(4, 4, 2)));
  const size_t d = points.addImagePoint(Eigen::Vector3d(1, 1, 0), -1);
  // The -1 is resolved when the point is added: the stored value is frame 0, not a reference to
  // whatever the focus is later.
  EXPECT_EQ(points.imagePoint(d).frame, 0);
  points.setName("tip", c);
  // Four additions and one renaming, each reported once.
  EXPECT_EQ(changes, 5);

  // Removing keeps each point with its own frame position.
  points.removePoint(a);
  ASSERT_EQ(points.size(), 3u);
  // With a gone, b, c and d stand at 0, 1 and 2. Index 1 is therefore c, which must still have its
  // name and its frame 1.
  EXPECT_EQ(points.name(1), "tip");
  EXPECT_EQ(points.imagePoint(1).frame, 1);

  // The arguments are position, frame, point index: point 0, so far on no frame, goes to the
  // origin of frame 2 at z = 4.
  points.setImagePoint(Eigen::Vector3d(0, 0, 0), 2, 0);
  EXPECT_TRUE(points.worldPoint(0).isApprox(Eigen::Vector3d(0, 0, 4)));
  // From z = 1.1 frame 1 is 0.9 away and frame 0 is 1.1 away, so the point changes to frame 1.
  points.setWorldPoint(Eigen::Vector3d(5, 5, 1.1), 0, true);
  EXPECT_EQ(points.imagePoint(0).frame, 1);

  // The set has frames 0 to 2. A points object without an image set fails differently below, with
  // a logic_error, since it has no frame to resolve the position against.
  EXPECT_THROW(points.addImagePoint(Eigen::Vector3d::Zero(), 3), std::out_of_range);
  EXPECT_THROW(points.name(7), std::out_of_range);
  EXPECT_THROW(PointsOnImage().addImagePoint(Eigen::Vector3d::Zero(), 0), std::logic_error);
}

TEST(PointsStorageComponentTest, CloneAndConfigurationRoundTrip) {
  auto set = threeFrames();
  PointsOnImage& landmarks = PointsOnImage::getOrCreate(*set, "Landmarks");
  // Called without the flag, addWorldPoint picks a frame too: z = 3.9 is 0.1 from frame 2, as the
  // check below expects.
  landmarks.addWorldPoint(Eigen::Vector3d(1, 2, 3.9));
  landmarks.addImagePoint(Eigen::Vector3d(-1, 0.5, 0), 1);
  landmarks.setName("first", 0);
  landmarks.setSelected(1, true);
  // The component exists by now because getOrCreate above has put it into the set.
  auto& storage = *set->components().get<PointsStorageComponent>();
  storage.getOrCreate<PointsOnData>("Plain").addPoint(Eigen::Vector3d(7, 8, 9), "p");
  storage.getOrCreate<PointsOnImage>("Empty");

  // Shared by the clone and the restored component, so both must satisfy the same conditions. A
  // failed ASSERT leaves only this lambda, not the test.
  auto check = [](const PointsStorageComponent& copy) {
    // The names come in order of creation, not alphabetically, and a set without points is kept as
    // well.
    ASSERT_EQ(copy.names(), (std::vector<std::string>{"Landmarks", "Plain", "Empty"}));
    const auto* points = dynamic_cast<const PointsOnImage*>(copy.get("Landmarks"));
    ASSERT_NE(points, nullptr);
    ASSERT_EQ(points->size(), 2u);
    EXPECT_EQ(points->name(0), "first");
    EXPECT_TRUE(points->isSelected(1));
    EXPECT_FALSE(points->isSelected(0));
    EXPECT_TRUE(points->worldPoint(0).isApprox(Eigen::Vector3d(1, 2, 3.9)));
    EXPECT_EQ(points->imagePoint(0).frame, 2);
    EXPECT_TRUE(points->imagePoint(1).position.isApprox(Eigen::Vector3d(-1, 0.5, 0)));
    EXPECT_EQ(points->imageSet(), nullptr);  // bound again by getOrCreate
    // Compares the exact type; a dynamic_cast would also accept a PointsOnImage here.
    ASSERT_EQ(typeid(*copy.get("Plain")), typeid(PointsOnData));
    EXPECT_EQ(copy.get("Plain")->name(0), "p");
    EXPECT_TRUE(copy.get("Empty")->empty());
  };

  const auto clone = storage.clone();
  check(dynamic_cast<const PointsStorageComponent&>(*clone));
  landmarks.clear();
  EXPECT_EQ(dynamic_cast<const PointsStorageComponent&>(*clone).get("Landmarks")->size(), 2u);  // deep copy

  // Copied from the clone, whose point sets have no image set, so writing the configuration has to
  // work without one.
  PointsStorageComponent original(dynamic_cast<const PointsStorageComponent&>(*clone));
  Properties written;
  original.configuration(&written);
  // Created by its registered name, so the test also fails if the component is not known to the
  // factory.
  auto restored = DataComponentFactory::instance().create("PointsStorageComponent");
  ASSERT_NE(restored, nullptr);
  restored->configure(&written);
  check(dynamic_cast<const PointsStorageComponent&>(*restored));
  Properties again;
  restored->configuration(&again);
  // Writing the restored component again must give an equal block, which catches values that are
  // lost or altered on the way.
  EXPECT_EQ(again, written);

  // Blocks of unknown types and unreadable points are skipped.
  Properties odd;
  Properties* unknown = odd.addSubProperties("PointSet");
  unknown->setParam("name", std::string("x"));
  unknown->setParam("type", std::string("PointsOnMesh"));
  Properties* broken = odd.addSubProperties("PointSet");
  broken->setParam("name", std::string("y"));
  broken->setParam("type", std::string("PointsOnData"));
  broken->addSubProperties("Point")->setParam("world", std::string("not a vector"));
  PointsStorageComponent fromOdd;
  fromOdd.configure(&odd);
  // The block of unknown type produces no set at all. The second block has a usable type, so its
  // set "y" is created and only the unreadable point is dropped.
  EXPECT_EQ(fromOdd.names(), std::vector<std::string>{"y"});
  EXPECT_TRUE(fromOdd.get("y")->empty());

  // A set of another type under the same name is replaced by getOrCreate.
  PointsOnImage& replaced = fromOdd.getOrCreate<PointsOnImage>("y");
  EXPECT_EQ(typeid(*fromOdd.get("y")), typeid(PointsOnImage));
  // The returned reference is the stored object itself, not a copy of it.
  EXPECT_EQ(&replaced, fromOdd.get("y"));
  EXPECT_TRUE(fromOdd.remove("y"));
  // The result tells whether there was a set to remove, so the second call gives false.
  EXPECT_FALSE(fromOdd.remove("y"));
  EXPECT_THROW(fromOdd.set("z", nullptr), std::invalid_argument);
}

// A point on a frame keeps its position within the frame and gets a new world position when the
// pose changes. One on no frame has only its world position to keep.
TEST(PointsStorageComponentTest, PointsOnFramesFollowTheirFramesWhenTheSetMoves) {
  auto set = threeFrames();
  PointsOnImage& points = PointsOnImage::getOrCreate(*set, "Landmarks");
  points.addImagePoint(Eigen::Vector3d(1, 2, 0), 2);
  points.addWorldPoint(Eigen::Vector3d(7, 7, 7), false);  // on no frame: stays where it is
  int changes = 0;
  points.signalPointsChanged.connect(nullptr, [&] { ++changes; });
  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved.block<3, 1>(0, 3) = Eigen::Vector3d(10, 0, 4);
  set->setMatrixToWorld(moved, 2);
  // The pose is a pure shift, so (1, 2, 0) + (10, 0, 4) = (11, 2, 4).
  EXPECT_TRUE(points.worldPoint(0).isApprox(Eigen::Vector3d(11, 2, 4)));
  EXPECT_TRUE(points.worldPoint(1).isApprox(Eigen::Vector3d(7, 7, 7)));
  // One change of pose gives one signal, sent for the set of points as a whole.
  EXPECT_EQ(changes, 1);
  set->setMatrixToWorld(moved, 0);  // not the point's frame: nothing to report
  EXPECT_EQ(changes, 1);
  const std::unique_ptr<PointsOnData> copy = points.clone();
  EXPECT_EQ(static_cast<PointsOnImage&>(*copy).imageSet(), nullptr) << "a copy is unbound";
}

}  // namespace
