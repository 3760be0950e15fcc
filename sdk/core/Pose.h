#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// Placement of one coordinate frame in another.
///
/// A 4x4 matrix relating two named frames can be read in two directions; editors and files
/// that show such a matrix say which one they mean with a TransformationConvention.
///
/// Conversions between poses and their parameters (docs/sdk.md): translations in
/// millimetres, angles in degrees. Angles (rx, ry, rz) are rotations about the fixed x, y and
/// z axes, applied in this order:  R = Rz(rz) * Ry(ry) * Rx(rx).  matToEuler gives ry in
/// [-90, 90] and rx, rz in [-180, 180]; at ry = +-90 (gimbal lock) it reports rx = 0.
class VELKARON_CORE_EXPORT Pose {
public:
  Pose() = delete;

  /// Direction of a matrix between a first and a second named frame (values fixed, see
  /// docs/sdk.md).
  enum class TransformationConvention : int {
    /// The matrix maps coordinates of the first frame into the second.
    FirstToSecond = 0,
    /// The matrix maps coordinates of the second frame into the first; the data model's
    /// poses read this way (a calibration maps image coordinates into the tracker sensor's).
    SecondToFirst = 1,
  };

  /// A matrix for a person to read (log lines, messages): its four rows on four lines, each
  /// starting with `indent`, the entries to six significant digits with no "-0" or rounding
  /// noise (NumberText::rowsForPerson). Files keep every digit (PropertyValue).
  static std::string textForPerson(const Eigen::Matrix4d& matrix, std::string_view indent = "");

  /// The rotation of the angles (degrees).
  static Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& angles);
  /// The rigid pose with translation `t` and the rotation of `angles`.
  static Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& angles);
  /// The rigid motion that turns by `angles` about `centre` and then moves by `t`:
  /// x -> R (x - centre) + centre + t. Registrations vary a pose this way, so that a turn does
  /// not swing the data away from where it lies.
  static Eigen::Matrix4d aboutCentre(const Eigen::Vector3d& t, const Eigen::Vector3d& angles,
                                     const Eigen::Vector3d& centre);
  /// The rigid pose of six values (tx, ty, tz, rx, ry, rz); throws std::invalid_argument for
  /// a list of another length.
  static Eigen::Matrix4d eulerToMat(const std::vector<double>& values);

  /// Translation and angles of a rigid pose (the inverse of eulerToMat). The upper-left
  /// block must be a rotation; use matToAffine for anything else.
  static void matToEuler(const Eigen::Matrix4d& pose, Eigen::Vector3d& t, Eigen::Vector3d& angles);
  /// The six values (tx, ty, tz, rx, ry, rz) of a rigid pose.
  static std::vector<double> matToEuler(const Eigen::Matrix4d& pose);

  /// Splits an affine matrix into translation, rotation angles, scale and shear such that
  ///     block = R * Sh * S          (shearAfterScale = false: scale applied first)
  ///     block = R * S * Sh          (shearAfterScale = true)
  /// with S = diag(scale) and Sh the unit upper-triangular shear
  ///     [1 shear0 shear1; 0 1 shear2; 0 0 1].
  /// Scales are positive except for a reflection, which the z scale carries (negative).
  /// A singular block gives a zero scale on the dependent axes and no shear towards them.
  static void matToAffine(const Eigen::Matrix4d& matrix, Eigen::Vector3d& t, Eigen::Vector3d& angles,
                          Eigen::Vector3d& scale, Eigen::Vector3d& shear, bool shearAfterScale);
  /// The matrix of twelve values (t, angles, scale, shear) in the layout of matToAffine;
  /// throws std::invalid_argument for fewer than twelve values.
  static Eigen::Matrix4d affineToMat(const std::vector<double>& values, bool shearAfterScale);

  /// The rigid pose a fraction `t` of the way from `a` to `b`: the translation linearly, the
  /// rotation by quaternion slerp (the shorter way) at `rotationFraction`, or at `t` when
  /// `rotationFraction` is negative. Returns exactly `a` when both fractions are 0 and exactly
  /// `b` when both are 1; fractions outside [0, 1] extrapolate.
  ///
  /// `convention` says which way the matrices read (docs/sdk.md): SecondToFirst interpolates
  /// the poses as given (translation = the matrix's last column); FirstToSecond interpolates
  /// their inverses and returns the inverse of the result, so the path is the same motion seen
  /// from the other frame. The upper-left blocks must be rotations.
  /// The unit upper-triangular shear [1 a b; 0 1 c; 0 0 1] as a 4x4 matrix (the shear of
  /// matToAffine).
  static Eigen::Matrix4d shearMat(double a, double b, double c);
  /// The scaling diag(scale); with `inverse` its inverse diag(1 / scale).
  static Eigen::Matrix4d scaleMat(const Eigen::Vector3d& scale, bool inverse);

  /// How far pose `b` lies from pose `a`: with D = inverse(a) * b (b seen from a's frame; with
  /// `worldFrame` D = b * inverse(a), the change seen from the world), `six` receives the six
  /// values (tx, ty, tz, rx, ry, rz) of D, `translation` the length of D's translation (mm)
  /// and `rotation` the angle of D's rotation (degrees). `six` may be null.
  static void distance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double& translation, double& rotation,
                       std::vector<double>* six, bool worldFrame);

  static Eigen::Matrix4d interpolate(TransformationConvention convention, const Eigen::Matrix4d& a,
                                     const Eigen::Matrix4d& b, double t, double rotationFraction = -1.0);
};

}  // namespace Velkaron
