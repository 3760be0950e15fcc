#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Velkaron {
class Selection;
class Slice;
}  // namespace Velkaron

namespace Velkaron::US {

/// The geometry of orthogonal reconstruction on one plane, shared by the GPU renderer
/// (GlSweepReconstruction) and the CPU compounding (CpuSweepCompounding), so that both fill
/// the same strips from the same frames.
///
/// Each selected frame the plane cuts gives a line (its two ends in world millimetres and in
/// frame texture coordinates); the strip between the lines of two consecutive cut frames is
/// filled by interpolating the two frames.
class VELKARON_US_EXPORT OrthogonalStrips {
public:
  /// A frame rectangle's corners as GlSweepReconstruction::FourCorners gives them.
  using FourCorners = std::array<Eigen::Vector3d, 4>;

  /// The lines of intersection: two points per entry of `frames` (cut frames in ascending
  /// order), consecutive lines running the same way so that the strip between them does not
  /// twist.
  struct Lines {
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2d> texCoords;
    std::vector<int> frames;
    void clear();
  };

  /// One strip: frame 1's line from a1 to b1, frame 2's from a2 to b2, with each end's frame
  /// texture coordinate.
  struct Strip {
    int frame1 = 0;
    int frame2 = 0;
    Eigen::Vector3d a1, b1, a2, b2;
    Eigen::Vector2d tcA1, tcB1, tcA2, tcB2;
  };

  /// Which strips are drawn: a gap larger than `maxDistance` (mm, at either end) between two
  /// lines leaves the strip out, unless the distance is automatic and the two frames are
  /// neighbours; strips across the boundary of two joined sweeps (`sweepBoundaries`: the last
  /// frame of each sweep but the last) never are.
  struct Rules {
    double maxDistance = 0.0;
    bool automaticMaxDistance = true;
    const std::vector<int>* sweepBoundaries = nullptr;
  };

  /// Fills `lines` (cleared first) with the lines where `slice`'s plane cuts the selected
  /// frames (an empty selection means every frame).
  static void intersect(const std::vector<FourCorners>& corners, const Selection& selection, const Slice& slice,
                        Lines& lines);
  /// Fills `strips` (cleared first) with the strips between consecutive lines that the rules
  /// keep.
  static void strips(const Lines& lines, const Rules& rules, std::vector<Strip>& strips);
};

}  // namespace Velkaron::US
