/*
 * Writes frame geometries to named property blocks, reads them back, and rebuilds geometries from
 * older flat metadata keys. The block name carries the geometry's class: writeToProperties() picks
 * it from the object's kind and createFromProperties() goes by the name it finds.
 * createFromLegacyMetadataProperties() reads a numeric kind and a depth instead, lets a helper
 * build the linear, sector or convex shape, and then sets the indicator position and top-down flag
 * common to all three.
 */
#include "us/geometry/ConversionUtils.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"

#include <cmath>
#include <string>

namespace Velkaron::US::ConversionUtils {

template <typename Kind>
std::unique_ptr<Kind> assignConvexParamsFromLegacyMetadataProperties(const Properties* properties, double depth,
                                                                     bool topArcSags) {
  auto geometry = std::make_unique<Kind>(CoordinateSystem::Image);
  const double convexRadius = properties ? properties->param<double>("convexRadius", 0.0) : 0.0;
  const double angle = properties ? properties->param<double>("angle", 0.0) : 0.0;
  geometry->setShortRadius(convexRadius);
  geometry->setLongRadius(convexRadius + depth);
  // The legacy angle spans the whole fan while the geometry keeps half of it: 60 degrees becomes
  // 30.
  geometry->setOpeningAngle(angle / 2.0);
  // How far the ends of the top arc lie above its centre; centring the span from there to
  // the bottom of the fan on the image centre.
  const double sag = topArcSags ? convexRadius * (1.0 - std::cos(degreesToRadians(angle / 2.0))) : 0.0;
  // With radius 60, full angle 60 and depth 100 the sag is about 8.04. Half of the 108.04 span is
  // 54.02, and taking off the sag leaves an offset of 45.98. Without a sag this is depth / 2, as
  // in legacyLinear().
  geometry->setOffset({0.0, (sag + depth) / 2.0 - sag});
  return geometry;
}

namespace {
constexpr const char* linearBlock = "FrameGeometryLinear";
constexpr const char* sectorBlock = "FrameGeometrySector";
constexpr const char* convexBlock = "FrameGeometryConvex";
constexpr const char* convexSteeredBlock = "FrameGeometryConvexSteered";
constexpr const char* circularBlock = "FrameGeometryCircular";

// A probe model whose legacy sector data gives the width of the flat top instead of the
// distance to the virtual apex.
constexpr const char* flatTopProbe = "CPLA12875";

std::unique_ptr<FrameGeometry> legacySector(const Properties& p, double depth) {
  auto sector = assignConvexParamsFromLegacyMetadataProperties<FrameGeometrySector>(&p, depth, false);
  // The long radius below is divided by cos(opening): a full angle of 180 degrees or more
  // describes no sector.
  if (!(std::abs(sector->openingAngle()) < 90.0)) {
    // The negated comparison also brings a NaN angle here, which a plain test for 90 or more would
    // let through.
    Log::logf(Log::Error, "",
              "ConversionUtils::createFromLegacyMetadataProperties: sector angle of {} degrees must be below 180 degrees",
              2.0 * sector->openingAngle());
    return nullptr;
  }
  sector->setBottomCurvature(p.param<double>("sectorBottomCurvature", 0.0));

  std::string probe;
  double imageWidth = 0.0;
  if (p.getParam("probe", probe) && probe == flatTopProbe && p.getParam("imageWidth", imageWidth) &&
      sector->shortRadius() == 0.0) {
    // A short radius given in the properties takes precedence, as this branch needs it to be 0. An
    // opening angle of 0 makes the tangent 0, which must be caught before the division below.
    const double t = std::tan(degreesToRadians(sector->openingAngle()));
    if (t == 0.0) {
      Log::log(Log::Error, "",
               "ConversionUtils::createFromLegacyMetadataProperties: a sector without opening angle has no apex for "
               "its top width");
      return nullptr;
    }
    // Place the virtual apex so that the flat top is imageWidth wide.
    const double shortRadius = imageWidth / (2.0 * t);
    sector->setShortRadius(shortRadius);
    // The long radius is still the bare depth here, because the short one was 0. With imageWidth
    // 40, a half angle of 45 degrees and depth 100, the short radius is 20 and the long radius 120
    // along the axis; the division by the cosine at the end makes it about 169.7.
    sector->setLongRadius(shortRadius + sector->longRadius());
    sector->setBottomCurvature(0.0);
  }
  // Legacy depths run along the axis; the long radius runs along the side edges.
  sector->setLongRadius(sector->longRadius() / std::cos(degreesToRadians(sector->openingAngle())));
  return sector;
}

std::unique_ptr<FrameGeometry> legacyLinear(const Properties& p, double depth) {
  auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  linear->setOffset({0.0, depth / 2.0});
  linear->setWidth(p.param<double>("imageWidth", 0.0));
  linear->setDepth(depth);
  return linear;
}
}  // namespace

void writeToProperties(const FrameGeometry& geometry, Properties* properties) {
  if (!properties)
    return;
  const char* name = nullptr;
  if (geometry.isLinear())
    name = linearBlock;
  else if (geometry.isSector())
    name = sectorBlock;
  else if (geometry.isConvex())
    name = convexBlock;
  else if (geometry.asConvexSteered())
    name = convexSteeredBlock;
  else if (geometry.isCircular())
    name = circularBlock;
  // A kind without a block name leaves the properties untouched, without even an empty block.
  if (!name)
    return;
  geometry.configuration(properties->addSubProperties(name));
}

std::unique_ptr<FrameGeometry> createFromProperties(const Properties* properties) {
  if (!properties)
    return nullptr;
  // The first block found wins. If several are present, linear comes before sector, convex,
  // steered convex and circular, whatever order they were written in.
  if (const Properties* b = properties->subProperties(linearBlock))
    return createFrameGeometryAndConfigure<FrameGeometryLinear>(b);
  if (const Properties* b = properties->subProperties(sectorBlock))
    return createFrameGeometryAndConfigure<FrameGeometrySector>(b);
  if (const Properties* b = properties->subProperties(convexBlock))
    return createFrameGeometryAndConfigure<FrameGeometryConvex>(b);
  if (const Properties* b = properties->subProperties(convexSteeredBlock))
    return createFrameGeometryAndConfigure<FrameGeometryConvexSteered>(b);
  if (const Properties* b = properties->subProperties(circularBlock))
    return createFrameGeometryAndConfigure<FrameGeometryCircular>(b);
  return nullptr;
}

std::unique_ptr<FrameGeometry> createFromLegacyMetadataProperties(const Properties* properties) {
  if (!properties)
    return nullptr;
  const Properties& p = *properties;
  // A missing key reads as 0, so metadata that names no geometry is taken as linear.
  const int kind = p.param<int>("geometry", 0);
  double depth = 0.0;
  // An explicit depth wins over the two end points. Without it, startDepth 10 and endDepth 110
  // give 100, and a missing end point counts as 0.
  if (!p.getParam("depth", depth))
    depth = p.param<double>("endDepth", 0.0) - p.param<double>("startDepth", 0.0);

  std::unique_ptr<FrameGeometry> geometry;
  switch (kind) {
    case 0:
      geometry = legacyLinear(p, depth);
      break;
    case 1:
      geometry = legacySector(p, depth);
      break;
    case 2:
      geometry = assignConvexParamsFromLegacyMetadataProperties<FrameGeometryConvex>(&p, depth, true);
      break;
    default:
      return nullptr;
  }
  // legacySector() returns null for angles it cannot use, so this test must come before the shared
  // settings are applied.
  if (!geometry)
    return nullptr;
  geometry->setIndicatorPos(
      static_cast<FrameGeometry::OrientationIndicatorPosition>(p.param<int>("indicatorPosition", 0)));
  geometry->setTopDown(p.param<bool>("isUpsideDown", false));
  return geometry;
}

// The template's body is in this source file, so a use from another source file links only for the
// kinds instantiated here.
template std::unique_ptr<FrameGeometryConvex> assignConvexParamsFromLegacyMetadataProperties<FrameGeometryConvex>(
    const Properties*, double, bool);
template std::unique_ptr<FrameGeometrySector> assignConvexParamsFromLegacyMetadataProperties<FrameGeometrySector>(
    const Properties*, double, bool);

}  // namespace Velkaron::US::ConversionUtils
