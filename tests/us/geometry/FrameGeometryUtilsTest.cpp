/*
 * Checks the helpers that fit, convert, scale and build ultrasound frame geometries, with expected
 * numbers worked out by hand from small image descriptors. Pixel centres lie on whole coordinates,
 * so image borders are at -0.5 and size - 0.5, while millimetre geometries have their origin at
 * the image centre. Where a helper declines its input, the tests check that an earlier value
 * survived. Log messages are counted through a capture, which has to exist before the call under
 * test.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"

#include "GeometryTestSupport.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

TEST(FrameGeometryUtilsTest, EntireImageLinear) {
  const ImageDescriptor desc = frameDescriptor(640, 480, 0.5, 0.25);
  auto g = FrameGeometryUtils::entireImage(desc);
  EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_EQ(g->width(), 640);
  EXPECT_EQ(g->depth(), 480);
  EXPECT_EQ(g->offset(), Eigen::Vector2d(319.5, -0.5));
  EXPECT_TRUE(g->isTopDown());
  EXPECT_TRUE(g->imgDesc() == desc);
  EXPECT_TRUE(g->contains({0, 0}));
  EXPECT_TRUE(g->contains({639, 479}));

  // Kept in millimetres: the same pixels, converted.
  FrameGeometryLinear mm(CoordinateSystem::Image);
  // Filling an existing geometry keeps its coordinate system. The sizes become 640 * 0.5 = 320 and
  // 480 * 0.25 = 120, and the top edge moves to (-0.5 - 240 + 0.5) * 0.25 = -60.
  FrameGeometryUtils::entireImage(mm, desc);
  EXPECT_EQ(mm.coordinateSystem(), CoordinateSystem::Image);
  EXPECT_EQ(mm.width(), 320);
  EXPECT_EQ(mm.depth(), 120);
  EXPECT_EQ(mm.offset(), Eigen::Vector2d(0, -60));
}

TEST(FrameGeometryUtilsTest, EntireImageFans) {
  const ImageDescriptor desc = frameDescriptor(640, 480);
  FrameGeometrySector sector(CoordinateSystem::Pixels);
  // The last argument is the long radius as a multiple of the image height: 1.2 * 480 = 576.
  // Taking the height off leaves a short radius of 96.
  FrameGeometryUtils::entireImage(sector, desc, 1.2);
  EXPECT_NEAR(sector.longRadius(), 576, 1e-12);
  EXPECT_NEAR(sector.shortRadius(), 96, 1e-12);
  // The angle runs from the centre line to one side. Half the width is its opposite side and the
  // long radius the hypotenuse, so the arc ends on the side borders.
  EXPECT_NEAR(sector.openingAngle(), std::asin(320.0 / 576) / degree, 1e-12);
  EXPECT_NEAR(sector.openingAngle(), 33.749, 0.0005);
  EXPECT_EQ(sector.bottomCurvature(), 1);
  EXPECT_EQ(sector.offset(), Eigen::Vector2d(319.5, -0.5));
  EXPECT_NEAR(sector.apex().y() + sector.longRadius(), 479.5, 1e-9) << "the arc touches the bottom border";

  FrameGeometryConvex convex(CoordinateSystem::Pixels);
  FrameGeometryUtils::entireImage(convex, desc, 1.2);
  const Eigen::Vector2d apex = convex.apex();
  expectNear(apex, {319.5, 480 - 576 - 0.5});
  const double a = convex.openingAngle() * degree;
  expectNear(apex + convex.longRadius() * Eigen::Vector2d(-std::sin(a), std::cos(a)),
             {-0.5, apex.y() + 576 * std::cos(a)});  // the long arc meets the side border
  EXPECT_NEAR(apex.y() + convex.longRadius(), 479.5, 1e-9);
  // Here the ends of the short arc, not its middle, must sit on the top border. That lies 96 below
  // the apex, so the short radius is 96 / cos(33.749 degrees), about 115.5.
  EXPECT_NEAR(apex.y() + convex.shortRadius() * std::cos(a), -0.5, 1e-9) << "short arc ends on the top border";

  FrameGeometryCircular circular(CoordinateSystem::Pixels);
  FrameGeometryUtils::entireImage(circular, desc);
  EXPECT_EQ(circular.shortRadius(), 0);
  EXPECT_EQ(circular.longRadius(), 240);
  EXPECT_EQ(circular.offset(), Eigen::Vector2d(319.5, 239.5));
}

// A factor of 0.8 would make the short radius negative: 384 - 480 = -96. Clipped to 1.0, the radii
// are 480 and 0, which puts the apex on the top border.
TEST(FrameGeometryUtilsTest, HeightFactorBelowOneIsClipped) {
  Log::Capture log;
  FrameGeometrySector sector(CoordinateSystem::Pixels);
  FrameGeometryUtils::entireImage(sector, frameDescriptor(640, 480), 0.8);
  EXPECT_EQ(log.count(Log::Warning, "", "Clipping long radius height factor to 1.0"), 1u);
  EXPECT_EQ(sector.shortRadius(), 0);
  EXPECT_EQ(sector.longRadius(), 480);
}

// The angle comes from asin(half width / long radius), so the quotient must stay below 1. The
// cases compare 320 with 240, 240 with 240, 200 with 200 and 5 with 0. Equality is refused too: at
// 90 degrees the cosine that divides the convex short radius vanishes.
TEST(FrameGeometryUtilsTest, EntireImageTooWideForAFanLeavesTheGeometry) {
  struct Case {
    int width, height;
    double factor;
  };
  // Half the width must stay below factor * height.
  const Case cases[] = {{640, 200, 1.2}, {480, 200, 1.2}, {400, 200, 1.0}, {10, 0, 1.2}};
  for (const Case& c : cases) {
    Log::Capture log;
    FrameGeometrySector sector(CoordinateSystem::Pixels);
    // Marker value: the cases would compute long radii of 240, 200 or 0, so a remaining 50 shows
    // that nothing was written.
    sector.setLongRadius(50);
    FrameGeometryConvex convex(CoordinateSystem::Pixels);
    convex.setLongRadius(50);
    FrameGeometryUtils::entireImage(sector, frameDescriptor(c.width, c.height), c.factor);
    FrameGeometryUtils::entireImage(convex, frameDescriptor(c.width, c.height), c.factor);
    EXPECT_EQ(sector.longRadius(), 50);
    EXPECT_FALSE(sector.imgDesc().isValid()) << "nothing is changed, not even the descriptor";
    EXPECT_EQ(convex.longRadius(), 50);
    EXPECT_EQ(log.count(Log::Error, "", "is too wide for a sector fan"), 1u) << c.width << " x " << c.height;
    EXPECT_EQ(log.count(Log::Error, "", "is too wide for a convex fan"), 1u);
  }
  // Just narrow enough works and stays finite.
  FrameGeometryConvex convex(CoordinateSystem::Pixels);
  // Half the width is 239 against a long radius of 240, which gives an angle of about 84.8
  // degrees.
  FrameGeometryUtils::entireImage(convex, frameDescriptor(478, 200), 1.2);
  EXPECT_TRUE(std::isfinite(convex.shortRadius()));
  EXPECT_LT(convex.openingAngle(), 90);
}

TEST(FrameGeometryUtilsTest, EntireImageDispatchesByKind) {
  const ImageDescriptor desc = frameDescriptor(640, 480);
  FrameGeometrySector sector(CoordinateSystem::Pixels);
  // The cast picks the base class overload, which must find the concrete kind at run time and uses
  // its own default factor.
  FrameGeometryUtils::entireImage(static_cast<FrameGeometry&>(sector), desc);
  EXPECT_NEAR(sector.longRadius(), 576, 1e-12) << "height factor 1.2";
  FrameGeometryConvexSteered steered(CoordinateSystem::Pixels);
  // The steered fan is not fitted to the image, so both this marker and the unset descriptor stay
  // as they are.
  steered.setLongRadius(3);
  FrameGeometryUtils::entireImage(steered, desc);
  EXPECT_EQ(steered.longRadius(), 3);
  EXPECT_FALSE(steered.imgDesc().isValid());
  FrameGeometryLinear mm(CoordinateSystem::Image);
  EXPECT_THROW(FrameGeometryUtils::entireImage(mm, ImageDescriptor()), std::runtime_error);
}

// Horizontal lengths are divided by scale.x, vertical ones and the fan radii by scale.y. An uneven
// scale also tilts the sides of a fan, so its angle follows tan(new) = tan(old) * scale.y /
// scale.x.
TEST(FrameGeometryUtilsTest, ScaleLengthParameters) {
  struct Case {
    Eigen::Vector2d scale;
    double opening;
  };
  // tan(45 degrees) is 1, so {1, 2} gives atan(2) and {4, 1} gives atan(0.25), while an even scale
  // keeps 45.
  const Case cases[] = {{{2, 2}, 45}, {{1, 2}, std::atan(2.0) / degree}, {{4, 1}, std::atan(0.25) / degree}};
  for (const Case& c : cases) {
    FrameGeometryConvex convex(CoordinateSystem::Pixels);
    convex.setOffset({100, 40});
    convex.setShortRadius(20);
    convex.setLongRadius(200);
    convex.setOpeningAngle(45);
    FrameGeometryUtils::scaleLengthParameters(convex, c.scale);
    expectNear(convex.offset(), {100 / c.scale.x(), 40 / c.scale.y()});
    EXPECT_NEAR(convex.shortRadius(), 20 / c.scale.y(), 1e-12);
    EXPECT_NEAR(convex.longRadius(), 200 / c.scale.y(), 1e-12);
    EXPECT_NEAR(convex.openingAngle(), c.opening, 1e-12);
  }
  EXPECT_NEAR(std::atan(2.0) / degree, 63.43, 0.005);

  auto linear = FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, frameDescriptor(64, 64), {10, 20}, 40, 60,
                                                 15, true);
  // Width goes by x, 40 / 2, and depth by y, 60 / 4. The steering angle is left alone even though
  // the scales differ.
  FrameGeometryUtils::scaleLengthParameters(*linear, {2, 4});
  EXPECT_EQ(linear->width(), 20);
  EXPECT_EQ(linear->depth(), 15);
  EXPECT_EQ(linear->steeringAngle(), 15);
  EXPECT_EQ(linear->offset(), Eigen::Vector2d(5, 5));

  // After the offset come opening angle, short radius and long radius. All are plain numbers, so
  // swapping them would still compile.
  auto sector = FrameGeometryUtils::createSector(CoordinateSystem::Pixels, frameDescriptor(64, 64), {0, 0}, 30, 10,
                                                 100, 0.5, true);
  FrameGeometryUtils::scaleLengthParameters(*sector, {2, 2});
  EXPECT_EQ(sector->longRadius(), 50);
  EXPECT_NEAR(sector->openingAngle(), 30, 1e-12);
  EXPECT_EQ(sector->bottomCurvature(), 0.5);

  auto circular = FrameGeometryUtils::createCircular(CoordinateSystem::Pixels, frameDescriptor(64, 64), {8, 8}, 1, 2,
                                                     true);
  FrameGeometryUtils::scaleLengthParameters(*circular, {2, 2});
  EXPECT_EQ(circular->offset(), Eigen::Vector2d(4, 4));
  EXPECT_EQ(circular->longRadius(), 2) << "only the offset of a ring changes";

  Log::Capture log;
  // Each unusable scale adds one error to the shared capture, and the offset keeps the (4, 4) from
  // the scaling above.
  for (const Eigen::Vector2d& bad : {Eigen::Vector2d(0, 1), Eigen::Vector2d(1, NAN), Eigen::Vector2d(INFINITY, 1)}) {
    FrameGeometryUtils::scaleLengthParameters(*circular, bad);
    EXPECT_EQ(circular->offset(), Eigen::Vector2d(4, 4));
  }
  EXPECT_EQ(log.count(Log::Error, "", "FrameGeometryUtils::scaleLengthParameters: invalid scale"), 3u);
}

TEST(FrameGeometryUtilsTest, InitializeOneKindFromAnother) {
  const ImageDescriptor desc = frameDescriptor(300, 200, 0.5, 0.5);
  auto source = FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, desc, {150, 10}, 80, 60, 0, false);
  source->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);

  FrameGeometryConvex convex(CoordinateSystem::Pixels);
  // A rectangle has no radii, so its depth supplies them: 60 for the short one and 60 + 60 = 120
  // for the long one. The angle is atan2(80, 120), about 33.69 degrees.
  FrameGeometryUtils::initialize(convex, *source);
  EXPECT_EQ(convex.shortRadius(), 60);
  EXPECT_EQ(convex.longRadius(), 120);
  EXPECT_NEAR(convex.openingAngle(), std::atan2(80.0, 120.0) / degree, 1e-12);
  EXPECT_EQ(convex.offset(), Eigen::Vector2d(150, 10));
  EXPECT_FALSE(convex.isTopDown());
  EXPECT_EQ(convex.indicatorPos(), FrameGeometry::OrientationIndicatorPosition::Right);
  EXPECT_TRUE(convex.imgDesc() == desc);

  FrameGeometryLinear back(CoordinateSystem::Pixels);
  // The way back gives a width of 120 * tan(33.69 degrees) = 80 and a depth of 120 - 60. Only the
  // width passes through the tangent, hence its tolerance.
  FrameGeometryUtils::initialize(back, convex);
  EXPECT_NEAR(back.width(), 80, 1e-12);
  EXPECT_EQ(back.depth(), 60);

  FrameGeometrySector sector(CoordinateSystem::Pixels);
  FrameGeometryUtils::initialize(sector, convex);
  EXPECT_EQ(sector.shortRadius(), 60);
  EXPECT_EQ(sector.longRadius(), 120);
  EXPECT_EQ(sector.bottomCurvature(), 0);

  FrameGeometryCircular ring(CoordinateSystem::Pixels);
  // The rectangle's depth becomes the ring's diameter, so the radius is 30. A ring's offset is its
  // centre, hence 10 + 30 = 40 in y; the conversion back takes the 30 off again.
  FrameGeometryUtils::initialize(ring, *source);
  EXPECT_EQ(ring.shortRadius(), 0);
  EXPECT_EQ(ring.longRadius(), 30);
  EXPECT_EQ(ring.offset(), Eigen::Vector2d(150, 40));
  FrameGeometryLinear fromRing(CoordinateSystem::Pixels);
  FrameGeometryUtils::initialize(fromRing, ring);
  EXPECT_EQ(fromRing.depth(), 60);
  EXPECT_EQ(fromRing.offset(), Eigen::Vector2d(150, 10));
}

TEST(FrameGeometryUtilsTest, InitializeFromASteeredFanWarns) {
  Log::Capture log;
  FrameGeometryConvexSteered steered(CoordinateSystem::Pixels);
  steered.setShortRadius(10);
  steered.setLongRadius(60);
  steered.setOpeningAngle(30);
  steered.setSteeringAngle(10);
  FrameGeometryLinear target(CoordinateSystem::Pixels);
  // The steered fan gets a general estimate: depth is 60 - 10 = 50, and width is that of its
  // bounding box.
  FrameGeometryUtils::initialize(target, steered);
  EXPECT_EQ(log.count(Log::Warning, "",
                      "FrameGeometryUtils::initialize: Unknown frame geometry type. Initialization values might be "
                      "less accurate"),
            1u);
  EXPECT_EQ(target.depth(), 50);
  EXPECT_NEAR(target.width(), steered.bounds().width(), 1e-12);
  EXPECT_GT(target.width(), 0);
}

TEST(FrameGeometryUtilsTest, DefaultParametersForAnImage) {
  const ImageDescriptor desc = frameDescriptor(640, 480, 0.5, 0.25);
  FrameGeometryLinear linear(CoordinateSystem::Pixels);
  // Pixel defaults depend on the image size, not on the spacing: the offset is half the width and
  // a quarter of the height, and both sides are half the height.
  FrameGeometryUtils::initialize(linear, desc);
  EXPECT_EQ(linear.offset(), Eigen::Vector2d(320, 120));
  EXPECT_EQ(linear.width(), 240);
  EXPECT_EQ(linear.depth(), 240);
  EXPECT_TRUE(linear.imgDesc() == desc) << "the linear form sets the descriptor";

  FrameGeometryConvex convex(CoordinateSystem::Pixels);
  // The short radius is a fifth of the height, 96. Adding half the height gives 336, so the fan is
  // as deep as the default rectangle.
  FrameGeometryUtils::initialize(convex, desc);
  EXPECT_EQ(convex.offset(), Eigen::Vector2d(320, 120));
  EXPECT_EQ(convex.shortRadius(), 96);
  EXPECT_EQ(convex.longRadius(), 336);
  EXPECT_EQ(convex.openingAngle(), 30);
  EXPECT_FALSE(convex.imgDesc().isValid()) << "the typed convex form leaves the descriptor";

  FrameGeometrySector sector(CoordinateSystem::Pixels);
  FrameGeometryUtils::initialize(static_cast<FrameGeometry&>(sector), desc);
  EXPECT_EQ(sector.bottomCurvature(), 0.5);
  EXPECT_EQ(sector.longRadius(), 336);
  EXPECT_TRUE(sector.imgDesc() == desc) << "the dispatching form sets the descriptor first";

  FrameGeometryCircular circular(CoordinateSystem::Pixels);
  FrameGeometryUtils::initialize(circular, desc);
  EXPECT_EQ(circular.offset(), Eigen::Vector2d(320, 240));
  EXPECT_EQ(circular.longRadius(), 120);

  FrameGeometryConvexSteered steered(CoordinateSystem::Pixels);
  steered.setLongRadius(7);
  // There are no default lengths for a steered fan, so the marker 7 stays. Unlike entireImage,
  // this call still stores the descriptor.
  FrameGeometryUtils::initialize(steered, desc);
  EXPECT_EQ(steered.longRadius(), 7);
  EXPECT_TRUE(steered.imgDesc() == desc);
}

TEST(FrameGeometryUtilsTest, DefaultParametersInMillimetresCoverTheSamePixels) {
  const ImageDescriptor desc = frameDescriptor(640, 480, 0.5, 0.25);
  FrameGeometryLinear pixels(CoordinateSystem::Pixels);
  FrameGeometryUtils::initialize(pixels, desc);
  FrameGeometryLinear mm(CoordinateSystem::Image);
  FrameGeometryUtils::initialize(mm, desc);
  EXPECT_TRUE(mm == *pixels.convertTo(CoordinateSystem::Image));
  // (320 - 320 + 0.5) * 0.5 = 0.25 and (120 - 240 + 0.5) * 0.25 = -29.875. The half pixel comes
  // from pixel 0 having its centre at coordinate 0.
  EXPECT_EQ(mm.offset(), Eigen::Vector2d(0.25, -29.875));

  FrameGeometryConvex convexPixels(CoordinateSystem::Pixels);
  // The typed convex form does not store the descriptor, but convertTo below needs its size and
  // spacing, so it is set by hand.
  convexPixels.setImgDesc(desc);
  FrameGeometryUtils::initialize(convexPixels, desc);
  FrameGeometryConvex convexMm(CoordinateSystem::Image);
  convexMm.setImgDesc(desc);
  FrameGeometryUtils::initialize(convexMm, desc);
  EXPECT_TRUE(convexMm == *convexPixels.convertTo(CoordinateSystem::Image));
}

TEST(FrameGeometryUtilsTest, FactoriesAndApex) {
  const ImageDescriptor desc = frameDescriptor(100, 100);
  auto linear = FrameGeometryUtils::createLinear(CoordinateSystem::Image, desc, {1, 2}, 30, 40, 5, false);
  EXPECT_EQ(linear->coordinateSystem(), CoordinateSystem::Image);
  EXPECT_EQ(linear->width(), 30);
  EXPECT_EQ(linear->depth(), 40);
  EXPECT_EQ(linear->steeringAngle(), 5);
  EXPECT_FALSE(linear->isTopDown());
  EXPECT_TRUE(linear->imgDesc() == desc);
  auto sector = FrameGeometryUtils::createSector(CoordinateSystem::Pixels, desc, {50, 10}, 30, 10, 90, 0.3, true);
  auto convex = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, desc, {50, 10}, 30, 10, 90, false);
  auto circular = FrameGeometryUtils::createCircular(CoordinateSystem::Pixels, desc, {50, 50}, 5, 40, true);
  EXPECT_EQ(sector->bottomCurvature(), 0.3);
  EXPECT_EQ(convex->longRadius(), 90);
  EXPECT_EQ(circular->shortRadius(), 5);

  // The apex lies one short radius behind the offset, seen in the direction the fan opens: 10 - 10
  // = 0 top-down, 10 + 10 = 20 bottom-up.
  EXPECT_EQ(FrameGeometryUtils::apex(*sector), Eigen::Vector2d(50, 0));
  EXPECT_EQ(FrameGeometryUtils::apex(*convex), Eigen::Vector2d(50, 20));
  EXPECT_EQ(FrameGeometryUtils::apex(*circular), Eigen::Vector2d(50, 50));
  // Callers must check the optional: neither a rectangle nor a steered fan yields an apex.
  EXPECT_FALSE(FrameGeometryUtils::apex(*linear).has_value());
  EXPECT_FALSE(FrameGeometryUtils::apex(FrameGeometryConvexSteered(CoordinateSystem::Pixels)).has_value());
}

// Old blocks name the kind by a number under "geometry" or by a flag under "linear". Their centerY
// counts upwards from the lower image edge, so it becomes height - centerY.
TEST(FrameGeometryUtilsTest, OldGeometryBlocks) {
  const ImageDescriptor desc = frameDescriptor(640, 480);
  {
    Properties p;
    p.setParam("geometry", 1);
    p.setParam("centerX", 320.0);
    p.setParam("centerY", 500.0);
    p.setParam("length1", 20.0);
    p.setParam("length2", 300.0);
    p.setParam("angle", 30.0);
    auto g = FrameGeometryUtils::fromUltrasoundGeometryProperties(p, desc);
    ASSERT_TRUE(g && g->isSector());
    EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Pixels);
    EXPECT_TRUE(g->isTopDown());
    // 480 - 500 = -20 puts the apex above the image. The offset is length1 further down, at 0.
    EXPECT_EQ(g->asSector()->apex(), Eigen::Vector2d(320, -20));
    EXPECT_EQ(g->offset(), Eigen::Vector2d(320, 0));
    EXPECT_EQ(g->asSector()->longRadius(), 300);
    EXPECT_TRUE(g->imgDesc() == desc);
  }
  {
    Properties p;
    p.setParam("linear", false);  // convex
    p.setParam("centerX", 320.0);
    p.setParam("centerY", 100.0);
    p.setParam("length1", 20.0);
    p.setParam("length2", 300.0);
    p.setParam("bottomCurvature", 0.5);
    auto g = FrameGeometryUtils::fromUltrasoundGeometryProperties(p, desc);
    ASSERT_TRUE(g && g->isConvex());
    EXPECT_FALSE(g->isTopDown()) << "centre in the lower half: the fan opens upwards";
    // The apex is at 480 - 100 = 380, and the offset is length1 above it. The block has no angle
    // and still gives a geometry.
    EXPECT_EQ(g->offset(), Eigen::Vector2d(320, 360));
    EXPECT_EQ(g->asConvex()->apex(), Eigen::Vector2d(320, 380));
  }
  {
    Properties p;
    p.setParam("linear", true);
    p.setParam("centerX", 100.0);
    p.setParam("centerY", 240.0);
    p.setParam("length1", 80.0);
    p.setParam("length2", 200.0);
    auto g = FrameGeometryUtils::fromUltrasoundGeometryProperties(p, desc);
    ASSERT_TRUE(g && g->isLinear());
    // For a rectangle, length1 is the width and length2 the depth. The offset is half the depth
    // above the centre: 240 - 100 = 140.
    EXPECT_EQ(g->offset(), Eigen::Vector2d(100, 140));
    EXPECT_EQ(g->asLinear()->width(), 80);
    EXPECT_EQ(g->depth(), 200);
    EXPECT_EQ(g->frameCenter(), Eigen::Vector2d(100, 240)) << "the old centre is the rectangle's centre";
  }
  {
    Properties p;
    p.setParam("geometry", 0);
    p.setParam("centerX", 1.0);
    p.setParam("centerY", 1.0);
    // A zero length1 gives a rectangle over the whole image, with center and length2 set aside.
    // Its top edge is at 0, not at the -0.5 of entireImage.
    p.setParam("length1", 0.0);
    p.setParam("length2", 5.0);
    auto g = FrameGeometryUtils::fromUltrasoundGeometryProperties(p, frameDescriptor(641, 480));
    ASSERT_TRUE(g && g->isLinear());
    EXPECT_EQ(g->offset(), Eigen::Vector2d(320, 0));
    EXPECT_EQ(g->asLinear()->width(), 641);
    EXPECT_EQ(g->depth(), 480);
  }
}

TEST(FrameGeometryUtilsTest, OldGeometryBlocksThatDescribeNothing) {
  struct Case {
    const char* name;
    int kind;  // -1: no kind key
    bool complete;
    const char* message;
  };
  const Case cases[] = {
      {"no kind", -1, true, "FrameGeometryUtils::fromUltrasoundGeometryProperties(): Unknown geometry type."},
      {"missing length", 1, false,
       "FrameGeometryUtils::fromUltrasoundGeometryProperties(): Missing parameter to create FrameGeometry."},
      {"unknown kind", 4, true, "FrameGeometryUtils::createFromLegacyUSGeometry(): Unknown geometry type."},
  };
  for (const Case& c : cases) {
    Log::Capture log;
    Properties p;
    // Leaving the key out and storing an unknown number are different failures, each with its own
    // message.
    if (c.kind >= 0)
      p.setParam("geometry", c.kind);
    p.setParam("centerX", 1.0);
    p.setParam("centerY", 1.0);
    p.setParam("length1", 1.0);
    if (c.complete)
      p.setParam("length2", 1.0);
    EXPECT_EQ(FrameGeometryUtils::fromUltrasoundGeometryProperties(p, frameDescriptor(64, 64)), nullptr) << c.name;
    EXPECT_EQ(log.count(Log::Error, "", c.message), 1u) << c.name;
  }
}
