/*
 * Tests how a 3D frame geometry writes itself to a Properties block, reads itself back, compares
 * with others and enters a component list. Its two depths are plain parameters, while the scanline
 * and convex parts are optional and get a child block only when present. Presence is therefore
 * state of its own: it shapes the stored block, takes part in equality, and is cleared by a read
 * or an assignment whose source lacks the part.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentList.h"
#include "us/geometry/FrameGeometry3D.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velkaron::US {
namespace {

TEST(FrameGeometry3D, DefaultWritesBothDepthsAndNoChildBlockAndReadsBackEqual) {
  const FrameGeometry3D geometry;
  Properties block;
  geometry.configuration(&block);
  EXPECT_EQ(block.param("beamStartDepth", 0.0), 50.0);
  EXPECT_EQ(block.param("beamEndDepth", 0.0), 140.0);
  EXPECT_TRUE(block.allSubProperties().empty());
  FrameGeometry3D read;
  // Moves the target off its default first, so that the equality below holds only if configure()
  // really wrote 140 back from the block.
  read.beamEndDepth = 99.0;
  read.configure(&block);
  EXPECT_EQ(read, geometry);
  EXPECT_EQ(ScanlineConfiguration3D().numSamples.value() + ScanlineConfiguration3D().numBeamsLateral.value() +
                ScanlineConfiguration3D().numBeamsElevational.value(),
            0);
}

TEST(FrameGeometry3D, PresentPartsRoundTripAsMarkedChildBlocks) {
  FrameGeometry3D geometry;
  ScanlineConfiguration3D scanline;
  scanline.numSamples = 200;
  scanline.numBeamsLateral = 64;
  scanline.numBeamsElevational = 32;
  geometry.scanlineDimensions = scanline;
  FrameGeometryConvex3D convex;
  convex.pyramidMode = true;
  convex.steeringLateralSpan = 60.0;
  geometry.convex = convex;
  Properties block;
  geometry.configuration(&block);
  ASSERT_NE(block.subProperties("convex"), nullptr);
  EXPECT_EQ(block.subProperties("convex")->attribute("doNotDeleteIfEmpty"), "1");
  EXPECT_EQ(block.subProperties("scanlineDimensions")->attribute("doNotDeleteIfEmpty"), "1");
  FrameGeometry3D read;
  read.configure(&block);
  EXPECT_EQ(read, geometry);
  EXPECT_EQ(FrameGeometry3D(geometry), geometry);  // the copy keeps both parts
}

TEST(FrameGeometry3D, ConvexChildWithOnlyPyramidModeTakesTheOtherDefaults) {
  Properties block;
  block.addSubProperties("convex")->setParam("pyramidMode", true);
  FrameGeometry3D geometry;
  geometry.configure(&block);
  ASSERT_TRUE(geometry.convex.has_value());
  const FrameGeometryConvex3D& c = *geometry.convex;
  EXPECT_EQ(c.steeringLateralMin.value(), -35.0);
  EXPECT_EQ(c.steeringLateralSpan.value(), 70.0);
  EXPECT_EQ(c.steeringElevationalMin.value(), -35.0);
  EXPECT_EQ(c.steeringElevationalSpan.value(), 70.0);
  EXPECT_EQ(c.zAxialMin.value(), 10.0);
  EXPECT_TRUE(c.pyramidMode.value());
}

TEST(FrameGeometry3D, BlockWithoutChildRemovesAPresentPartWithItsSignal) {
  FrameGeometry3D geometry;
  geometry.scanlineDimensions = ScanlineConfiguration3D();
  // The counter is connected after the part was assigned, so it counts just the removal done by
  // configure(); exactly one signal is expected for it.
  int changes = 0;
  geometry.scanlineDimensions.signalChanged.connect([&] { ++changes; });
  Properties block;
  block.setParam("beamStartDepth", 40.0);
  geometry.configure(&block);
  EXPECT_FALSE(geometry.scanlineDimensions.has_value());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(geometry.beamStartDepth.value(), 40.0);
}

TEST(FrameGeometry3D, PresenceOfADefaultPartMakesComponentsUnequal) {
  FrameGeometry3D a, b;
  b.convex = FrameGeometryConvex3D();
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.equals(b));
  a.convex = FrameGeometryConvex3D();
  EXPECT_EQ(a, b);
  a.convex->zAxialMin = 10.000001;
  EXPECT_NE(a, b);  // no tolerance
}

TEST(FrameGeometry3D, ApexOffsetUsesTheMinimumLateralAngle) {
  // The expected value agrees with 50 * cos(35 degrees) - 10 = 40.958 - 10 = 30.958.
  EXPECT_NEAR(FrameGeometry3D::apexOffset(50.0, -35.0, 10.0), 30.96, 0.005);
}

TEST(FrameGeometry3D, AddingToAListAssignsIntoTheComponentAlreadyThere) {
  DataComponentList list;
  auto* first = list.add(std::make_unique<FrameGeometry3D>());
  static_cast<FrameGeometry3D*>(first)->scanlineDimensions = ScanlineConfiguration3D();
  auto replacement = std::make_unique<FrameGeometry3D>();
  replacement->beamEndDepth = 120.0;
  replacement->convex = FrameGeometryConvex3D();
  // The list holds one component of this type: add() copies the new values into the existing
  // object and returns that object's address, so pointers handed out earlier stay usable. The part
  // set through the first pointer must vanish, because the replacement has none.
  EXPECT_EQ(list.add(std::move(replacement)), first);
  ASSERT_EQ(list.size(), 1u);
  const auto* held = list.get<FrameGeometry3D>();
  EXPECT_EQ(held->beamEndDepth.value(), 120.0);
  EXPECT_TRUE(held->convex.has_value());
  EXPECT_FALSE(held->scanlineDimensions.has_value());  // presence is assigned too
}

}  // namespace
}  // namespace Velkaron::US
