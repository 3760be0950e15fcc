/*
 * Fits a fan to the non-zero region of a volume in steps that build on each other.
 * detectSurfaces() samples boundary points into lists, detectApex() fits the end sphere to the
 * bottom points, and the angle steps fit the side surfaces as seen from that apex.
 * detectBeamStart() comes last, because it removes the points of the fitted sides from the top
 * points before it fits the start sphere. The steps share the apex, the lists, maxSpacing and the
 * result in Impl. They report failure by throwing std::runtime_error, which compute() turns into a
 * log entry and an error status.
 */
#include "us/scanconversion/Geometry3DDetectionAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/LevenbergMarquardt.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/scanconversion/ScanConversion3DMapping.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr const char* kGeometry3DDetectionCategory = "US.Geometry3DDetection";
constexpr double kDetectionHalfPi = std::numbers::pi / 2.0;
constexpr int kDetectionMaxIterations = 1000;
constexpr double kDetectionResidualTolerance = 1e-4;
constexpr double kDetectionInitialDamping = 0.01;

using DetectionPoints = Geometry3DDetectionAlgorithm::Impl::Points;

void requireSizes(bool consistent, const char* function) {
  if (!consistent)
    throw std::runtime_error(std::string("error in ") + function + ": inconsistent dimension");
}

// Elevational angle of d seen from the apex, the rotated lateral apex offset and the distance
// of d from that apex within its elevational plane.
struct ElevationalPlane {
  double phi, sinPhi, cosPhi;
  Eigen::Vector3d offset;  // (0, -h sin phi, h cos phi)
};

// Only y and z of d matter. The added 90 degrees make phi 0 straight towards low z: d = (0, 0,
// -100) gives an atan2 of -90, so phi is 0 and the offset is (0, 0, h), on the far side of the
// apex from the point. For d = (0, 100, -100) phi is 45 degrees.
ElevationalPlane elevationalPlaneOf(const Eigen::Vector3d& d, double h) {
  const double phi = std::atan2(d.z(), d.y()) + kDetectionHalfPi;
  const double s = std::sin(phi), c = std::cos(phi);
  return {phi, s, c, Eigen::Vector3d(0.0, -h * s, h * c)};
}

// Works out to |rho + h|, with rho the distance of d from the apex in the y-z plane. For d = (55,
// 0, -100) and h = 10 it is hypot(0, -110) = 110.
double inPlaneDistance(const Eigen::Vector3d& d, double h) {
  const ElevationalPlane plane = elevationalPlaneOf(d, h);
  return std::hypot(d.y() + h * plane.sinPhi, d.z() - h * plane.cosPhi);
}

// Angles within 1e-7 of 90 degrees have no finite tangent: the residuals turn huge so the
// solver backs away.
bool nearRightAngle(double angle) { return std::abs(angle - kDetectionHalfPi) < 1e-7; }

// The value peaks at 2e43 at exactly 90 degrees and falls to 1e43 at the edge of the guarded band,
// so it stays finite.
void fillRightAngleGuard(double angle, Eigen::VectorXd& eps) {
  eps.setConstant((2e-7 - std::abs(angle - kDetectionHalfPi)) * 1e50);
}

void fillRightAngleGuard(double angle, Eigen::MatrixXd& jac) { jac.setConstant(angle > kDetectionHalfPi ? 1e50 : -1e50); }

// Running out of iterations is refused by name, besides the negative codes.
bool fitSucceeded(int code) { return code >= 0 && code != LevenbergMarquardt::IterationsUsedUp; }

// Runs one fit with the shared settings; false when the solver cannot start or fails.
bool runDetectionFit(Eigen::VectorXd& x, const DetectionPoints& points, const LevenbergMarquardt::ResidualFunction& eps,
                     const LevenbergMarquardt::JacobianFunction& jac, double changeTolerance) {
  LevenbergMarquardt solver;
  if (!solver.init(static_cast<int>(x.size()), static_cast<int>(points.size())))
    return false;
  // x must come in holding the start values and leaves with the fitted ones. Callers choose only
  // the change tolerance: 1e-4 for the elevational angles, 1e-5 for the other fits.
  return fitSucceeded(solver.run(x, points, eps, jac, kDetectionMaxIterations, changeTolerance,
                                 kDetectionResidualTolerance, nullptr, kDetectionInitialDamping));
}

}  // namespace

// ---- residuals and Jacobians -------------------------------------------------------------

void Geometry3DDetectionAlgorithm::Impl::beamEndEps(const Eigen::VectorXd& x, const Points& points,
                                                     Eigen::VectorXd& eps) {
  requireSizes(x.size() == 5 && eps.size() == static_cast<Eigen::Index>(points.size()), "beamEndEps");
  const Eigen::Vector3d a = x.head<3>();
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d d = points[i] - a;
    // x is (apex, radius, h). The residual is a difference of squared lengths, so no square root
    // has to be differentiated: d = (0, 0, -100) with h = 10 and radius 110 gives 12100 - 12100 =
    // 0.
    eps[static_cast<Eigen::Index>(i)] = (d - elevationalPlaneOf(d, x[4]).offset).squaredNorm() - x[3] * x[3];
  }
}

void Geometry3DDetectionAlgorithm::Impl::beamEndJ(const Eigen::VectorXd& x, const Points& points,
                                                   Eigen::MatrixXd& jac) {
  requireSizes(x.size() == 5 && jac.rows() == static_cast<Eigen::Index>(points.size()) && jac.cols() == 5, "beamEndJ");
  const Eigen::Vector3d a = x.head<3>();
  const double h = x[4];
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d d = points[i] - a;
    const ElevationalPlane plane = elevationalPlaneOf(d, h);
    const double ey = d.y() + h * plane.sinPhi, ez = d.z() - h * plane.cosPhi;
    // The squared distance through phi, and phi through the apex.
    const double dPhi = 2.0 * h * (ey * plane.cosPhi + ez * plane.sinPhi);
    const double rho2 = d.y() * d.y() + d.z() * d.z();
    // These are the derivatives of atan2(z, y). A point with d.y and d.z both 0 has no defined
    // phi, so they are set to 0 instead of dividing by zero.
    const double phiDy = rho2 > 0 ? -d.z() / rho2 : 0.0, phiDz = rho2 > 0 ? d.y() / rho2 : 0.0;
    const auto row = static_cast<Eigen::Index>(i);
    // d is the point minus the apex, so the three apex columns carry the opposite sign of the
    // derivatives by d.
    jac(row, 0) = -2.0 * d.x();
    jac(row, 1) = -(2.0 * ey + dPhi * phiDy);
    jac(row, 2) = -(2.0 * ez + dPhi * phiDz);
    jac(row, 3) = -2.0 * x[3];
    jac(row, 4) = 2.0 * (ey * plane.sinPhi - ez * plane.cosPhi);
  }
}

void Geometry3DDetectionAlgorithm::Impl::beamStartEps(const Eigen::VectorXd& x, const Points& points,
                                                       Eigen::VectorXd& eps, const Eigen::Vector3d& apex, double h) {
  requireSizes(x.size() == 1 && eps.size() == static_cast<Eigen::Index>(points.size()), "beamStartEps");
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d d = points[i] - apex;
    eps[static_cast<Eigen::Index>(i)] = (d - elevationalPlaneOf(d, h).offset).squaredNorm() - x[0] * x[0];
  }
}

void Geometry3DDetectionAlgorithm::Impl::beamStartJ(const Eigen::VectorXd& x, const Points& points,
                                                     Eigen::MatrixXd& jac) {
  requireSizes(x.size() == 1 && jac.rows() == static_cast<Eigen::Index>(points.size()) && jac.cols() == 1,
               "beamStartJ");
  // Only -r^2 depends on the unknown, so the rows are equal whatever the points. At r = 0 the
  // Jacobian vanishes and gives the solver no direction, so the start value must not be 0;
  // detectBeamStart() uses 20.
  jac.setConstant(-2.0 * x[0]);
}

// Residuals of points against the plane through the apex tilted by `angle` about the axis other
// than `sideAxis` (0: lateral, x; 1: elevational, y): z tan(angle) + the point's side coordinate.
static void tiltedPlaneResiduals(double angle, const std::vector<Eigen::Vector3d>& points, Eigen::VectorXd& eps,
                                 const Eigen::Vector3d& apex, int sideAxis) {
  const double t = std::tan(angle);
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d d = points[i] - apex;
    // Measured along the side axis, not perpendicular to the plane. A point with z = -100 and side
    // coordinate 50 gives -100 tan(angle) + 50, which is zero at about 26.6 degrees; one at -50
    // gives -26.6.
    eps[static_cast<Eigen::Index>(i)] = d.z() * t + d[sideAxis];
  }
}

void Geometry3DDetectionAlgorithm::Impl::angleElevationalEps(const Eigen::VectorXd& x, const Points& points,
                                                              Eigen::VectorXd& eps, const Eigen::Vector3d& apex) {
  requireSizes(x.size() == 1 && eps.size() == static_cast<Eigen::Index>(points.size()), "angleElevationalEps");
  if (nearRightAngle(x[0]))
    return fillRightAngleGuard(x[0], eps);
  tiltedPlaneResiduals(x[0], points, eps, apex, 1);
}

void Geometry3DDetectionAlgorithm::Impl::angleLateralPyramidEps(const Eigen::VectorXd& x, const Points& points,
                                                                 Eigen::VectorXd& eps, const Eigen::Vector3d& apex) {
  requireSizes(x.size() == 1 && eps.size() == static_cast<Eigen::Index>(points.size()), "angleLateralPyramidEps");
  if (nearRightAngle(x[0]))
    return fillRightAngleGuard(x[0], eps);
  tiltedPlaneResiduals(x[0], points, eps, apex, 0);
}

void Geometry3DDetectionAlgorithm::Impl::angleJ(const Eigen::VectorXd& x, const Points& points, Eigen::MatrixXd& jac,
                                                 const Eigen::Vector3d& apex) {
  requireSizes(x.size() == 1 && jac.rows() == static_cast<Eigen::Index>(points.size()) && jac.cols() == 1, "angleJ");
  if (nearRightAngle(x[0]))
    return fillRightAngleGuard(x[0], jac);
  const double c = std::cos(x[0]);
  for (size_t i = 0; i < points.size(); ++i)
    jac(static_cast<Eigen::Index>(i), 0) = (points[i] - apex).z() / (c * c);
}

void Geometry3DDetectionAlgorithm::Impl::angleLateralEps(const Eigen::VectorXd& x, const Points& points,
                                                          Eigen::VectorXd& eps, const Eigen::Vector3d& apex, double h) {
  requireSizes(x.size() == 1 && eps.size() == static_cast<Eigen::Index>(points.size()), "angleLateralEps");
  if (nearRightAngle(x[0]))
    return fillRightAngleGuard(x[0], eps);
  const double t = std::tan(x[0]);
  for (size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector3d d = points[i] - apex;
    // For d = (55, 0, -100) and h = 10 this is 55 - 110 tan(angle), zero at about 26.6 degrees.
    // The product is subtracted because the distance is not negative while z below the apex is, so
    // a positive angle means +x here as in the pyramid residual.
    eps[static_cast<Eigen::Index>(i)] = d.x() - inPlaneDistance(d, h) * t;
  }
}

void Geometry3DDetectionAlgorithm::Impl::angleLateralJ(const Eigen::VectorXd& x, const Points& points,
                                                        Eigen::MatrixXd& jac, const Eigen::Vector3d& apex, double h) {
  requireSizes(x.size() == 1 && jac.rows() == static_cast<Eigen::Index>(points.size()) && jac.cols() == 1,
               "angleLateralJ");
  if (nearRightAngle(x[0]))
    return fillRightAngleGuard(x[0], jac);
  const double c = std::cos(x[0]);
  for (size_t i = 0; i < points.size(); ++i)
    jac(static_cast<Eigen::Index>(i), 0) = -inPlaneDistance(points[i] - apex, h) / (c * c);
}

// ---- the steps -------------------------------------------------------------------------

Geometry3DDetectionAlgorithm::Impl::Impl(SharedImageSet& input)
  : input(&input), result(std::make_unique<FrameGeometry3D>()) {}

// Defaulted here because unique_ptr needs the complete FrameGeometry3D to delete it, and the
// header only forward-declares that class.
Geometry3DDetectionAlgorithm::Impl::~Impl() = default;

FrameGeometryConvex3D& Geometry3DDetectionAlgorithm::Impl::frameGeometryConvex3D() { return result->convex.emplace(); }

void Geometry3DDetectionAlgorithm::Impl::removePoints(Points& points, const Eigen::VectorXd& residuals) const {
  requireSizes(residuals.size() == static_cast<Eigen::Index>(points.size()), "removePoints");
  Points kept;
  for (size_t i = 0; i < points.size(); ++i) {
    const double e = residuals[static_cast<Eigen::Index>(i)];
    // With a maxSpacing of 0.5 the limit is 1.25, so points within about 1.1 mm of the surface go.
    // The negated comparison keeps a point whose residual is NaN.
    if (!(e * e < 5.0 * maxSpacing * maxSpacing))
      kept.push_back(points[i]);
  }
  points.swap(kept);
}

void Geometry3DDetectionAlgorithm::Impl::detectSurfaces() {
  const SharedImage* frame = input->get(-1);
  if (!frame)
    throw std::runtime_error("No image in SharedImageSet");
  const MemImage& image = *frame->mem();
  const int sizeX = image.width(), sizeY = image.height(), sizeZ = image.slices();
  const Eigen::Vector3d s = image.descriptor().spacing();
  maxSpacing = s.maxCoeff();
  // Start values for detectApex(): the middle in x and y, the high end in z, and the slice count
  // as radius. They are plain voxel counts, (100, 50, 150) and 150 for a volume of 200 x 100 x
  // 150, and the fit replaces them.
  apex = Eigen::Vector3d(sizeX / 2.0, sizeY / 2.0, sizeZ);
  result->beamEndDepth = static_cast<double>(sizeZ);
  for (Points* list : {&surfaceMinusX, &surfaceMinusY, &surfacePlusY, &surfacePlusX, &topPoints, &bottomPoints})
    list->clear();
  if (sizeX <= 3 || sizeY <= 3)
    return;
  const auto inside = [&](int x, int y, int z) { return image.valueAsDouble(x, y, z, 0) != 0.0; };
  // Samples every fourth column in x and y. Starting at 1 and stopping before size - 2 keeps the
  // direct neighbours read below inside the volume.
  for (int y = 1; y < sizeY - 2; y += 4) {
    for (int x = 1; x < sizeX - 2; x += 4) {
      int top = -1;
      // Walks down from the high end to the first non-zero voxel. Slices 0 and 1 are not visited,
      // and top stays -1 when nothing is found.
      for (int k = sizeZ - 1; k >= 2 && top < 0; --k)
        if (inside(x, y, k))
          top = k;
      // Content in the last slice is cut off by the volume, so its upper end is no surface of the
      // fan.
      if (top >= 0 && top != sizeZ - 1) {
        // The surface is put halfway between the last filled voxel and the empty one above it: top
        // = 40 with slices of 0.5 mm gives z = 20.25.
        const Eigen::Vector3d point(x * s.x(), y * s.y(), (top + 0.5) * s.z());
        topPoints.push_back(point);
        // A point belongs to a side when exactly one of its four neighbours at the same height is
        // empty, and that neighbour names the side. Points with no empty neighbour, or with
        // several, count only as top points.
        const bool left = inside(x - 1, y, top), right = inside(x + 1, y, top);
        const bool down = inside(x, y - 1, top), up = inside(x, y + 1, top);
        if (!left && right && down && up)
          surfaceMinusX.push_back(point);
        else if (left && right && !down && up)
          surfaceMinusY.push_back(point);
        else if (left && right && down && !up)
          surfacePlusY.push_back(point);
        else if (left && !right && down && up)
          surfacePlusX.push_back(point);
      }
      for (int k = 0; k < sizeZ; ++k)
        if (inside(x, y, k)) {
          // The lowest filled voxel ends the search either way; in slice 0 the fan runs out of the
          // volume, so no bottom point is taken.
          if (k > 0)
            bottomPoints.emplace_back(x * s.x(), y * s.y(), (k - 0.5) * s.z());
          break;
        }
    }
  }
}

void Geometry3DDetectionAlgorithm::Impl::detectApex() {
  Eigen::VectorXd x(5);
  x << apex, result->beamEndDepth.value(), 0.0;
  if (!runDetectionFit(x, bottomPoints, &beamEndEps, &beamEndJ, 1e-5))
    throw std::runtime_error("failed to fit end sphere");
  result->beamEndDepth = x[3];
  apex = x.head<3>();
  // zAxialMin carries -h from here to the later steps, until detectBeamStart() overwrites it with
  // the final value.
  frameGeometryConvex3D().zAxialMin = -x[4];
  // Near the apex the same voxel error tilts a fitted angle more. With an end radius of 150, side
  // points nearer than 50 are dropped; topPoints stay whole for detectBeamStart().
  const double nearLimit = x[3] / 3.0;
  for (Points* list : {&surfaceMinusX, &surfaceMinusY, &surfacePlusY, &surfacePlusX})
    std::erase_if(*list, [&](const Eigen::Vector3d& p) { return (p - apex).norm() < nearLimit; });
}

void Geometry3DDetectionAlgorithm::Impl::detectElevationalAngle() {
  const Eigen::Vector3d a = apex;
  const auto eps = [a](const Eigen::VectorXd& x, const Points& p, Eigen::VectorXd& e) { angleElevationalEps(x, p, e, a); };
  const auto jac = [a](const Eigen::VectorXd& x, const Points& p, Eigen::MatrixXd& j) { angleJ(x, p, j, a); };
  Eigen::VectorXd phi1 = Eigen::VectorXd::Zero(1), phi2 = Eigen::VectorXd::Zero(1);
  if (!runDetectionFit(phi1, surfaceMinusY, eps, jac, 1e-4) || !runDetectionFit(phi2, surfacePlusY, eps, jac, 1e-4))
    throw std::runtime_error("failed to fit elevational angle");
  FrameGeometryConvex3D& convex = frameGeometryConvex3D();
  // Fitted sides at -20 and 20 degrees are stored as a minimum of -20 and a span of 40.
  convex.steeringElevationalMin = phi1[0] * 180.0 / std::numbers::pi;
  convex.steeringElevationalSpan = (phi2[0] - phi1[0]) * 180.0 / std::numbers::pi;
}

double Geometry3DDetectionAlgorithm::Impl::computeLateralAngle(const Points& points, Eigen::VectorXd& x) const {
  const Eigen::Vector3d a = apex;
  const double h = -result->convex->zAxialMin.value();
  const auto eps = [a, h](const Eigen::VectorXd& v, const Points& p, Eigen::VectorXd& e) { angleLateralEps(v, p, e, a, h); };
  const auto jac = [a, h](const Eigen::VectorXd& v, const Points& p, Eigen::MatrixXd& j) { angleLateralJ(v, p, j, a, h); };
  // The value returned on failure is 20 times what detectLateralAngle() accepts for the same
  // points, so a failed fit is refused there.
  const double n = static_cast<double>(points.size());
  if (!runDetectionFit(x, points, eps, jac, 1e-5))
    return 100.0 * maxSpacing * maxSpacing * n;
  // runDetectionFit() reports only success, so the residuals are evaluated once more at the fitted
  // angle.
  Eigen::VectorXd e(static_cast<Eigen::Index>(points.size()));
  eps(x, points, e);
  return e.squaredNorm();
}

double Geometry3DDetectionAlgorithm::Impl::computeLateralAnglePyramid(const Points& points, Eigen::VectorXd& x) const {
  const Eigen::Vector3d a = apex;
  // Same scheme as computeLateralAngle(), but against a flat plane through the apex, so h has no
  // influence.
  const auto eps = [a](const Eigen::VectorXd& v, const Points& p, Eigen::VectorXd& e) { angleLateralPyramidEps(v, p, e, a); };
  const auto jac = [a](const Eigen::VectorXd& v, const Points& p, Eigen::MatrixXd& j) { angleJ(v, p, j, a); };
  const double n = static_cast<double>(points.size());
  if (!runDetectionFit(x, points, eps, jac, 1e-5))
    return 100.0 * maxSpacing * maxSpacing * n;
  Eigen::VectorXd e(static_cast<Eigen::Index>(points.size()));
  eps(x, points, e);
  return e.squaredNorm();
}

void Geometry3DDetectionAlgorithm::Impl::detectLateralAngle() {
  // An empty side surface gives no angle at all: with no points the error measure would be
  // 0 and pass, so it is refused before fitting.
  const auto accepted = [this](double error, const Points& points) {
    // The limit is a mean squared residual of 5 maxSpacing^2: 200 points at 0.5 mm may sum to 250.
    return !points.empty() && error <= 5.0 * static_cast<double>(points.size()) * maxSpacing * maxSpacing;
  };
  FrameGeometryConvex3D& convex = frameGeometryConvex3D();
  Eigen::VectorXd thetaPyramid = Eigen::VectorXd::Zero(1), thetaConvex = Eigen::VectorXd::Zero(1);
  const double errorPyramid = computeLateralAnglePyramid(surfaceMinusX, thetaPyramid);
  const double errorConvex = computeLateralAngle(surfaceMinusX, thetaConvex);
  // The arrangement is decided on the minus-x side alone. Equal errors, as when both fits fail,
  // count as convex, and the test below then refuses them.
  convex.pyramidMode = errorPyramid < errorConvex;
  Eigen::VectorXd thetaMax = Eigen::VectorXd::Zero(1);
  double thetaMin = 0.0;
  if (!convex.pyramidMode) {
    // The plus-x side is fitted only once the minus-x side has passed; that call also fills
    // thetaMax.
    if (!accepted(errorConvex, surfaceMinusX) || !accepted(computeLateralAngle(surfacePlusX, thetaMax), surfacePlusX))
      throw std::runtime_error("failed to fit lateral angle");
    thetaMin = thetaConvex[0];
  } else {
    // A pyramid has no apex offset, so a fitted one beyond 2 mm contradicts the choice.
    if (std::abs(convex.zAxialMin.value()) > 2.0)
      throw std::runtime_error("zdiff is non-zero in pyramid mode");
    if (!accepted(errorPyramid, surfaceMinusX) ||
        !accepted(computeLateralAnglePyramid(surfacePlusX, thetaMax), surfacePlusX))
      throw std::runtime_error("failed to fit lateral angle in pyramid mode");
    thetaMin = thetaPyramid[0];
  }
  convex.steeringLateralMin = thetaMin * 180.0 / std::numbers::pi;
  convex.steeringLateralSpan = (thetaMax[0] - thetaMin) * 180.0 / std::numbers::pi;
}

void Geometry3DDetectionAlgorithm::Impl::detectBeamStart() {
  FrameGeometryConvex3D& convex = frameGeometryConvex3D();
  // Has to be read before the last line of this method replaces zAxialMin.
  const double h = -convex.zAxialMin.value();
  const double degree = std::numbers::pi / 180.0;
  const double phiMin = convex.steeringElevationalMin * degree;
  const double phiMax = phiMin + convex.steeringElevationalSpan * degree;
  const double thetaMin = convex.steeringLateralMin * degree;
  const double thetaMax = thetaMin + convex.steeringLateralSpan * degree;
  // A copy, because the fallback below needs the full set of top points.
  Points remaining = topPoints;
  const auto removeAt = [&](double angle, auto residual) {
    // Evaluates a fit's residuals at the known angle to find the points on that side. The vector
    // is sized anew because each call may shorten the list.
    Eigen::VectorXd e(static_cast<Eigen::Index>(remaining.size()));
    residual(Eigen::VectorXd::Constant(1, angle), remaining, e);
    removePoints(remaining, e);
  };
  for (double phi : {phiMin, phiMax})
    removeAt(phi, [&](const Eigen::VectorXd& x, const Points& p, Eigen::VectorXd& e) { angleElevationalEps(x, p, e, apex); });
  for (double theta : {thetaMin, thetaMax}) {
    if (convex.pyramidMode)
      removeAt(theta, [&](const Eigen::VectorXd& x, const Points& p, Eigen::VectorXd& e) {
        angleLateralPyramidEps(x, p, e, apex);
      });
    else
      removeAt(theta, [&](const Eigen::VectorXd& x, const Points& p, Eigen::VectorXd& e) {
        angleLateralEps(x, p, e, apex, h);
      });
  }
  double startDepth = 0.0;
  if (remaining.empty()) {
    // No point of the start surface itself is left, so the top point nearest to the offset apex
    // gives the depth. The end depth is the upper bound, and it remains when there are no top
    // points at all.
    startDepth = result->beamEndDepth;
    for (const Eigen::Vector3d& p : topPoints) {
      const Eigen::Vector3d d = p - apex;
      startDepth = std::min(startDepth, (d - elevationalPlaneOf(d, h).offset).norm());
    }
  } else {
    const Eigen::Vector3d a = apex;
    const auto eps = [a, h](const Eigen::VectorXd& x, const Points& p, Eigen::VectorXd& e) { beamStartEps(x, p, e, a, h); };
    Eigen::VectorXd x = Eigen::VectorXd::Constant(1, 20.0);
    if (!runDetectionFit(x, remaining, eps, &beamStartJ, 1e-5))
      throw std::runtime_error("failed to fit top sphere");
    // The residual sees only the square of the radius, so the fit may end at -35 as well as at 35.
    startDepth = std::abs(x[0]);
  }
  result->beamStartDepth = startDepth;
  // A start depth of 50, a lateral minimum of -30 degrees and h = 10 give 50 * 0.866 - 10 = 33.3.
  convex.zAxialMin = convex.pyramidMode ? 0.0 : startDepth * std::cos(thetaMin) - h;
}

void Geometry3DDetectionAlgorithm::Impl::volumeCheck() {
  const SharedImage* frame = input->get(-1);
  if (!frame)
    throw std::runtime_error("No image in SharedImageSet");
  const FrameGeometryConvex3D& convex = frameGeometryConvex3D();
  const double degree = std::numbers::pi / 180.0;
  // The parameters take radians while the geometry stores degrees; apexOffset() is handed the
  // degrees unconverted.
  ConversionParameters p;
  p.beamStartDepth = result->beamStartDepth;
  p.beamEndDepth = result->beamEndDepth;
  p.steerLateralMin = convex.steeringLateralMin * degree;
  p.steerLateralSpan = convex.steeringLateralSpan * degree;
  p.steerElevationMin = convex.steeringElevationalMin * degree;
  p.steerElevationSpan = convex.steeringElevationalSpan * degree;
  p.pyramidMode = convex.pyramidMode;
  p.zdiff = FrameGeometry3D::apexOffset(p.beamStartDepth, convex.steeringLateralMin, convex.zAxialMin);
  const Eigen::Vector3d e = ScanConversion3DMapping::forwardBox(p).extent();
  const Eigen::Vector3d s = frame->descriptor().spacing();
  const Eigen::Vector3i size(frame->width(), frame->height(), frame->slices());
  // An extent of 80.2 mm at 0.5 mm spacing needs ceil(160.4) = 161 voxels, so sizes from 159 to
  // 163 pass.
  for (int axis = 0; axis < 3; ++axis)
    if (std::abs(size[axis] - std::ceil(e[axis] / s[axis])) > 2.0)
      throw std::runtime_error("FrameGeometry3D inconsistent with image dimension");
}

// ---- the algorithm ---------------------------------------------------------------------

bool Geometry3DDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  SharedImageSet* set = data.getImage(Data::Kind::Volume, Data::Modality::Ultrasound);
  if (!set)
    set = data.getImage(Data::Kind::VolumeSet, Data::Modality::Ultrasound);
  if (!set)
    return false;
  // A null `out` only asks whether the data fits; nothing is created then.
  if (out)
    *out = new Geometry3DDetectionAlgorithm(*set);
  return true;
}

Geometry3DDetectionAlgorithm::Geometry3DDetectionAlgorithm(SharedImageSet& input)
  : m_impl(std::make_unique<Impl>(input)) {
  applyGeometry.setAttributes("label: 'Apply geometry', description: 'write the detected 3D fan into the "
                              "3D frame geometry of the volume'");
  checkVolume.setAttributes("label: 'Check volume size', description: 'after the fits, require that the box of "
                            "the detected fan matches the size of the volume (within two voxels)'");
}

Geometry3DDetectionAlgorithm::~Geometry3DDetectionAlgorithm() = default;

void Geometry3DDetectionAlgorithm::compute() {
  // Preset so that an early exit leaves the error status; the last line turns it into Success.
  setStatus(Error);
  try {
    const Data::Kind kind = m_impl->input->kind();
    if (kind != Data::Kind::Volume && kind != Data::Kind::VolumeSet)
      throw std::runtime_error("image not a 3D volume");
    // No step determines scanlineDimensions, so those of the volume's present geometry are carried
    // into the result.
    if (const auto* existing = m_impl->input->components().get<FrameGeometry3D>())
      m_impl->result->scanlineDimensions.assignFrom(existing->scanlineDimensions);
    m_impl->detectSurfaces();
    m_impl->detectApex();
    m_impl->detectElevationalAngle();
    m_impl->detectLateralAngle();
    m_impl->detectBeamStart();
    if (checkVolume)
      m_impl->volumeCheck();
  } catch (const std::runtime_error& e) {
    // Nothing has been written to the volume yet; the result keeps what the finished steps left in
    // it.
    Log::log(4, kGeometry3DDetectionCategory, std::string("Error in Geometry3DDetectionAlgorithm::compute(): ") + e.what());
    return;
  }
  if (applyGeometry) {
    // Only the depths and the angular part are written, so an existing geometry keeps its other
    // members.
    auto* target = m_impl->input->components().getOrCreate<FrameGeometry3D>();
    target->beamStartDepth = m_impl->result->beamStartDepth.value();
    target->beamEndDepth = m_impl->result->beamEndDepth.value();
    target->convex.assignFrom(m_impl->result->convex);
  }
  setStatus(Success);
}

// Before compute() this copies a default-constructed geometry.
std::unique_ptr<FrameGeometry3D> Geometry3DDetectionAlgorithm::geometry3D() const {
  return std::make_unique<FrameGeometry3D>(*m_impl->result);
}

Eigen::Vector3d Geometry3DDetectionAlgorithm::apex() const { return m_impl->apex; }

std::string Geometry3DDetectionAlgorithm::inputsChanged() const {
  return applyGeometry ? "the volume's 3D geometry" : "";
}

}  // namespace Velkaron::US
