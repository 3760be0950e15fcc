/*
 * Checks the conversion between fan geometries and Properties in both directions. The current
 * format stores a geometry as a child block named after its kind, and the tests write it, read it
 * back and also pass it through XML. The older metadata format is a flat set of keys from which
 * radii, angles and offset have to be computed, so its tests use tables of inputs with expected
 * numbers. Input that describes no geometry must give a null pointer, in some cases with a logged
 * error, while a bad coordinate system value throws.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "us/geometry/ConversionUtils.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"

#include "GeometryTestSupport.h"
#include "tests/us/geometry/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::frameDescriptor;

using Velkaron::US::Testing::degree;

namespace {

// One geometry of each kind with every field away from its default.
std::vector<std::unique_ptr<FrameGeometry>> oneOfEachKind(CoordinateSystem cs, bool withDescriptors) {
  // The order linear, sector, convex, steered, circular is relied on: blockNames and the key lists
  // below are indexed by the same position.
  std::vector<std::unique_ptr<FrameGeometry>> all;
  auto linear = std::make_unique<FrameGeometryLinear>(cs);
  linear->setWidth(38.5);
  linear->setDepth(0.1 + 0.2);  // not exactly representable: the text form must keep every bit
  linear->setSteeringAngle(-7.25);
  all.push_back(std::move(linear));
  auto sector = std::make_unique<FrameGeometrySector>(cs);
  sector->setShortRadius(12);
  sector->setLongRadius(140.125);
  sector->setOpeningAngle(37.5);
  sector->setBottomCurvature(0.4);
  all.push_back(std::move(sector));
  auto convex = std::make_unique<FrameGeometryConvex>(cs);
  convex->setShortRadius(40);
  // Also not exactly representable. It is smaller than the short radius as well, which no real fan
  // has, but writing and reading must return the numbers as they are without checking them against
  // each other.
  convex->setLongRadius(1.0 / 3.0);
  convex->setOpeningAngle(33.3);
  all.push_back(std::move(convex));
  auto steered = std::make_unique<FrameGeometryConvexSteered>(cs);
  steered->setShortRadius(9);
  steered->setLongRadius(99);
  steered->setOpeningAngle(29);
  steered->setSteeringAngle(-12);
  all.push_back(std::move(steered));
  auto circular = std::make_unique<FrameGeometryCircular>(cs);
  circular->setShortRadius(3);
  circular->setLongRadius(44);
  all.push_back(std::move(circular));
  // These fields are shared by all kinds. The two descriptors differ in size and spacing, so
  // mixing up the scan-converted and the prescan one would show in the comparison.
  for (auto& g : all) {
    g->setOffset({-3.5, 1e-3});
    g->setTopDown(false);
    g->setIndicatorPos(FrameGeometry::OrientationIndicatorPosition::Right);
    if (withDescriptors) {
      g->setImgDesc(frameDescriptor(320, 240, 0.3, 0.2));
      g->setImgDescPrescan(frameDescriptor(128, 512, 1, 1, false));
    }
  }
  return all;
}

// Child block names, parallel to oneOfEachKind(): entry i belongs to geometry i.
const char* blockNames[] = {"FrameGeometryLinear", "FrameGeometrySector", "FrameGeometryConvex",
                            "FrameGeometryConvexSteered", "FrameGeometryCircular"};
}  // namespace

TEST(ConversionUtilsTest, EveryKindRoundTrips) {
  // Two coordinate systems, with and without descriptors, times five kinds: 20 geometries, each
  // read back once directly and once through XML.
  for (const CoordinateSystem cs : {CoordinateSystem::Pixels, CoordinateSystem::Image})
    for (const bool withDescriptors : {false, true}) {
      auto all = oneOfEachKind(cs, withDescriptors);
      for (size_t i = 0; i < all.size(); ++i) {
        const FrameGeometry& g = *all[i];
        Properties p;
        ConversionUtils::writeToProperties(g, &p);
        ASSERT_EQ(p.allSubProperties().size(), 1u);
        EXPECT_EQ(p.allSubProperties()[0]->name(), blockNames[i]);
        // The nested imgDesc block is written just when the geometry has a valid descriptor, so
        // its absence stands for an invalid one.
        EXPECT_EQ(p.allSubProperties()[0]->subProperties("imgDesc") != nullptr, withDescriptors);
        auto read = ConversionUtils::createFromProperties(&p);
        ASSERT_NE(read, nullptr) << blockNames[i];
        // typeid is applied to the objects, not the pointers, so it compares the dynamic kinds and
        // not just the common base type.
        EXPECT_EQ(typeid(*read), typeid(g));
        EXPECT_EQ(read->coordinateSystem(), cs);
        EXPECT_TRUE(*read == g) << blockNames[i];
        EXPECT_TRUE(read->isSimilar(&g, false, 0)) << blockNames[i];
        EXPECT_TRUE(read->imgDescPrescan() == g.imgDescPrescan());
        EXPECT_EQ(read->imgDesc().isValid(), withDescriptors);
        // Through the text of a property file as well.
        auto fromFile = ConversionUtils::createFromProperties(PropertiesXml::fromXml(PropertiesXml::toXml(p)).get());
        // The parsed Properties were a temporary that ended with the statement above, so the
        // geometry has to own its values and must not point back into them.
        ASSERT_NE(fromFile, nullptr);
        EXPECT_TRUE(*fromFile == g) << blockNames[i];
        EXPECT_TRUE(fromFile->isSimilar(&g, false, 0)) << blockNames[i];
      }
    }
}

TEST(ConversionUtilsTest, KindKeysAreWrittenInOrder) {
  auto all = oneOfEachKind(CoordinateSystem::Image, false);
  // The first four keys are common to all kinds and come first; the kind's own keys follow. Paired
  // by index with oneOfEachKind().
  const std::vector<std::vector<std::string>> keys = {
      {"offset", "isTopDown", "indicatorPosition", "coordinateSystem", "width", "depth", "steeringAngle"},
      {"offset", "isTopDown", "indicatorPosition", "coordinateSystem", "shortRadius", "longRadius", "openingAngle",
       "bottomCurvature"},
      {"offset", "isTopDown", "indicatorPosition", "coordinateSystem", "shortRadius", "longRadius", "openingAngle"},
      {"offset", "isTopDown", "indicatorPosition", "coordinateSystem", "shortRadius", "longRadius", "openingAngle",
       "steeringAngle"},
      {"offset", "isTopDown", "indicatorPosition", "coordinateSystem", "shortRadius", "longRadius"},
  };
  for (size_t i = 0; i < all.size(); ++i) {
    Properties p;
    ConversionUtils::writeToProperties(*all[i], &p);
    EXPECT_EQ(p.allSubProperties()[0]->paramNames(), keys[i]) << blockNames[i];
  }
  Properties p;
  // Writing twice into the same Properties appends a second block and does not overwrite the
  // first, so a caller who wants to replace a geometry needs a fresh Properties.
  ConversionUtils::writeToProperties(*all[0], &p);
  ConversionUtils::writeToProperties(*all[0], &p);
  EXPECT_EQ(p.subPropertiesAll("FrameGeometryLinear").size(), 2u) << "every call adds a child";
}

TEST(ConversionUtilsTest, FirstKnownChildWins) {
  Properties p;
  // The convex block is added before the linear one and linear is still the result, so being added
  // first gives a child no precedence.
  Properties* convex = p.addSubProperties("FrameGeometryConvex");
  convex->setParam("shortRadius", 5.0);
  Properties* linear = p.addSubProperties("FrameGeometryLinear");
  linear->setParam("width", 7.0);
  auto g = ConversionUtils::createFromProperties(&p);
  ASSERT_TRUE(g && g->isLinear());
  EXPECT_EQ(g->asLinear()->width(), 7);

  Properties none;
  // An unknown child name is skipped. With no known child left the result is null, the same as for
  // a null argument, and nothing is thrown.
  none.addSubProperties("FrameGeometryUnknown");
  EXPECT_EQ(ConversionUtils::createFromProperties(&none), nullptr);
  EXPECT_EQ(ConversionUtils::createFromProperties(nullptr), nullptr);
}

TEST(ConversionUtilsTest, StoredSystemRelabelsWithoutConverting) {
  Properties p;
  // The pointer stays connected to p, so the setParam calls further down change what the next
  // createFromProperties(&p) reads.
  Properties* block = p.addSubProperties("FrameGeometryConvex");
  block->setParam("shortRadius", 12.0);
  auto image = ConversionUtils::createFromProperties(&p);
  EXPECT_EQ(image->coordinateSystem(), CoordinateSystem::Image);
  EXPECT_EQ(image->asConvex()->shortRadius(), 12);
  EXPECT_EQ(image->asConvex()->longRadius(), 0) << "missing keys keep the defaults";
  // Top-down is the default for this format. Legacy metadata without an isUpsideDown key gives
  // false instead, as the table in LegacyMetadata shows.
  EXPECT_TRUE(image->isTopDown());
  // 0 stands for Pixels. The radius of 12 must stay 12: the key says which system the numbers are
  // already in and triggers no scaling, which would need an image descriptor that this block
  // lacks.
  block->setParam("coordinateSystem", 0);
  auto pixels = ConversionUtils::createFromProperties(&p);
  EXPECT_EQ(pixels->coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_EQ(pixels->asConvex()->shortRadius(), 12);
  // A value that names no coordinate system is refused with an exception, unlike an unknown child
  // name, which gives null.
  block->setParam("coordinateSystem", 2);
  EXPECT_THROW(ConversionUtils::createFromProperties(&p), std::runtime_error);
}

TEST(ConversionUtilsTest, LegacyMetadata) {
  // What a case should produce. The openingAngle is half of the legacy "angle" key, for example 30
  // for 60. Sizes are compared according to the kind, so fields that a kind does not use are left
  // at 0.
  struct Expected {
    const char* kind;
    double width, depth, shortRadius, longRadius, openingAngle, bottomCurvature;
    Eigen::Vector2d offset;
    bool topDown;
    int indicator;
  };
  struct Case {
    const char* name;
    std::function<void(Properties&)> fill;
    Expected expected;
  };
  // Height of the convex arc between its lowest point and its ends: 40 * (1 - cos 30°) is about
  // 5.36.
  const double sag = 40 * (1 - std::cos(30 * degree));
  // In the "geometry" key 0 is linear, 1 sector and 2 convex. The linear cases put the offset at
  // half the depth, 40 / 2 = 20; where depth is missing it is endDepth minus startDepth, 50 - 10 =
  // 40.
  const Case cases[] = {
      {"linear", [](Properties& p) { p.setParam("geometry", 0); p.setParam("depth", 40.0); p.setParam("imageWidth", 30.0); },
       {"linear", 30, 40, 0, 0, 0, 0, {0, 20}, false, 0}},
      {"linear from start and end depth",
       [](Properties& p) { p.setParam("geometry", 0); p.setParam("startDepth", 10.0); p.setParam("endDepth", 50.0); },
       {"linear", 0, 40, 0, 0, 0, 0, {0, 20}, false, 0}},
      {"convex",
       [](Properties& p) {
         // The short radius is the 40 of convexRadius, the long one adds the depth, 40 + 100 =
         // 140, and the angle is halved to 30.
         p.setParam("geometry", 2); p.setParam("convexRadius", 40.0); p.setParam("angle", 60.0); p.setParam("depth", 100.0);
       },
       {"convex", 0, 100, 40, 140, 30, 0, {0, (sag + 100) / 2 - sag}, false, 0}},
      {"convex upside down",
       [](Properties& p) { p.setParam("geometry", 2); p.setParam("isUpsideDown", true); p.setParam("indicatorPosition", 1); },
       {"convex", 0, 0, 0, 0, 0, 0, {0, 0}, true, 1}},
      {"sector",
       [](Properties& p) {
         // The depth is measured along the middle line down to a flat bottom, so the long radius
         // reaches the corner: (20 + 80) / cos 30° is about 115.47. The offset is half the depth,
         // 40.
         p.setParam("geometry", 1); p.setParam("convexRadius", 20.0); p.setParam("angle", 60.0); p.setParam("depth", 80.0);
         p.setParam("sectorBottomCurvature", 0.5);
       },
       {"sector", 0, 0, 20, 100 / std::cos(30 * degree), 30, 0.5, {0, 40}, false, 0}},
      {"sector of the flat-top probe",
       [](Properties& p) {
         // For this probe name the short radius comes from the top width instead of convexRadius:
         // half of 20 over tan 45° gives 10. The long radius is then (10 + 100) / cos 45°, and the
         // curvature of 0.7 is dropped to 0.
         p.setParam("geometry", 1); p.setParam("convexRadius", 0.0); p.setParam("angle", 90.0); p.setParam("depth", 100.0);
         p.setParam("probe", std::string("CPLA12875")); p.setParam("imageWidth", 20.0); p.setParam("sectorBottomCurvature", 0.7);
       },
       {"sector", 0, 0, 10, 110 / std::cos(45 * degree), 45, 0, {0, 50}, false, 0}},
      {"sector of another probe keeps its apex",
       [](Properties& p) {
         // Same angle, depth and width as the case before, but the width has no effect for this
         // probe: the short radius stays 0 and the long one is 100 / cos 45°, about 141.42.
         p.setParam("geometry", 1); p.setParam("angle", 90.0); p.setParam("depth", 100.0);
         p.setParam("probe", std::string("C5-2")); p.setParam("imageWidth", 20.0);
       },
       {"sector", 0, 0, 0, 100 / std::cos(45 * degree), 45, 0, {0, 50}, false, 0}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, since keys left over from the previous one would change which formula
    // applies.
    Properties p;
    c.fill(p);
    auto g = ConversionUtils::createFromLegacyMetadataProperties(&p);
    ASSERT_NE(g, nullptr) << c.name;
    const Expected& e = c.expected;
    EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Image) << c.name;
    EXPECT_NEAR(g->offset().x(), e.offset.x(), 1e-9) << c.name;
    EXPECT_NEAR(g->offset().y(), e.offset.y(), 1e-9) << c.name;
    EXPECT_EQ(g->isTopDown(), e.topDown) << c.name;
    EXPECT_EQ(static_cast<int>(g->indicatorPos()), e.indicator) << c.name;
    // Legacy metadata yields millimetre values without an image size, so a caller must set a
    // descriptor before using anything that needs one.
    EXPECT_FALSE(g->imgDesc().isValid());
    if (std::string(e.kind) == "linear") {
      ASSERT_TRUE(g->isLinear()) << c.name;
      // Width and depth are copied or subtracted from exactly representable numbers and can be
      // compared exactly; the fans go through cosines and need a tolerance.
      EXPECT_EQ(g->asLinear()->width(), e.width) << c.name;
      EXPECT_EQ(g->depth(), e.depth) << c.name;
    } else if (std::string(e.kind) == "convex") {
      ASSERT_TRUE(g->isConvex()) << c.name;
      EXPECT_NEAR(g->asConvex()->shortRadius(), e.shortRadius, 1e-9) << c.name;
      EXPECT_NEAR(g->asConvex()->longRadius(), e.longRadius, 1e-9) << c.name;
      EXPECT_NEAR(g->asConvex()->openingAngle(), e.openingAngle, 1e-12) << c.name;
    } else {
      ASSERT_TRUE(g->isSector()) << c.name;
      EXPECT_NEAR(g->asSector()->shortRadius(), e.shortRadius, 1e-9) << c.name;
      EXPECT_NEAR(g->asSector()->longRadius(), e.longRadius, 1e-9) << c.name;
      EXPECT_NEAR(g->asSector()->openingAngle(), e.openingAngle, 1e-12) << c.name;
      EXPECT_NEAR(g->asSector()->bottomCurvature(), e.bottomCurvature, 1e-12) << c.name;
    }
  }
  // The worked numbers of the two fan builders.
  Properties convex;
  convex.setParam("geometry", 2);
  convex.setParam("convexRadius", 40.0);
  convex.setParam("angle", 60.0);
  convex.setParam("depth", 100.0);
  // (5.36 + 100) / 2 - 5.36 = 47.32, half the total height less the part that the arc takes up.
  EXPECT_NEAR(ConversionUtils::createFromLegacyMetadataProperties(&convex)->offset().y(), 47.32, 0.005);
  EXPECT_NEAR(110 / std::cos(45 * degree), 155.56, 0.005);
}

TEST(ConversionUtilsTest, LegacyMetadataThatDescribesNoGeometry) {
  struct Case {
    const char* name;
    std::function<void(Properties&)> fill;
    const char* logged;  // nullptr: nothing logged
  };
  // Unknown kinds are turned down silently. A sector needs half its angle below 90 degrees,
  // because the long radius divides by the cosine: at 180 degrees that cosine is zero and at 200
  // it is negative.
  const Case cases[] = {
      {"unknown kind", [](Properties& p) { p.setParam("geometry", 3); }, nullptr},
      {"negative kind", [](Properties& p) { p.setParam("geometry", -1); }, nullptr},
      {"sector of 180 degrees",
       [](Properties& p) { p.setParam("geometry", 1); p.setParam("angle", 180.0); p.setParam("depth", 100.0); },
       "ConversionUtils::createFromLegacyMetadataProperties: sector angle of 180 degrees must be below 180 degrees"},
      {"sector of 200 degrees", [](Properties& p) { p.setParam("geometry", 1); p.setParam("angle", 200.0); },
       "ConversionUtils::createFromLegacyMetadataProperties: sector angle of 200 degrees must be below 180 degrees"},
      {"flat-top sector without opening",
       [](Properties& p) {
         // With no angle key the half angle is 0. The top width of 20 would have to be divided by
         // tan 0, so no finite short radius exists.
         p.setParam("geometry", 1); p.setParam("depth", 100.0);
         p.setParam("probe", std::string("CPLA12875")); p.setParam("imageWidth", 20.0);
       },
       "ConversionUtils::createFromLegacyMetadataProperties: a sector without opening angle has no apex for its top "
       "width"},
  };
  for (const Case& c : cases) {
    // Created anew before each call, so the counts below cover the messages of this case alone.
    Log::Capture log;
    Properties p;
    c.fill(p);
    EXPECT_EQ(ConversionUtils::createFromLegacyMetadataProperties(&p), nullptr) << c.name;
    if (c.logged)
      EXPECT_EQ(log.count(Log::Error, "", c.logged), 1u) << c.name;
    else
      EXPECT_EQ(log.count(), 0u) << c.name;
  }
  EXPECT_EQ(ConversionUtils::createFromLegacyMetadataProperties(nullptr), nullptr);
  // Without a "geometry" key the kind is linear.
  Properties empty;
  auto g = ConversionUtils::createFromLegacyMetadataProperties(&empty);
  // Stops here on null or another kind, because the next line dereferences the pointer.
  ASSERT_TRUE(g && g->isLinear());
  EXPECT_EQ(g->depth(), 0);
}

TEST(ConversionUtilsTest, CreateAndConfigureStartsInImageCoordinates) {
  // These are the geometry's own keys, not a parent with a named child as createFromProperties()
  // expects; the kind comes from the template argument.
  Properties block;
  block.setParam("longRadius", 30.0);
  auto g = ConversionUtils::createFrameGeometryAndConfigure<FrameGeometryCircular>(&block);
  EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Image);
  EXPECT_EQ(g->longRadius(), 30);
}
