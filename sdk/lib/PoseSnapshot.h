#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

class Data;

/// The poses of a data item as they stand, to put it back there bit for bit.
///
/// Undoing a move by its inverse (DataPose::applyWorldChange) lands within rounding of the
/// start, which a file then stores as a change. The snapshot keeps what DataPose moves: the
/// registration of a tracking sequence with samples, else each frame's matrix, else the item's
/// matrix, and restore() writes those values back. Links over the item (LinkPose) follow as
/// they follow any other move.
class VELKARON_LIB_EXPORT PoseSnapshot {
public:
  explicit PoseSnapshot(const Data& data);
  /// Puts `data`, the item the snapshot was taken of, back where it stood then.
  void restore(Data& data) const;

private:
  enum class Kind { TrackingRegistration, FrameMatrices, ItemMatrix };
  Kind m_kind;
  std::vector<Eigen::Matrix4d> m_poses;
};

}  // namespace Velkaron
