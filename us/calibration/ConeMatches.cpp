/*
 * Turns a pair of tips into the three linear equations of its match, extending all four vectors
 * together so that one index names the same match in each.
 */
#include "us/calibration/ConeMatches.h"

namespace Velkaron::US::Cones {

void Matches::add(const Tip& a, const Tip& b) {
  firstTips.push_back(a);
  secondTips.push_back(b);
  const Eigen::Matrix3d ra = a.rawPose.topLeftCorner<3, 3>();
  const Eigen::Matrix3d rb = b.rawPose.topLeftCorner<3, 3>();
  Block block;
  block.leftCols<3>() = a.imagePosition.x() * ra - b.imagePosition.x() * rb;
  block.middleCols<3>(3) = a.imagePosition.y() * ra - b.imagePosition.y() * rb;
  block.rightCols<3>() = ra - rb;
  blocks.push_back(block);
  // The translations change sides, hence b minus a here against a minus b in the block.
  rightHandSides.push_back(b.rawPose.topRightCorner<3, 1>() - a.rawPose.topRightCorner<3, 1>());
}

}  // namespace Velkaron::US::Cones
