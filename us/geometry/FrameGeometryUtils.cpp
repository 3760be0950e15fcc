/*
 * Fills, translates between, scales and builds linear, convex, sector and circular frame
 * geometries; nothing is kept between calls. Functions taking a base reference find the kind
 * through the asLinear, asConvex, asSector and asCircular casts, then call the overload for that
 * kind or set its values in place. Default and whole-image shapes are worked out in pixels by one
 * small lambda per kind, which fitDefaults or coverImage runs and carries over to the geometry's
 * own coordinate system. Functions returning a unique_ptr hand ownership to the caller, and the
 * one reading properties returns null when a required value is absent or the kind is unknown.
 */
#include "us/geometry/FrameGeometryUtils.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US::FrameGeometryUtils {

namespace {

// Copy the offset and the kind's parameters, leaving flags and descriptors.
void copyShape(FrameGeometryLinear& to, const FrameGeometryLinear& from) {
  // A parameter added to a kind's shape must also be copied in its overload here. Otherwise its
  // default would reach a geometry in pixels, which the lambda writes directly, but be lost for
  // one in another coordinate system.
  to.setOffset(from.offset());
  to.setWidth(from.width());
  to.setDepth(from.depth());
  to.setSteeringAngle(from.steeringAngle());
}
void copyShape(FrameGeometryConvex& to, const FrameGeometryConvex& from) {
  to.setOffset(from.offset());
  to.setShortRadius(from.shortRadius());
  to.setLongRadius(from.longRadius());
  to.setOpeningAngle(from.openingAngle());
}
void copyShape(FrameGeometrySector& to, const FrameGeometrySector& from) {
  to.setOffset(from.offset());
  to.setShortRadius(from.shortRadius());
  to.setLongRadius(from.longRadius());
  to.setOpeningAngle(from.openingAngle());
  to.setBottomCurvature(from.bottomCurvature());
}
void copyShape(FrameGeometryCircular& to, const FrameGeometryCircular& from) {
  to.setOffset(from.offset());
  to.setShortRadius(from.shortRadius());
  to.setLongRadius(from.longRadius());
}

// Default parameters are worked out in pixels of `desc`; a geometry in millimetres gets the
// same fan through the one conversion between the systems (placed around the image
// centre, not around the first pixel).
template <typename G, typename Fit>
void fitDefaults(G& geometry, const ImageDescriptor& desc, Fit fit) {
  // Held as doubles so that the divisions in the lambdas keep half pixels: a width of 641 puts the
  // centre at 320.5.
  const double W = desc.width();
  const double H = desc.height();
  if (geometry.coordinateSystem() == CoordinateSystem::Pixels) {
    fit(geometry, W, H);
    return;
  }
  // The scratch geometry carries constructor defaults for everything but the descriptor and the
  // shape, which is why only the shape is copied out of it below; the target keeps its own flags.
  G pixels(CoordinateSystem::Pixels);
  pixels.setImgDesc(desc);
  fit(pixels, W, H);
  const std::unique_ptr<FrameGeometry> converted = pixels.convertTo(geometry.coordinateSystem());
  // The cast is unchecked and relies on convertTo returning the same kind it was called on.
  copyShape(geometry, static_cast<const G&>(*converted));
}

// The whole-image fan is worked out in pixels and converted back to the geometry's own
// system. Works on a copy so that a failing conversion leaves the geometry untouched.
template <typename G, typename Fit>
void coverImage(G& geometry, const ImageDescriptor& desc, Fit fit) {
  G work(geometry);
  // The new descriptor goes in before the conversion, so that the pixel geometry starts from
  // `desc` and not from the image the geometry described before.
  work.setImgDesc(desc);
  const std::unique_ptr<FrameGeometry> pixels = work.convertTo(CoordinateSystem::Pixels);
  fit(static_cast<G&>(*pixels), static_cast<double>(desc.width()), static_cast<double>(desc.height()));
  const std::unique_ptr<FrameGeometry> back = pixels->convertTo(geometry.coordinateSystem());
  // Assigns the whole converted object, not just the shape as fitDefaults does, so everything it
  // holds replaces what the geometry had.
  geometry = static_cast<const G&>(*back);
}

// The convex and sector fans reach the side borders with a long radius of factor * H,
// which needs half the width below it.
bool fanFitsImage(const ImageDescriptor& desc, double& heightFactor, const char* kind) {
  // Below 1 the long radius would be shorter than the image is high, which puts the apex inside
  // the image and makes the short radius negative. The factor is a reference, so the clipped value
  // is also the one the caller goes on to use.
  if (heightFactor < 1.0) {
    Log::log(Log::Warning, "", "Clipping long radius height factor to 1.0");
    heightFactor = 1.0;
  }
  const double halfWidth = desc.width() / 2.0;
  // Both fans take asin(halfWidth / R), so the ratio must stay below 1; at exactly 1 the angle is
  // 90 degrees and the convex short radius would divide by a zero cosine. With a factor of 1.2 and
  // a height of 480, R is 576: a width of 640 passes (320 < 576), 1200 fails (600). The negated
  // comparison also turns away a NaN factor and an empty image (0 < 0).
  if (!(halfWidth < heightFactor * desc.height())) {
    Log::logf(Log::Error, "",
              "FrameGeometryUtils::entireImage: an image of {} x {} pixels is too wide for a {} fan with height factor "
              "{}; geometry unchanged",
              desc.width(), desc.height(), kind, heightFactor);
    return false;
  }
  return true;
}

}  // namespace

// Works through a common set of values: width w, depth d, radii r and R, opening angle a,
// curvature k and the top position o. The source branch fills them, the target branch takes those
// its kind has. Numbers are passed on without conversion, so both geometries must use the same
// coordinate system.
void initialize(FrameGeometry& target, const FrameGeometry& source) {
  double w = 0, d = 0, r = 0, R = 0, a = 0, k = 0;
  Eigen::Vector2d o = source.offset();
  if (const FrameGeometryLinear* linear = source.asLinear()) {
    w = linear->width();
    d = linear->depth();
    // A rectangle has no apex, so one is assumed a full depth above its top. Width 100 and depth
    // 100 give r = 100, R = 200 and a = atan(100 / 200), about 26.57 degrees.
    r = d;
    R = 2 * d;
    a = radiansToDegrees(std::atan2(w, 2 * d));
  } else if (const FrameGeometryConvex* convex = source.asConvex()) {
    r = convex->shortRadius();
    R = convex->longRadius();
    a = convex->openingAngle();
    d = R - r;
    // Inverse of the angle chosen in the linear branch, so a rectangle turned into a fan and back
    // keeps its size: 200 * tan(26.57 degrees) = 100. Changing one formula requires changing the
    // other.
    w = R * std::tan(degreesToRadians(a));
  } else if (const FrameGeometrySector* sector = source.asSector()) {
    r = sector->shortRadius();
    R = sector->longRadius();
    a = sector->openingAngle();
    k = sector->bottomCurvature();
    d = R - r;
    w = R * std::tan(degreesToRadians(a));
  } else if (const FrameGeometryCircular* circular = source.asCircular()) {
    // A circle is treated as the square around it: radius 50 gives width and depth 100.
    d = 2 * circular->longRadius();
    r = d;
    R = 2 * d;
    a = radiansToDegrees(std::atan2(d, 2 * d));
    w = d;
    // The offset of a circle is its centre while the other kinds use the middle of the top, hence
    // the move up by one radius. The circular target branch moves it down again, so circle to
    // circle keeps the centre.
    o.y() -= d / 2;
  } else {
    Log::log(Log::Warning, "",
             "FrameGeometryUtils::initialize: Unknown frame geometry type. Initialization values might be less "
             "accurate");
    // Only the bounds and depth are known here, so r and a stay 0 and a fan target gets no
    // opening.
    d = source.depth();
    w = source.bounds().width();
    R = d;
  }

  if (FrameGeometryLinear* linear = target.asLinear()) {
    linear->setWidth(w);
    linear->setDepth(d);
  } else if (FrameGeometryConvex* convex = target.asConvex()) {
    convex->setShortRadius(r);
    convex->setLongRadius(R);
    convex->setOpeningAngle(a);
  } else if (FrameGeometrySector* sector = target.asSector()) {
    sector->setShortRadius(r);
    sector->setLongRadius(R);
    sector->setBottomCurvature(k);
    sector->setOpeningAngle(a);
  } else if (FrameGeometryCircular* circular = target.asCircular()) {
    circular->setShortRadius(0);
    circular->setLongRadius(d / 2);
    o.y() += d / 2;
  }
  // Set only now because the circular target branch may still have shifted o.
  target.setOffset(o);
  target.setIndicatorPos(source.indicatorPos());
  target.setTopDown(source.isTopDown());
  target.setImgDesc(source.imgDesc());
}

void initialize(FrameGeometry& geometry, const ImageDescriptor& desc) {
  // Stored here for every kind, even one that none of the branches below recognises; such a
  // geometry otherwise stays as it is.
  geometry.setImgDesc(desc);
  if (FrameGeometryLinear* linear = geometry.asLinear())
    initialize(*linear, desc);
  else if (FrameGeometryConvex* convex = geometry.asConvex())
    initialize(*convex, desc);
  else if (FrameGeometrySector* sector = geometry.asSector())
    initialize(*sector, desc);
  else if (FrameGeometryCircular* circular = geometry.asCircular())
    initialize(*circular, desc);
}

void initialize(FrameGeometryLinear& geometry, const ImageDescriptor& desc) {
  // For 640 x 480 pixels this is a 240 x 240 square whose top middle is at (320, 120), so it ends
  // at y = 360. Taking the smaller half keeps it within both image dimensions.
  fitDefaults(geometry, desc, [](FrameGeometryLinear& g, double W, double H) {
    g.setOffset({W / 2, H / 4});
    g.setWidth(std::min(W / 2, H / 2));
    g.setDepth(std::min(W / 2, H / 2));
    g.setSteeringAngle(0);
  });
  geometry.setImgDesc(desc);
}

void initialize(FrameGeometryConvex& geometry, const ImageDescriptor& desc) {
  // The long radius is the short one plus half the image height, so the fan is H / 2 deep along
  // its axis. With H = 480 the radii are 96 and 336, and the axis runs from y = 120 to 360.
  fitDefaults(geometry, desc, [](FrameGeometryConvex& g, double W, double H) {
    g.setOffset({W / 2, H / 4});
    g.setShortRadius(0.2 * H);
    g.setLongRadius(0.2 * H + 0.5 * H);
    g.setOpeningAngle(30);
  });
}

void initialize(FrameGeometrySector& geometry, const ImageDescriptor& desc) {
  // Same radii and angle as the convex default; the curvature of 0.5 gives the bottom arc half the
  // opening angle, so it is flatter than an arc around the apex.
  fitDefaults(geometry, desc, [](FrameGeometrySector& g, double W, double H) {
    g.setOffset({W / 2, H / 4});
    g.setShortRadius(0.2 * H);
    g.setLongRadius(0.2 * H + 0.5 * H);
    g.setOpeningAngle(30);
    g.setBottomCurvature(0.5);
  });
}

void initialize(FrameGeometryCircular& geometry, const ImageDescriptor& desc) {
  // The diameter is half the smaller image side: 640 x 480 gives a radius of 120 around (320,
  // 240).
  fitDefaults(geometry, desc, [](FrameGeometryCircular& g, double W, double H) {
    g.setOffset({W / 2, H / 2});
    g.setShortRadius(0);
    g.setLongRadius(std::min(W, H) / 4);
  });
}

std::unique_ptr<FrameGeometryLinear> entireImage(const ImageDescriptor& desc) {
  auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  entireImage(*geometry, desc);
  return geometry;
}

void entireImage(FrameGeometryLinear& geometry, const ImageDescriptor& desc) {
  // Whole-image shapes run from -0.5 to W - 0.5 and H - 0.5, the outer borders of the first and
  // last pixels when integer coordinates are pixel centres. That is where the -0.5 in the offsets
  // of these overloads comes from.
  coverImage(geometry, desc, [](FrameGeometryLinear& g, double W, double H) {
    g.setWidth(W);
    g.setDepth(H);
    g.setOffset({W / 2 - 0.5, -0.5});
  });
}

void entireImage(FrameGeometryConvex& geometry, const ImageDescriptor& desc, double heightFactor) {
  if (!fanFitsImage(desc, heightFactor, "convex"))
    return;
  coverImage(geometry, desc, [heightFactor](FrameGeometryConvex& g, double W, double H) {
    const double R = heightFactor * H;
    const double a = std::asin((W / 2) / R);
    // Puts the corners of the upper arc on the top border: they lie r * cos(a) = R - H below the
    // apex. For 640 x 480 and a factor of 1.2, R = 576, a is about 33.75 degrees and r about
    // 115.5, so r * cos(a) = 96.
    const double r = (R - H) / std::cos(a);
    g.setLongRadius(R);
    g.setShortRadius(r);
    g.setOpeningAngle(radiansToDegrees(a));
    // The apex is at H - R - 0.5 and the offset lies r below it. In the example above the apex is
    // at y = -96.5 and the offset at about 18.96; the lower arc touches the bottom border at -96.5
    // + 576 = 479.5.
    g.setOffset({W / 2 - 0.5, H - R + r - 0.5});
  });
}

void entireImage(FrameGeometrySector& geometry, const ImageDescriptor& desc, double heightFactor) {
  if (!fanFitsImage(desc, heightFactor, "sector"))
    return;
  coverImage(geometry, desc, [heightFactor](FrameGeometrySector& g, double W, double H) {
    g.setLongRadius(heightFactor * H);
    // The sector's top is flat, so its distance from the apex is simply R - H, without the cosine
    // the convex fan needs: 576 - 480 = 96.
    g.setShortRadius(heightFactor * H - H);
    g.setOpeningAngle(radiansToDegrees(std::asin((W / 2) / (heightFactor * H))));
    // Curvature 1 makes the bottom an arc around the apex, which reaches the bottom border on the
    // axis and the side borders at its corners.
    g.setBottomCurvature(1);
    g.setOffset({W / 2 - 0.5, -0.5});
  });
}

void entireImage(FrameGeometryCircular& geometry, const ImageDescriptor& desc) {
  coverImage(geometry, desc, [](FrameGeometryCircular& g, double W, double H) {
    g.setShortRadius(0);
    // The largest circle that fits: it touches the borders of the shorter side only, unless the
    // image is square.
    g.setLongRadius(std::min(W, H) / 2);
    g.setOffset({(W - 1) / 2, (H - 1) / 2});
  });
}

void entireImage(FrameGeometry& geometry, const ImageDescriptor& desc) {
  constexpr double defaultHeightFactor = 1.2;
  if (FrameGeometryLinear* linear = geometry.asLinear())
    entireImage(*linear, desc);
  else if (FrameGeometryConvex* convex = geometry.asConvex())
    entireImage(*convex, desc, defaultHeightFactor);
  else if (FrameGeometrySector* sector = geometry.asSector())
    entireImage(*sector, desc, defaultHeightFactor);
  else if (FrameGeometryCircular* circular = geometry.asCircular())
    entireImage(*circular, desc);
}

void scaleLengthParameters(FrameGeometry& geometry, const Eigen::Vector2d& scale) {
  // Everything below divides by the scale, so zero or non-finite factors are turned away before
  // the first change and the geometry is never left half scaled.
  if (!(std::isfinite(scale.x()) && std::isfinite(scale.y()) && scale.x() != 0.0 && scale.y() != 0.0)) {
    Log::logf(Log::Error, "", "FrameGeometryUtils::scaleLengthParameters: invalid scale ({}, {}); geometry unchanged",
              scale.x(), scale.y());
    return;
  }
  const double sx = scale.x();
  const double sy = scale.y();
  geometry.setOffset(geometry.offset().cwiseQuotient(scale));

  // An edge at angle a to the axis keeps its pixels: its direction (sin a, cos a) becomes
  // (sin a / sx, cos a / sy). Both edges are corrected and their mean taken.
  auto scaledOpening = [sx, sy](double degrees) {
    // With 30 degrees, sx = 2 and sy = 1 the right edge becomes atan2(0.25, 0.866), about 16.1
    // degrees, the left one -16.1, and half their difference is 16.1. Equal positive factors leave
    // the angle as it was.
    const double a = degreesToRadians(degrees);
    const double right = std::atan2(std::sin(a) / sx, std::cos(a) / sy);
    const double left = std::atan2(-std::sin(a) / sx, std::cos(a) / sy);
    return radiansToDegrees((right - left) / 2.0);
  };
  if (FrameGeometryLinear* linear = geometry.asLinear()) {
    linear->setWidth(linear->width() / sx);
    linear->setDepth(linear->depth() / sy);
  } else if (FrameGeometryConvex* convex = geometry.asConvex()) {
    // Radii are measured along the axis, so they follow the vertical factor; the horizontal one
    // acts only through the opening angle.
    convex->setShortRadius(convex->shortRadius() / sy);
    convex->setLongRadius(convex->longRadius() / sy);
    convex->setOpeningAngle(scaledOpening(convex->openingAngle()));
  } else if (FrameGeometrySector* sector = geometry.asSector()) {
    sector->setShortRadius(sector->shortRadius() / sy);
    sector->setLongRadius(sector->longRadius() / sy);
    sector->setOpeningAngle(scaledOpening(sector->openingAngle()));
  }
}

// The arguments are stored as given, without range checks. Neighbouring parameters are plain
// doubles, so a swapped pair still compiles; the order also differs between the four create
// functions.
std::unique_ptr<FrameGeometryLinear> createLinear(CoordinateSystem coordinateSystem, const ImageDescriptor& desc,
                                                  const Eigen::Vector2d& offset, double width, double depth,
                                                  double steeringAngle, bool topDown) {
  auto g = std::make_unique<FrameGeometryLinear>(coordinateSystem);
  g->setImgDesc(desc);
  g->setOffset(offset);
  g->setWidth(width);
  g->setDepth(depth);
  g->setSteeringAngle(steeringAngle);
  g->setTopDown(topDown);
  return g;
}

// The opening angle is in degrees and comes before the two radii.
std::unique_ptr<FrameGeometrySector> createSector(CoordinateSystem coordinateSystem, const ImageDescriptor& desc,
                                                  const Eigen::Vector2d& offset, double openingAngle,
                                                  double shortRadius, double longRadius, double bottomCurvature,
                                                  bool topDown) {
  auto g = std::make_unique<FrameGeometrySector>(coordinateSystem);
  g->setImgDesc(desc);
  g->setOffset(offset);
  g->setOpeningAngle(openingAngle);
  g->setShortRadius(shortRadius);
  g->setLongRadius(longRadius);
  g->setBottomCurvature(bottomCurvature);
  g->setTopDown(topDown);
  return g;
}

std::unique_ptr<FrameGeometryConvex> createConvex(CoordinateSystem coordinateSystem, const ImageDescriptor& desc,
                                                  const Eigen::Vector2d& offset, double openingAngle,
                                                  double shortRadius, double longRadius, bool topDown) {
  auto g = std::make_unique<FrameGeometryConvex>(coordinateSystem);
  g->setImgDesc(desc);
  g->setOffset(offset);
  g->setOpeningAngle(openingAngle);
  g->setShortRadius(shortRadius);
  g->setLongRadius(longRadius);
  g->setTopDown(topDown);
  return g;
}

std::unique_ptr<FrameGeometryCircular> createCircular(CoordinateSystem coordinateSystem, const ImageDescriptor& desc,
                                                      const Eigen::Vector2d& offset, double shortRadius,
                                                      double longRadius, bool topDown) {
  auto g = std::make_unique<FrameGeometryCircular>(coordinateSystem);
  g->setImgDesc(desc);
  g->setOffset(offset);
  g->setShortRadius(shortRadius);
  g->setLongRadius(longRadius);
  g->setTopDown(topDown);
  return g;
}

// Empty for a geometry that is neither a convex, a sector nor a circle, so callers must test the
// result before using it.
std::optional<Eigen::Vector2d> apex(const FrameGeometry& geometry) {
  if (const FrameGeometryConvex* convex = geometry.asConvex())
    return convex->apex();
  if (const FrameGeometrySector* sector = geometry.asSector())
    return sector->apex();
  // A circle's offset is its centre, the point its radii are measured from.
  if (geometry.isCircular())
    return geometry.offset();
  return std::nullopt;
}

// Kinds are 0 for a rectangle, 1 for a sector and 2 for a convex fan. The boolean "linear" wins
// over the number "geometry" when both are present, and a false value there means convex. The
// result is in pixels, and null after a logged error.
std::unique_ptr<FrameGeometry> fromUltrasoundGeometryProperties(const Properties& p, const ImageDescriptor& desc) {
  int kind = 0;
  bool linear = false;
  if (p.getParam("linear", linear))
    kind = linear ? 0 : 2;
  else if (!p.getParam("geometry", kind)) {
    Log::log(Log::Error, "", "FrameGeometryUtils::fromUltrasoundGeometryProperties(): Unknown geometry type.");
    return nullptr;
  }

  double cx = 0, cy = 0, length1 = 0, length2 = 0;
  // All four values are required for each kind, even for a rectangle that ends up covering the
  // whole image. For fans the lengths are the short and long radius, for a rectangle its width and
  // depth.
  if (!(p.getParam("centerX", cx) && p.getParam("centerY", cy) && p.getParam("length1", length1) &&
        p.getParam("length2", length2))) {
    Log::log(Log::Error, "",
             "FrameGeometryUtils::fromUltrasoundGeometryProperties(): Missing parameter to create FrameGeometry.");
    return nullptr;
  }
  const double angle = p.param<double>("angle", 0.0);
  const double bottomCurvature = p.param<double>("bottomCurvature", 0.0);
  const int W = desc.width();
  const int H = desc.height();
  // The old centre counts its y from the bottom row.
  const Eigen::Vector2d centre(cx, H - cy);

  std::unique_ptr<FrameGeometry> geometry;
  if (kind == 1 || kind == 2) {
    // The centre is the apex; the fan opens towards the far side of the image.
    const bool topDown = cy > H / 2.0;
    // The offset lies one short radius from the apex, on the side the fan opens to. With H = 480,
    // length1 = 60 and centerY = 500 the apex is at y = -20 and the offset at 40, top down; with
    // centerY = -20 they are at 500 and 440, opening upwards. A centre exactly at half height
    // counts as opening upwards.
    const Eigen::Vector2d offset = centre + Eigen::Vector2d(0.0, topDown ? length1 : -length1);
    if (kind == 2) {
      auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixels);
      convex->setShortRadius(length1);
      convex->setLongRadius(length2);
      convex->setOpeningAngle(angle);
      geometry = std::move(convex);
    } else {
      auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixels);
      sector->setShortRadius(length1);
      sector->setLongRadius(length2);
      sector->setOpeningAngle(angle);
      sector->setBottomCurvature(bottomCurvature);
      geometry = std::move(sector);
    }
    geometry->setTopDown(topDown);
    geometry->setOffset(offset);
  } else if (kind == 0) {
    auto rectangle = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    // If either length is zero or negative, both lengths and the given centre are ignored and the
    // rectangle takes the size of the image.
    if (length1 > 0 && length2 > 0) {
      // The centre is the rectangle's centre.
      rectangle->setOffset(centre - Eigen::Vector2d(0.0, length2 / 2));
      rectangle->setWidth(length1);
      rectangle->setDepth(length2);
    } else {
      rectangle->setOffset({static_cast<double>(W / 2), 0.0});
      rectangle->setWidth(W);
      rectangle->setDepth(H);
    }
    geometry = std::move(rectangle);
  } else {
    Log::log(Log::Error, "", "FrameGeometryUtils::createFromLegacyUSGeometry(): Unknown geometry type.");
    return nullptr;
  }
  geometry->setImgDesc(desc);
  return geometry;
}

}  // namespace Velkaron::US::FrameGeometryUtils
