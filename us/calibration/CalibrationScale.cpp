#include "us/calibration/CalibrationScale.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

CalibrationScale::CalibrationScale(const Eigen::Matrix4d& calibration) : m_matrix(calibration) {
  const Eigen::Matrix3d block = calibration.topLeftCorner<3, 3>();
  const Eigen::Vector3d lengths = block.colwise().norm().transpose();
  if (!lengths.allFinite() || !(lengths.minCoeff() > 0.0) || !calibration.allFinite())
    return;
  m_valid = true;
  for (int c = 0; c < 3; ++c)
    if (std::abs(lengths[c] - 1.0) > kSnapTolerance)
      m_scale[c] = lengths[c];

  // Columns within the tolerance of unit length are normalised too: that is part of the
  // snapping and moves no pixel by more than the tolerance.
  Eigen::Matrix3d normalised = block;
  for (int c = 0; c < 3; ++c)
    normalised.col(c) /= lengths[c];

  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(normalised, Eigen::ComputeFullU | Eigen::ComputeFullV);
  for (int i = 0; i < 3; ++i)
    m_distance = std::max(m_distance, std::abs(svd.singularValues()[i] - 1.0));
  if (m_distance <= kSnapTolerance) {
    // The nearest orthogonal matrix; a reflection stays one (its determinant is kept).
    normalised = svd.matrixU() * svd.matrixV().transpose();
    m_snapped = true;
  }
  m_matrix.topLeftCorner<3, 3>() = normalised;
}

bool CalibrationScale::scalesImageAxes() const { return m_valid && (m_scale[0] != 1.0 || m_scale[1] != 1.0); }

}  // namespace Velkaron::US
