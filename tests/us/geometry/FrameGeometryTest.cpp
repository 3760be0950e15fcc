/*
 * Covers what geometry kinds share through their common base: defaults, unit conversion, equality,
 * storing and reading, placement of the fan, and kind casts. A linear geometry serves as the
 * concrete type, with a convex one where a second kind or radii are needed. A new geometry has no
 * valid image descriptor; changing the system, reading the spacing and dragging throw until one is
 * set, while copying, comparing and building a fan work without it. The helper linear leaves the
 * descriptor unset, and several tests rely on that.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::frameDescriptor;

namespace {
// Gives a top-down rectangle 8 wide and 6 deep, with the offset in the middle of its top line.
std::unique_ptr<FrameGeometryLinear> linear(CoordinateSystem cs, Eigen::Vector2d offset) {
  auto g = std::make_unique<FrameGeometryLinear>(cs);
  g->setOffset(offset);
  g->setWidth(8);
  g->setDepth(6);
  return g;
}

// Returns the message as a string, copied before the exception object goes away. An exception of
// another type passes through and fails the test, and a call that does not throw yields a text
// that matches none of the expected messages.
template <typename F>
std::string runtimeErrorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}
}  // namespace

TEST(FrameGeometryTest, DefaultsOfTheBase) {
  FrameGeometryLinear g(CoordinateSystem::Image);
  EXPECT_EQ(g.offset(), Eigen::Vector2d::Zero());
  EXPECT_TRUE(g.isTopDown());
  EXPECT_EQ(g.indicatorPos(), FrameGeometry::OrientationIndicatorPosition::Left);
  EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Image);
  EXPECT_FALSE(g.imgDesc().isValid());
  EXPECT_FALSE(g.imgDescPrescan().isValid());
}

TEST(FrameGeometryTest, OffsetConvertsBetweenPixelsAndMillimetresWithAnisotropicSpacing) {
  // 4 x 2 pixels of 0.5 x 2 mm: the image centre is pixel (1.5, 0.5).
  struct Case {
    Eigen::Vector2d pixels, millimetres;
  };
  // The last row works out as (-2 - 1.5) * 0.5 = -1.75 and (4 - 0.5) * 2 = 7. It lies outside the
  // image and is converted all the same. The spacings are powers of two, which lets the values
  // compare exactly in both directions.
  const Case cases[] = {{{1.5, 0.5}, {0, 0}}, {{0, 0}, {-0.75, -1}}, {{3, 1}, {0.75, 1}}, {{-2, 4}, {-1.75, 7}}};
  for (const Case& c : cases) {
    auto px = linear(CoordinateSystem::Pixels, c.pixels);
    px->setImgDesc(frameDescriptor(4, 2, 0.5, 2));
    auto mm = px->convertTo(CoordinateSystem::Image);
    EXPECT_EQ(mm->coordinateSystem(), CoordinateSystem::Image);
    EXPECT_EQ(mm->offset(), c.millimetres) << c.pixels.transpose();
    auto back = mm->convertTo(CoordinateSystem::Pixels);
    EXPECT_EQ(back->offset(), c.pixels);
    EXPECT_EQ(px->offset(), c.pixels) << "the source never changes";
  }
}

TEST(FrameGeometryTest, ConvertToSameSystemCopiesEvenWithoutDescriptor) {
  auto g = linear(CoordinateSystem::Pixels, {3, 4});
  // A descriptor is needed only for a change of system, so this call must not throw, and it still
  // has to return a separate object.
  auto copy = g->convertTo(CoordinateSystem::Pixels);
  EXPECT_NE(copy.get(), g.get());
  EXPECT_TRUE(*copy == *g);
}

TEST(FrameGeometryTest, ConversionNeedsAValidDescriptor) {
  auto g = linear(CoordinateSystem::Pixels, {3, 4});
  EXPECT_EQ(runtimeErrorOf([&] { g->convertTo(CoordinateSystem::Image); }),
            "FrameGeometry::convertTo: Invalid image descriptor.");
  EXPECT_EQ(runtimeErrorOf([&] { g->conversionSpacing(); }),
            "FrameGeometry::conversionSpacing: Invalid image descriptor.");
  // localCoordinateFrame takes its scale from conversionSpacing, which is why the error names that
  // function.
  EXPECT_EQ(runtimeErrorOf([&] { g->localCoordinateFrame(); }),
            "FrameGeometry::conversionSpacing: Invalid image descriptor.");
  // Every drag callback converts the displacement first and leaves the geometry as it was.
  auto before = g->clone();
  // Building the fan needs no descriptor; the failure comes when a callback runs.
  FrameGeometry::Fan fan = g->createFan();
  for (auto& edge : fan.edges)
    EXPECT_THROW(edge.onDrag({1, 1}), std::runtime_error);
  for (auto& cp : fan.controlPoints)
    EXPECT_THROW(cp.onDrag({1, 1}), std::runtime_error);
  EXPECT_TRUE(*g == *before);
}

TEST(FrameGeometryTest, ConversionSpacingAndLocalFrame) {
  auto g = linear(CoordinateSystem::Image, {0, 0});
  g->setImgDesc(frameDescriptor(10, 10, 0.2, 0.5));
  // The spacing is the factor from the drag's unit to the geometry's own. A millimetre geometry
  // multiplies pixels by 0.2 and 0.5, while the pixel geometry below multiplies millimetres by 1 /
  // 0.2 = 5 and 1 / 0.5 = 2.
  EXPECT_TRUE(g->conversionSpacing().isApprox(Eigen::Vector2d(0.2, 0.5)));
  g->setTopDown(false);
  // Bottom-up negates the y scale, so that a positive y in the result means deeper into the frame.
  EXPECT_TRUE(g->localCoordinateFrame().isApprox((Eigen::Matrix2d() << 0.2, 0, 0, -0.5).finished()));

  auto px = linear(CoordinateSystem::Pixels, {0, 0});
  px->setImgDesc(frameDescriptor(10, 10, 0.2, 0.5));
  EXPECT_TRUE(px->conversionSpacing().isApprox(Eigen::Vector2d(5, 2)));
  EXPECT_TRUE(px->localCoordinateFrame().isApprox((Eigen::Matrix2d() << 5, 0, 0, 2).finished()));
}

TEST(FrameGeometryTest, OffsetsCompareToARelativePrecision) {
  struct Case {
    Eigen::Vector2d a, b;
    bool equal;
  };
  // The tolerance scales with the size of the offsets. Against a length of about 112, a difference
  // of 1e-6 is roughly 9e-9 and passes, while 1e-3 is roughly 9e-6 and fails.
  const Case cases[] = {
      {{0, 0}, {0, 0}, true},
      {{0, 0}, {1e-9, 0}, false},  // zero only equals zero
      {{100, 50}, {100 + 1e-6, 50}, true},
      {{100, 50}, {100 + 1e-3, 50}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*linear(CoordinateSystem::Pixels, c.a) == *linear(CoordinateSystem::Pixels, c.b), c.equal)
        << c.a.transpose() << " vs " << c.b.transpose();
    EXPECT_EQ(*linear(CoordinateSystem::Pixels, c.a) != *linear(CoordinateSystem::Pixels, c.b), !c.equal);
  }
}

TEST(FrameGeometryTest, SharedFieldsTakePartInEquality) {
  auto a = linear(CoordinateSystem::Pixels, {1, 2});
  auto b = a->clone();
  EXPECT_TRUE(*a == *b);
  b->setTopDown(false);
  EXPECT_FALSE(*a == *b);
  // Starting again from a clone keeps the changes from adding up, so each result depends on a
  // single field.
  b = a->clone();
  b->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
  EXPECT_FALSE(*a == *b);
  b = a->clone();
  b->setImgDesc(frameDescriptor(4, 4));
  EXPECT_FALSE(*a == *b);
  b = a->clone();
  b->setImgDescPrescan(frameDescriptor(4, 4));
  EXPECT_TRUE(*a == *b) << "the prescan descriptor is not compared";
}

TEST(FrameGeometryTest, DifferentKindsNeverCompareEqual) {
  FrameGeometryLinear linearKind(CoordinateSystem::Pixels);
  FrameGeometryConvex convexKind(CoordinateSystem::Pixels);
  // Comparing through base references, and in both orders, makes sure that the answer does not
  // depend on which kind stands on the left.
  const FrameGeometry& l = linearKind;
  const FrameGeometry& c = convexKind;
  EXPECT_FALSE(l == c);
  EXPECT_FALSE(c == l);
}

TEST(FrameGeometryTest, InvalidDescriptorsAreNotWrittenAndNotRead) {
  auto g = linear(CoordinateSystem::Pixels, {1, 2});
  Properties p;
  g->configuration(&p);
  EXPECT_EQ(p.subProperties("imgDesc"), nullptr);
  EXPECT_EQ(p.subProperties("imgDescPrescan"), nullptr);
  // The default of -1 tells a stored 0 from a missing key. Pixels and the left indicator are both
  // stored as 0.
  EXPECT_EQ(p.param<int>("coordinateSystem", -1), 0);
  EXPECT_EQ(p.param<int>("indicatorPosition", -1), 0);

  FrameGeometryLinear other(CoordinateSystem::Image);
  other.setImgDesc(frameDescriptor(3, 3));
  other.configure(&p);
  EXPECT_TRUE(other.imgDesc() == frameDescriptor(3, 3)) << "a missing sub-block keeps the descriptor";
  EXPECT_EQ(other.coordinateSystem(), CoordinateSystem::Pixels) << "the stored system relabels the geometry";
  // The numbers are taken over as they stand: nothing is converted from the millimetre system the
  // object had before.
  EXPECT_EQ(other.offset(), Eigen::Vector2d(1, 2));
}

TEST(FrameGeometryTest, ValidDescriptorsAreWrittenAsSubBlocks) {
  auto g = linear(CoordinateSystem::Pixels, {1, 2});
  g->setImgDesc(frameDescriptor(64, 32, 0.25, 0.5));
  g->setImgDescPrescan(frameDescriptor(128, 256, 1, 1, false));
  g->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
  g->setTopDown(false);
  Properties p;
  g->configuration(&p);
  ASSERT_NE(p.subProperties("imgDesc"), nullptr);
  ASSERT_NE(p.subProperties("imgDescPrescan"), nullptr);
  // Starts in the other system with default fields, so an equal result can come only from the
  // block.
  FrameGeometryLinear read(CoordinateSystem::Image);
  read.configure(&p);
  EXPECT_TRUE(read == *g);
  EXPECT_TRUE(read.imgDescPrescan() == g->imgDescPrescan());
}

TEST(FrameGeometryTest, ConfigureLeavesMissingKeysAndRefusesUnknownSystems) {
  auto g = linear(CoordinateSystem::Pixels, {1, 2});
  // A geometry keeps its fields on an empty block as well as on null. The metadata component
  // differs here: an empty block makes it drop its geometry.
  g->configure(nullptr);
  Properties empty;
  g->configure(&empty);
  EXPECT_TRUE(*g == *linear(CoordinateSystem::Pixels, {1, 2}));

  Properties bad;
  // A valid offset sits beside the bad system on purpose. If configure assigned keys as it read
  // them, (9, 9) could be in place before the throw, so the system has to be checked first.
  bad.setParam("offset", Eigen::Vector2d(9, 9));
  bad.setParam("coordinateSystem", 7);
  EXPECT_EQ(runtimeErrorOf([&] { g->configure(&bad); }), "FrameGeometry::configure: Invalid coordinate system 7.");
  EXPECT_EQ(g->offset(), Eigen::Vector2d(1, 2)) << "a refused block changes nothing";
  EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixels);
}

TEST(FrameGeometryTest, NonMetricDescriptorOnAMillimetreGeometryWarns) {
  struct Case {
    CoordinateSystem cs;
    bool metric;
    size_t warnings;
  };
  // The warning needs both conditions: a geometry in millimetres and a descriptor that is not
  // metric. Pixel geometries take a non-metric descriptor silently.
  const Case cases[] = {{CoordinateSystem::Image, false, 1},
                        {CoordinateSystem::Image, true, 0},
                        {CoordinateSystem::Pixels, false, 0}};
  for (const Case& c : cases) {
    Log::Capture log;
    FrameGeometryLinear g(c.cs);
    g.setImgDesc(frameDescriptor(4, 4, 1, 1, c.metric));
    EXPECT_EQ(log.count(Log::Warning, "FrameGeometry", "Setting image coordinate frame but image is not metric"),
              c.warnings);
    EXPECT_TRUE(g.imgDesc() == frameDescriptor(4, 4, 1, 1, c.metric)) << "stored all the same";
  }
}

TEST(FrameGeometryTest, TransformationPlacesTheLocalFanFrame) {
  auto g = linear(CoordinateSystem::Pixels, {10, 20});
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected(0, 3) = 10;
  expected(1, 3) = 20;
  EXPECT_EQ(g->transformation(), expected);
  g->setTopDown(false);
  // Negating y and z together is a half turn around the x axis, not a mirror, so the matrix stays
  // a proper rotation. The local point (1, 2) then lands at (10 + 1, 20 - 2) = (11, 18).
  expected(1, 1) = -1;
  expected(2, 2) = -1;
  EXPECT_EQ(g->transformation(), expected);
  const Eigen::Vector4d local(1, 2, 0, 1);
  EXPECT_EQ((g->transformation() * local).head<2>(), Eigen::Vector2d(11, 18));
}

TEST(FrameGeometryTest, FanOfABottomUpGeometryGrowsUpwardsAndEndsWithTheCentre) {
  auto g = linear(CoordinateSystem::Pixels, {50, 40});
  g->setTopDown(false);
  FrameGeometry::Fan fan = g->createFan();
  // Edge 1 is the bottom edge. Fan points are in frame coordinates with the depth direction
  // already applied, so at depth 6 it lies near 40 - 6 = 34.
  const auto& bottomEdge = fan.edges.at(1).points;
  for (const auto& p : bottomEdge) {
    EXPECT_LT(p.y(), 40);
    EXPECT_EQ(p.z(), 0.0);
  }
  // The centre handle comes last and sits on the offset, so callers can reach it with back().
  EXPECT_EQ(fan.controlPoints.back().position, Eigen::Vector3d(50, 40, 0));
  EXPECT_EQ(fan.controlPoints.size(), 6u);
  EXPECT_NEAR(fan.controlPoints.at(2).position.y(), 34, 1e-12) << "bottom-right corner 6 above the offset";
}

TEST(FrameGeometryTest, BoundsCoverEdgesButNotControlPoints) {
  // Width 8, depth 6 below (50, 40): the edges are inset by 1e-7, the corners are exact.
  auto g = linear(CoordinateSystem::Pixels, {50, 40});
  const Geometry::AlignedBox box = g->bounds();
  EXPECT_NEAR(box.min().x(), 46 + 1e-7, 1e-12);
  EXPECT_NEAR(box.max().x(), 54 - 1e-7, 1e-12);
  EXPECT_NEAR(box.min().y(), 40 + 1e-7, 1e-12);
  EXPECT_NEAR(box.max().y(), 46 - 1e-7, 1e-12);
  // Corners, bottom centre and offset lie exactly on the border of the rectangle from (46, 40) to
  // (54, 46). The box is 1e-7 smaller on each side, so these points fall just outside it.
  for (const auto& cp : g->createFan().controlPoints)
    EXPECT_FALSE(box.contains(cp.position)) << cp.position.transpose();
}

TEST(FrameGeometryTest, CentreDragMovesTheOffsetBySpacing) {
  auto g = linear(CoordinateSystem::Image, {1, 1});
  g->setImgDesc(frameDescriptor(100, 100, 0.2, 0.3));
  FrameGeometry::Fan fan = g->createFan();
  fan.controlPoints.back().onDrag({10, 10});
  // The drag is in pixels, so the offset becomes (1 + 10 * 0.2, 1 + 10 * 0.3) = (3, 4). The
  // callback works on the live geometry while the fan keeps its old positions, so showing the
  // moved handle takes a new fan.
  EXPECT_TRUE(g->offset().isApprox(Eigen::Vector2d(3, 4)));
  EXPECT_EQ(fan.controlPoints.back().position, Eigen::Vector3d(1, 1, 0)) << "a fan is a snapshot";
}

TEST(FrameGeometryTest, FrameCenterFollowsTheDepthDirection) {
  FrameGeometryConvex g(CoordinateSystem::Pixels);
  g.setOffset({5, 5});
  g.setShortRadius(10);
  g.setLongRadius(30);
  // The radii are 30 - 10 = 20 apart, and the centre lies half of that along the depth direction:
  // 5 + 10 = 15, or 5 - 10 = -5 once the direction is reversed.
  EXPECT_EQ(g.frameCenter(), Eigen::Vector2d(5, 15));
  g.setTopDown(false);
  EXPECT_EQ(g.frameCenter(), Eigen::Vector2d(5, -5));
}

TEST(FrameGeometryTest, KindCasts) {
  FrameGeometryLinear l(CoordinateSystem::Pixels);
  const FrameGeometry& base = l;
  // The cast returns the object itself, not a copy, so changes through a cast pointer reach the
  // original.
  EXPECT_EQ(base.asLinear(), &l);
  EXPECT_TRUE(base.isLinear());
  EXPECT_FALSE(base.isConvex());
  EXPECT_FALSE(base.isSector());
  EXPECT_FALSE(base.isCircular());
  // A cast to a kind the object does not have gives null, so callers have to test the pointer or
  // ask for the kind first.
  EXPECT_EQ(base.asConvexSteered(), nullptr);
}
