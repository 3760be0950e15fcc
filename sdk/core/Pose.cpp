/*
 * Converts between 4x4 matrices and their translation, angle, scale and shear parameters, and
 * compares or blends two poses. Rotations are built from angles in eulerToMat and read back in
 * rotationToAngles; both assume the order Rz * Ry * Rx, so the two must change together. The
 * affine functions add scale and shear on top of that pair, and distance reuses matToEuler for its
 * six values. No state is kept between calls.
 */
#include "sdk/core/Pose.h"

#include "sdk/core/NumberText.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

// Multiplying by it turns degrees into radians, dividing turns radians into degrees.
constexpr double kDegree = std::numbers::pi / 180.0;

Eigen::Vector3d rotationToAngles(const Eigen::Matrix3d& r) {
  // R = Rz * Ry * Rx: r(2,0) = -sin(ry), r(2,1) = cos(ry) sin(rx), r(2,2) = cos(ry) cos(rx),
  // r(1,0) = cos(ry) sin(rz), r(0,0) = cos(ry) cos(rz).
  const double sy = std::clamp(-r(2, 0), -1.0, 1.0);
  // Without the clamp above, an entry that rounding pushed just past 1 would make asin return NaN.
  const double ry = std::asin(sy);
  double rx = 0.0;
  double rz = 0.0;
  // The hypot equals |cos(ry)|; near 0 both atan2 calls below would work on rounding noise. For ry
  // = 90, rx = 30, rz = 50 the other branch reports rx = 0 and rz = 20, which is the same
  // rotation.
  if (std::hypot(r(2, 1), r(2, 2)) > 1e-12) {
    rx = std::atan2(r(2, 1), r(2, 2));
    rz = std::atan2(r(1, 0), r(0, 0));
  } else {
    // Gimbal lock: only rz -+ rx is defined; report it all as rz.
    rz = std::atan2(-r(0, 1), r(1, 1));
  }
  return Eigen::Vector3d(rx, ry, rz) / kDegree;
}

Eigen::Matrix3d shearMatrix(const Eigen::Vector3d& shear) {
  Eigen::Matrix3d sh = Eigen::Matrix3d::Identity();
  sh(0, 1) = shear[0];
  sh(0, 2) = shear[1];
  sh(1, 2) = shear[2];
  return sh;
}

// The inverse of a rigid pose, exact in its rotation block.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& pose) {
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d rt = pose.topLeftCorner<3, 3>().transpose();
  inverse.topLeftCorner<3, 3>() = rt;
  // x = R * y + t gives y = R^T * x - R^T * t. The transpose stands in for the inverse, so the
  // block must be a rotation.
  inverse.topRightCorner<3, 1>() = -rt * pose.topRightCorner<3, 1>();
  return inverse;
}

}  // namespace

Eigen::Matrix3d Pose::eulerToMat(const Eigen::Vector3d& angles) {
  const Eigen::Vector3d a = angles * kDegree;
  return (Eigen::AngleAxisd(a[2], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(a[1], Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(a[0], Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

Eigen::Matrix4d Pose::eulerToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& angles) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = eulerToMat(angles);
  m.topRightCorner<3, 1>() = t;
  return m;
}

Eigen::Matrix4d Pose::aboutCentre(const Eigen::Vector3d& t, const Eigen::Vector3d& angles,
                                  const Eigen::Vector3d& centre) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = eulerToMat(angles);
  // With a turn of 90 degrees about z, centre (10, 0, 0) and t = 0, the column is (10, 0, 0) - (0,
  // 10, 0) = (10, -10, 0), and the centre maps onto itself.
  m.topRightCorner<3, 1>() = centre - m.topLeftCorner<3, 3>() * centre + t;
  return m;
}

Eigen::Matrix4d Pose::eulerToMat(const std::vector<double>& values) {
  if (values.size() != 6)
    throw std::invalid_argument("Pose::eulerToMat: expected 6 values, got " + std::to_string(values.size()));
  return eulerToMat(Eigen::Vector3d(values[0], values[1], values[2]), Eigen::Vector3d(values[3], values[4], values[5]));
}

void Pose::matToEuler(const Eigen::Matrix4d& pose, Eigen::Vector3d& t, Eigen::Vector3d& angles) {
  t = pose.topRightCorner<3, 1>();
  angles = rotationToAngles(pose.topLeftCorner<3, 3>());
}

std::vector<double> Pose::matToEuler(const Eigen::Matrix4d& pose) {
  Eigen::Vector3d t, angles;
  matToEuler(pose, t, angles);
  return {t[0], t[1], t[2], angles[0], angles[1], angles[2]};
}

void Pose::matToAffine(const Eigen::Matrix4d& matrix, Eigen::Vector3d& t, Eigen::Vector3d& angles, Eigen::Vector3d& scale,
                 Eigen::Vector3d& shear, bool shearAfterScale) {
  t = matrix.topRightCorner<3, 1>();
  const Eigen::Matrix3d a = matrix.topLeftCorner<3, 3>();
  // a = Q * U with U upper triangular; Householder QR without pivoting keeps the column order.
  Eigen::HouseholderQR<Eigen::Matrix3d> qr(a);
  Eigen::Matrix3d q = qr.householderQ();
  // matrixQR() packs the Householder vectors below the diagonal, so only the upper triangle
  // belongs to U.
  Eigen::Matrix3d u = qr.matrixQR().triangularView<Eigen::Upper>();
  // Make the diagonal of U non-negative (flipping the matching column of Q), then move a
  // reflection out of Q into the z scale.
  for (int i = 0; i < 3; ++i) {
    // Negating row i of U together with column i of Q leaves the product Q * U unchanged.
    if (u(i, i) < 0) {
      u.row(i) *= -1.0;
      q.col(i) *= -1.0;
    }
  }
  // rotationToAngles needs a proper rotation, so Q must have determinant +1. A block diag(1, 1,
  // -1) ends with Q as the identity and scale (1, 1, -1).
  if (q.determinant() < 0) {
    u.row(2) *= -1.0;
    q.col(2) *= -1.0;
  }
  scale = u.diagonal();
  auto ratio = [](double num, double den) { return std::abs(den) > 1e-300 ? num / den : 0.0; };
  // With u(0, 0) = 2, u(1, 1) = 3 and u(0, 1) = 6, the first shear is 6 / 2 = 3 here and 6 / 3 = 2
  // in the other order. A zero divisor yields shear 0.
  if (shearAfterScale)  // U = S * Sh: rows divided by the scale
    shear = Eigen::Vector3d(ratio(u(0, 1), scale[0]), ratio(u(0, 2), scale[0]), ratio(u(1, 2), scale[1]));
  else  // U = Sh * S: columns divided by the scale
    shear = Eigen::Vector3d(ratio(u(0, 1), scale[1]), ratio(u(0, 2), scale[2]), ratio(u(1, 2), scale[2]));
  angles = rotationToAngles(q);
}

Eigen::Matrix4d Pose::affineToMat(const std::vector<double>& values, bool shearAfterScale) {
  // Values after the twelfth are ignored, whereas eulerToMat accepts a list of exactly six.
  if (values.size() < 12)
    throw std::invalid_argument("Pose::affineToMat: expected 12 values, got " + std::to_string(values.size()));
  const Eigen::Vector3d t(values[0], values[1], values[2]);
  const Eigen::Vector3d angles(values[3], values[4], values[5]);
  const Eigen::Matrix3d s = Eigen::Vector3d(values[6], values[7], values[8]).asDiagonal();
  const Eigen::Matrix3d sh = shearMatrix(Eigen::Vector3d(values[9], values[10], values[11]));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // The flag must match the one given to matToAffine for its values to rebuild the same matrix.
  m.topLeftCorner<3, 3>() = eulerToMat(angles) * (shearAfterScale ? Eigen::Matrix3d(s * sh) : Eigen::Matrix3d(sh * s));
  m.topRightCorner<3, 1>() = t;
  return m;
}

Eigen::Matrix4d Pose::shearMat(double a, double b, double c) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = shearMatrix(Eigen::Vector3d(a, b, c));
  return m;
}

Eigen::Matrix4d Pose::scaleMat(const Eigen::Vector3d& scale, bool inverse) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = (inverse ? Eigen::Vector3d(scale.cwiseInverse()) : scale).asDiagonal();
  return m;
}

void Pose::distance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double& translation, double& rotation,
                    std::vector<double>* six, bool worldFrame) {
  // If both poses turn 90 degrees about z, a sits at the origin and b at (1, 0, 0), the world form
  // gives the translation (1, 0, 0) and the other (0, -1, 0). The casts give both branches one
  // type.
  const Eigen::Matrix4d d = worldFrame ? Eigen::Matrix4d(b * a.inverse()) : Eigen::Matrix4d(a.inverse() * b);
  translation = d.topRightCorner<3, 1>().norm();
  const Eigen::Matrix3d r = d.topLeftCorner<3, 3>();
  // The angle from the trace, clamped against rounding just outside [-1, 1].
  const double cosine = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
  // A rotation's trace is 1 + 2 * cos(angle), so a trace of 1 means 90 degrees.
  rotation = std::acos(cosine) * 180.0 / std::numbers::pi;
  if (six)
    *six = matToEuler(d);
}

Eigen::Matrix4d Pose::interpolate(TransformationConvention convention, const Eigen::Matrix4d& a,
                                  const Eigen::Matrix4d& b, double t, double rotationFraction) {
  const double r = rotationFraction < 0.0 ? t : rotationFraction;
  // The end points return the input itself, since the trip through quaternions could change its
  // last digits.
  if (t == 0.0 && r == 0.0)
    return a;
  if (t == 1.0 && r == 1.0)
    return b;
  // Recurses once at most, as the inner call uses the other convention. Passing r is harmless even
  // when it is negative: it then equals t, and the inner call resolves it to t again.
  if (convention == TransformationConvention::FirstToSecond)
    return rigidInverse(interpolate(TransformationConvention::SecondToFirst, rigidInverse(a), rigidInverse(b), t, r));
  const Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
  const Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = qa.slerp(r, qb).toRotationMatrix();
  // Translation and rotation are blended independently: t = 0.25 with r = 0.5 covers a quarter of
  // the shift but half of the turn.
  m.topRightCorner<3, 1>() = (1.0 - t) * a.topRightCorner<3, 1>() + t * b.topRightCorner<3, 1>();
  return m;
}

std::string Pose::textForPerson(const Eigen::Matrix4d& matrix, std::string_view indent) {
  // Eigen stores matrices by column unless told otherwise; without this row-major copy, data()
  // would hand over the entries in transposed order.
  const Eigen::Matrix<double, 4, 4, Eigen::RowMajor> rows = matrix;
  return NumberText::rowsForPerson(rows.data(), 4, 4, indent);
}

}  // namespace Velkaron
