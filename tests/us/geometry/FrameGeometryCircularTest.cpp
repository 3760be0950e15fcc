/*
 * Checks the ring-shaped frame geometry, two concentric circles around the offset, through
 * containment, depth, unit conversion, outline and dragging. A helper builds the ring in image
 * coordinates, and each test works on its own instance. A drag goes from createFan() through an
 * edge's onDrag callback back into the radii of the geometry, so that geometry has to outlive the
 * fan. Prescan mapping is the exception: it logs an error and hands the point back.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryCircular.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::frameDescriptor;

namespace {
FrameGeometryCircular makeCircular(double r, double R, bool topDown = true, Eigen::Vector2d offset = {0, 0}) {
  FrameGeometryCircular g(CoordinateSystem::Image);
  g.setOffset(offset);
  g.setShortRadius(r);
  g.setLongRadius(R);
  g.setTopDown(topDown);
  g.setImgDesc(frameDescriptor(100, 100));  // unit spacing: a drag displacement is a local one
  return g;
}
}  // namespace

TEST(FrameGeometryCircularTest, ContainsTheRingWithBothCircles) {
  struct Case {
    Eigen::Vector2d p;
    bool inside;
  };
  // The limits are inclusive on both circles, so 10 and 20 from the centre are inside, while 9.999
  // falls into the hole and 20.001 beyond the ring.
  const Case cases[] = {{{15, 0}, true},     {{0, 20}, true},      {{10, 0}, true},
                        {{0, 9.999}, false}, {{20.001, 0}, false}, {{0, 0}, false}};
  const FrameGeometryCircular g = makeCircular(10, 20);
  for (const Case& c : cases)
    EXPECT_EQ(g.contains(c.p), c.inside) << c.p.transpose();
  EXPECT_TRUE(makeCircular(10, 20, true, {100, 50}).contains({85, 50}));
}

TEST(FrameGeometryCircularTest, DepthIsTheDiameterAndCentreTheOffset) {
  FrameGeometryCircular g = makeCircular(10, 20, true, {3, 4});
  EXPECT_EQ(g.depth(), 40);
  // Setting the depth changes the long radius alone, to 50 / 2 = 25; the short radius keeps its
  // 10.
  g.setDepth(50);
  EXPECT_EQ(g.longRadius(), 25);
  EXPECT_EQ(g.shortRadius(), 10);
  EXPECT_EQ(g.frameCenter(), Eigen::Vector2d(3, 4));
  g.setTopDown(false);
  EXPECT_EQ(g.frameCenter(), Eigen::Vector2d(3, 4));
}

TEST(FrameGeometryCircularTest, HasNoPrescanMapping) {
  Log::Capture log;
  const FrameGeometryCircular g = makeCircular(10, 20);
  EXPECT_EQ(g.transformPoint({0.5, 0.5}, FrameGeometry::PrescanToFrame), Eigen::Vector2d(0.5, 0.5));
  EXPECT_EQ(g.transformPoint({7, 8}, FrameGeometry::FrameToPrescan), Eigen::Vector2d(7, 8));
  // One error per call, whichever direction was asked for.
  EXPECT_EQ(log.count(Log::Error, "", "FrameGeometryCircular::transformPoint() not yet implemented."), 2u);
}

TEST(FrameGeometryCircularTest, BothRadiiFollowTheVerticalSpacing) {
  FrameGeometryCircular px(CoordinateSystem::Pixels);
  px.setShortRadius(10);
  px.setLongRadius(20);
  // Unequal spacing shows which axis scales the radii: with the vertical 0.25 they become 10 *
  // 0.25 = 2.5 and 20 * 0.25 = 5, whereas the lateral 0.5 would give 5 and 10.
  px.setImgDesc(frameDescriptor(64, 64, 0.5, 0.25));
  auto mm = px.convertTo(CoordinateSystem::Image);
  EXPECT_EQ(mm->asCircular()->shortRadius(), 2.5);
  EXPECT_EQ(mm->asCircular()->longRadius(), 5);
  EXPECT_TRUE(*mm == px);
  // Equality holds across coordinate systems, but similarity does not, not even with a tolerance
  // of 100.
  EXPECT_FALSE(px.isSimilar(mm.get(), true, 100));
  const FrameGeometryCircular a = makeCircular(10, 20);
  const FrameGeometryCircular b = makeCircular(10.2, 20);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.isSimilar(&b, false, 0.25));
}

TEST(FrameGeometryCircularTest, OutlineIsEightQuarterArcs) {
  for (const bool topDown : {true, false}) {
    FrameGeometryCircular g = makeCircular(10, 20, topDown, {30, 40});
    FrameGeometry::Fan fan = g.createFan();
    ASSERT_EQ(fan.edges.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      const auto& edge = fan.edges[i];
      EXPECT_EQ(edge.points.size(), 51u);
      EXPECT_EQ(edge.verticalDrag, i % 2 == 1);
      // The outer circle is drawn 1e-7 inside its radius and the inner one exactly on it, so the
      // expected radius depends on which half of the eight edges is looked at.
      const double radius = i < 4 ? 20 - 1e-7 : 10;
      for (const auto& p : edge.points)
        EXPECT_NEAR((p.head<2>() - Eigen::Vector2d(30, 40)).norm(), radius, 1e-9);
    }
    // Arc 1 of each circle is centred on +y, arc 0 on +x, whatever the orientation.
    EXPECT_NEAR(fan.edges[1].points[25].y(), 40 + 20 - 1e-7, 1e-9);
    EXPECT_NEAR(fan.edges[4].points[25].x(), 40, 1e-9);
    ASSERT_EQ(fan.controlPoints.size(), 1u);
    EXPECT_EQ(fan.controlPoints[0].position, Eigen::Vector3d(30, 40, 0));
  }
  // The inner circle is the same for both orientations.
  FrameGeometryCircular down = makeCircular(10, 20, true, {30, 40});
  FrameGeometryCircular up = makeCircular(10, 20, false, {30, 40});
  const auto downFan = down.createFan();
  const auto upFan = up.createFan();
  for (size_t i = 4; i < 8; ++i)
    EXPECT_EQ(downFan.edges[i].points, upFan.edges[i].points);
}

TEST(FrameGeometryCircularTest, ArcDragsGrowTheRadiiWithinTheirLimits) {
  struct Case {
    const char* name;
    bool topDown;
    size_t arc;
    Eigen::Vector2d d;
    double shortRadius, longRadius;
  };
  // r 10, R 20; arcs 0-3 outer (+x, +y, -x, -y), 4-7 inner.
  const Case cases[] = {
      {"outer +x outwards", true, 0, {3, 0}, 10, 23},
      {"outer -x outwards", true, 2, {-3, 0}, 10, 23},
      {"outer +y outwards", true, 1, {0, 3}, 10, 23},
      {"outer +y outwards, bottom-up", false, 1, {0, 3}, 10, 23},
      {"outer -y outwards, bottom-up", false, 3, {0, -3}, 10, 23},
      {"outer inwards stops at the inner radius", true, 0, {-15, 0}, 10, 10},
      {"inner outwards stops at the outer radius", true, 4, {15, 0}, 20, 20},
      {"inner inwards stops at 0", true, 6, {15, 0}, 0, 20},
      {"inner inwards", true, 7, {0, 4}, 6, 20},
  };
  // The outward part of the displacement is added to the radius of the dragged circle, and the
  // result is clamped rather than refused. Outer +x by -15 gives 20 - 15 = 5, which is raised to
  // the inner radius 10; inner +x by 15 gives 25, lowered to 20; inner -x by +15 points inwards
  // and gives -5, raised to 0.
  for (const Case& c : cases) {
    FrameGeometryCircular g = makeCircular(10, 20, c.topDown);
    g.createFan().edges.at(c.arc).onDrag(c.d);
    EXPECT_NEAR(g.shortRadius(), c.shortRadius, 1e-12) << c.name;
    EXPECT_NEAR(g.longRadius(), c.longRadius, 1e-12) << c.name;
  }
}
