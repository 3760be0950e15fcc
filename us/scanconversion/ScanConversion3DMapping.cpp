/*
 * Converts between scanline indices and Cartesian millimetres in double precision, with depth
 * running towards negative z. scanlinePosition and cartesianPoint undo each other. In pyramid mode
 * both angles are measured at the origin; otherwise the lateral apex lies zdiff away from it and
 * turns with the elevational angle. The formulas divide by the spans and by sizes minus one, so
 * invalidReason has to come back empty for the parameters first.
 */
#include "us/scanconversion/ScanConversion3DMapping.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Velkaron::US::ScanConversion3DMapping {

namespace {
constexpr double kHalfPi = std::numbers::pi / 2.0;

// Both ends are excluded, and NaN fails too because its comparisons are false. With 128 samples
// 126.9 passes and 127.0 does not.
bool strictlyInside(double value, int count) { return value > 0.0 && value < count - 1; }
}  // namespace

std::string invalidReason(const ConversionParameters& p) {
  const Eigen::Vector3i& s = p.scanlineDimensions;
  if (s.minCoeff() < 2)
    return "the scanline size must be at least 2 on every axis, not " + std::to_string(s.x()) + " x " +
           std::to_string(s.y()) + " x " + std::to_string(s.z());
  if (!std::isfinite(p.steerLateralSpan) || !std::isfinite(p.steerElevationSpan) || p.steerLateralSpan == 0.0 ||
      p.steerElevationSpan == 0.0)
    return "the lateral and elevational angle spans must not be zero";
  if (!std::isfinite(p.beamStartDepth) || !std::isfinite(p.beamEndDepth) || p.beamStartDepth == p.beamEndDepth)
    return "the beam start and end depths must differ";
  if (!std::isfinite(p.steerLateralMin) || !std::isfinite(p.steerElevationMin) || !std::isfinite(p.zdiff))
    return "the beam angles and the apex offset must be finite";
  if (p.dimensions.minCoeff() < 1)
    return "the Cartesian grid must have at least one voxel on every axis";
  if (!p.spacing.allFinite() || !(p.spacing.array() > 0.0).all())
    return "the Cartesian spacing must be positive";
  return {};
}

Geometry::AlignedBox forwardBox(const ConversionParameters& p) {
  const double r0 = p.beamStartDepth, r1 = p.beamEndDepth;
  const double thetaMax = p.steerLateralMin + p.steerLateralSpan;
  const double phiMax = p.steerElevationMin + p.steerElevationSpan;
  // Reach measured from the elevational apex at the origin: r1 = 50 with zdiff = -10 gives 60.
  const double rElevational = p.pyramidMode ? r1 : r1 - p.zdiff;
  double top = std::max(-r0 * std::cos(p.steerLateralMin), -r0 * std::cos(thetaMax));
  if (!p.pyramidMode)
    top += p.zdiff;
  // Elevational tilt lifts a negative top towards zero, for example -5 at 60 degrees to -2.5. A
  // top above zero would be lowered by the same factor, so it is left alone.
  if (top < 0)
    top = std::max(top * std::cos(p.steerElevationMin), top * std::cos(phiMax));
  return Geometry::AlignedBox(
      Eigen::Vector3d(r1 * std::sin(p.steerLateralMin), rElevational * std::sin(p.steerElevationMin), -rElevational),
      Eigen::Vector3d(r1 * std::sin(thetaMax), rElevational * std::sin(phiMax), top));
}

// Straight down (y = 0, z < 0) gives -90 + 90 = 0 degrees, and y = 1, z = -1 gives 45. The angle
// depends on y and z alone, so one value serves a whole row along x.
double elevationalAngle(double y, double z) { return std::atan2(z, y) + kHalfPi; }

std::optional<Eigen::Vector3d> scanlinePosition(const ConversionParameters& p, const Eigen::Vector3d& point,
                                                double phi) {
  const Eigen::Vector3i& n = p.scanlineDimensions;
  const double m = (phi - p.steerElevationMin) * (n.z() - 1) / p.steerElevationSpan;
  if (!strictlyInside(m, n.z()))
    return std::nullopt;
  double r = 0.0, v = 0.0;
  if (p.pyramidMode) {
    r = point.norm();
    v = point.z();
  } else {
    // Distance from the lateral apex within the tilted plane. For phi = 0, zdiff = -10 and the
    // point (0, 0, -40) it is 30, and with x = 0 that is also r.
    const double w = std::hypot(point.y() + p.zdiff * std::sin(phi), point.z() - p.zdiff * std::cos(phi));
    r = std::hypot(point.x(), w);
    v = -w;
  }
  const double a = (r - p.beamStartDepth) * (n.x() - 1) / (p.beamEndDepth - p.beamStartDepth);
  if (!strictlyInside(a, n.x()))
    return std::nullopt;
  const double theta = std::atan2(v, point.x()) + kHalfPi;
  const double b = (theta - p.steerLateralMin) * (n.y() - 1) / p.steerLateralSpan;
  if (!strictlyInside(b, n.y()))
    return std::nullopt;
  return Eigen::Vector3d(a, b, m);
}

std::optional<Eigen::Vector3d> cartesianPoint(const ConversionParameters& p, int i, int j, int k) {
  const Eigen::Vector3i& n = p.scanlineDimensions;
  const double r = p.beamStartDepth + (p.beamEndDepth - p.beamStartDepth) * i / (n.x() - 1);
  const double theta = p.steerLateralMin + p.steerLateralSpan * j / (n.y() - 1);
  const double phi = p.steerElevationMin + p.steerElevationSpan * k / (n.z() - 1);
  if (p.pyramidMode) {
    // At angle 0 the tangent is huge but finite, because pi / 2 is not exact in a double. Its
    // inverse square then vanishes and z becomes -r without a division by zero.
    const double tTheta = std::tan(theta + kHalfPi);
    const double tPhi = std::tan(phi + kHalfPi);
    const double z = -r / std::sqrt(1.0 / (tPhi * tPhi) + 1.0 / (tTheta * tTheta) + 1.0);
    return Eigen::Vector3d(z / tTheta, z / tPhi, z);
  }
  const double ay = -p.zdiff * std::sin(phi);
  const double az = p.zdiff * std::cos(phi);
  const double f = std::tan(phi - kHalfPi);
  const double h = std::tan(theta - kHalfPi);
  const double w2 = r * r / (1.0 / (h * h) + 1.0);
  const double kq = 1.0 / (f * f) + 1.0;
  // Intersects the plane's line y = z / f with the circle of squared radius w2 around the lateral
  // apex (ay, az). With both angles 0, zdiff = -10 and r = 30: jq = 20, cq = 100 - 900 = -800,
  // discriminant 3600, z = (-20 - 60) / 2 = -40. The smaller root is the one further down.
  const double jq = -2.0 * az - 2.0 * ay / f;
  const double cq = ay * ay + az * az - w2;
  const double discriminant = jq * jq - 4.0 * kq * cq;
  // Written as a negated comparison so that a NaN discriminant also ends here.
  if (!(discriminant >= 0.0))
    return std::nullopt;
  const double z = (-jq - std::sqrt(discriminant)) / (2.0 * kq);
  const double y = z / f;
  const double x = -std::hypot(y - ay, z - az) / h;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    return std::nullopt;
  return Eigen::Vector3d(x, y, z);
}

}  // namespace Velkaron::US::ScanConversion3DMapping
