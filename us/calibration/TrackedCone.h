#pragma once

#include "sdk/core/AlignedRectangle2D.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron::US::Cones {

/// One cone of a cone phantom followed over the frames of a sweep's label map: per frame the
/// greatest height of its cross-section above the phantom's base (label-map pixels) and the
/// pixel where that height is reached, and the bounding box of its last cross-section, by
/// which the next frame's cross-sections are linked to it.
class VELKARON_US_EXPORT TrackedCone {
public:
  TrackedCone(int sweepIndex, int frame, double height, const Geometry::AlignedRectangle2D& box,
              const Eigen::Vector3d& top);

  /// How well a cross-section with bounding box `box` in `frame` continues this track: the
  /// part of `box` covered by the last box (0 .. 1). 0 for the track's own last frame and for
  /// frames two or more past it, so a track bridges at most one frame without a match; 0 for
  /// an empty `box`.
  double scoreMatch(int frame, const Geometry::AlignedRectangle2D& box) const;
  void addFrame(int frame, double height, const Geometry::AlignedRectangle2D& box, const Eigen::Vector3d& top);

  int sweepIndex;
  int lastFrame;
  std::vector<int> frames;
  std::vector<double> heights;
  /// (column, row, 0) of the highest pixel, one per frame.
  std::vector<Eigen::Vector3d> tops;
  Geometry::AlignedRectangle2D lastBox;
};

}  // namespace Velkaron::US::Cones
