#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron::US {

/// Where two files of a recording give its frames different poses (a recording folder's tool
/// poses and the frame poses its export stored): the frames whose poses differ by more than the
/// rounding of the files' numbers and of the conversions between them, and how far apart they
/// are at most. Frames are counted from 0, as the sweep counts them.
class VELKARON_US_EXPORT FramePoseDifferences {
public:
  /// How far two poses of one frame may lie apart and still count as the same: far above what
  /// the files' exact numbers and a rotation vector's round trip leave (1e-12 mm), far below any
  /// edit a person makes.
  static constexpr double kToleranceMm = 1e-6;
  static constexpr double kToleranceDegrees = 1e-7;

  /// Compares pose i of `a` with pose i of `b`, for the frames both hold.
  FramePoseDifferences(const std::vector<Eigen::Matrix4d>& a, const std::vector<Eigen::Matrix4d>& b);

  bool any() const { return m_count > 0; }
  /// The frames that differ: "frame 10", "frames 10 and 11", "frames 0, 1, ..., 9 and 90 more",
  /// each with " (counted from 0)".
  std::string framesText() const;
  /// The largest distance of two poses' origins (millimetres) and the largest angle between
  /// their rotations (degrees) among the frames that differ.
  double largestDistanceMm() const { return m_largestDistanceMm; }
  double largestAngleDegrees() const { return m_largestAngleDegrees; }

private:
  std::vector<int> m_listed;
  int m_count = 0;
  double m_largestDistanceMm = 0.0;
  double m_largestAngleDegrees = 0.0;
};

}  // namespace Velkaron::US
