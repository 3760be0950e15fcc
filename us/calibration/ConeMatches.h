#pragma once

#include "us/calibration/ConeTip.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron::US::Cones {

/// Pairs of tips taken for the same physical cone, seen in two sweeps, each as three linear
/// equations in the unknowns u = (c0, c1, t) of the calibration: its first two rotation
/// columns and its translation. With R, T the rotation and translation of a tip's raw pose
/// and (x, y) its image position, block * u = rhs says that both tips land on one world point:
///     R_a (x_a c0 + y_a c1 + t) + T_a = R_b (x_b c0 + y_b c1 + t) + T_b.
/// (A registration common to both sweeps leaves that point's equality unchanged.)
class VELKARON_US_EXPORT Matches {
public:
  using Block = Eigen::Matrix<double, 3, 9>;

  void add(const Tip& a, const Tip& b);
  size_t size() const { return blocks.size(); }

  std::vector<Block> blocks;
  std::vector<Eigen::Vector3d> rightHandSides;
  std::vector<Tip> firstTips;
  std::vector<Tip> secondTips;
};

}  // namespace Velkaron::US::Cones
