#pragma once

#include "us/calibration/TrackedCone.h"
#include "us/UsExport.h"

#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US::Cones {

/// Turns the label map of a cone-phantom sweep (one unsigned 8-bit frame per sweep frame,
/// label 1 on the phantom's base, other non-zero labels on the cones) into cone tracks.
///
/// Phase 1 finds the base of every frame as a straight line (a robust fit with a 2-pixel
/// inlier band through at least minBase pixels of label 1) and clears every label lying more
/// than 2 pixels beyond it, on the far side from the cones. Phase 2 splits the cone pixels of
/// each frame with a base into 8-connected components, links each to the track whose last box
/// covers most of the component's box (first track on ties; see TrackedCone::scoreMatch),
/// relabels its pixels in the label map with the track number + 2 (0 for components that
/// continue no track) and records components of at least 25 x phantomScale pixels in their
/// track, or as a new track.
///
/// Boxes are pixel cells: a component covering columns a..b and rows c..d has the box
/// (a, c) - (b + 1, d + 1), so that a cone one pixel wide still has an area. Track labels
/// stop at 255: the 254th and later tracks all carry 255 rather than wrapping around to the
/// base's or the background's label.
class VELKARON_US_EXPORT ConeDetection {
public:
  /// Throws std::invalid_argument unless `phantomScale` is finite and positive.
  explicit ConeDetection(double phantomScale = 1.0);

  /// The tracks of sweep `sweepIndex`, in order of creation; changes the label map as above.
  /// Throws std::invalid_argument for a frame that is not unsigned 8-bit with one channel and
  /// one slice, std::overflow_error for a frame of more than 65535 cone components.
  std::vector<TrackedCone> detectCones(SharedImageSet& labelMap, int sweepIndex) const;

  /// Base pixels (and line inliers) a frame needs: the frame width, at most 150 x scale.
  int minBase(const SharedImageSet& labelMap) const;

private:
  double m_phantomScale;
};

}  // namespace Velkaron::US::Cones
