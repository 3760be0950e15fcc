#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

/// A calibration split into its rigid part and the scale of its image axes.
///
/// Calibrations made by other tools often map pixel indices rather than millimetres: their
/// image-axis columns then carry the pixel size as their length, and the matrix is no
/// rigid transformation. Importers divide that scale out of the columns (the caller moves it
/// into the frames' pixel spacing, so every pixel keeps its place) and look at what remains:
/// a remainder within kSnapTolerance of a rotation, as a matrix written with a few decimals
/// is, is replaced by the nearest rotation (the calibration store checks rigidity far more
/// tightly); a larger remainder (a shear) is kept as it is and reported.
class VELKARON_US_EXPORT CalibrationScale {
public:
  /// How close to 1 a column length or a singular value must be to count as unit.
  static constexpr double kSnapTolerance = 1e-6;

  /// Splits `calibration`. A matrix with a column of zero, negative or non-finite length is
  /// left alone (valid() is false).
  explicit CalibrationScale(const Eigen::Matrix4d& calibration);

  /// False when the columns could not be normalised; matrix() is then the input.
  bool valid() const { return m_valid; }
  /// The lengths of the three columns of the upper-left block; (1, 1, 1) when they are unit
  /// within kSnapTolerance.
  const Eigen::Vector3d& scale() const { return m_scale; }
  /// True when an image-axis column (x or y) is not of unit length: the pixel size is in it.
  bool scalesImageAxes() const;
  /// The calibration with its columns divided by their lengths, snapped to the nearest
  /// rotation when that is within kSnapTolerance; the translation is unchanged.
  const Eigen::Matrix4d& matrix() const { return m_matrix; }
  /// How far the normalised block is from a rotation: the largest |singular value - 1|
  /// before snapping.
  double distanceFromRigid() const { return m_distance; }
  /// True when the normalised block was replaced by the nearest rotation.
  bool snapped() const { return m_snapped; }
  /// True when what remains after normalising is still no rotation (it is kept as it is).
  bool sheared() const { return m_valid && !m_snapped && m_distance > kSnapTolerance; }

private:
  Eigen::Matrix4d m_matrix;
  Eigen::Vector3d m_scale = Eigen::Vector3d::Ones();
  double m_distance = 0.0;
  bool m_valid = false;
  bool m_snapped = false;
};

}  // namespace Velkaron::US
