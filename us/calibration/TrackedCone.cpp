/*
 * Follows a cone from frame to frame by the overlap of its bounding boxes, where each added frame
 * becomes the reference for the next match.
 */
#include "us/calibration/TrackedCone.h"

namespace Velkaron::US::Cones {

TrackedCone::TrackedCone(int sweepIndex_, int frame, double height, const Geometry::AlignedRectangle2D& box,
                         const Eigen::Vector3d& top)
    : sweepIndex(sweepIndex_), lastFrame(frame), frames{frame}, heights{height}, tops{top}, lastBox(box) {}

double TrackedCone::scoreMatch(int frame, const Geometry::AlignedRectangle2D& box) const {
  // With lastFrame 10, frames 11 and 12 can score and frame 13 cannot.
  if (frame == lastFrame || frame >= lastFrame + 3 || box.area() <= 0.0)
    return 0.0;
  const auto common = Geometry::intersection(lastBox, box);
  // A 10 x 10 box of which 6 x 10 lies inside the last box scores 0.6.
  return common ? common->area() / box.area() : 0.0;
}

void TrackedCone::addFrame(int frame, double height, const Geometry::AlignedRectangle2D& box,
                           const Eigen::Vector3d& top) {
  frames.push_back(frame);
  heights.push_back(height);
  tops.push_back(top);
  lastFrame = frame;
  lastBox = box;
}

}  // namespace Velkaron::US::Cones
