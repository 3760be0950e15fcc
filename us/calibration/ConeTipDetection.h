#pragma once

#include "us/calibration/ConeMatches.h"
#include "us/calibration/ConeTip.h"
#include "us/calibration/TrackedCone.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {
class UltrasoundSweep;
}

namespace Velkaron::US::Cones {

/// Finds the tips of a sweep's cone tracks and pairs tips of equal height across sweeps.
class VELKARON_US_EXPORT ConeTipDetection {
public:
  struct Settings {
    /// Width of the moving average over a track's heights (at least 1 is used).
    int smoothing = 5;
    /// Detections a track needs.
    int minFrames = 10;
    /// Scales the least tip height, 15 label-map pixels.
    double phantomScale = 1.0;
  };

  explicit ConeTipDetection(Settings settings) : m_settings(settings) {}

  /// The tips of the tracks of sweep `sweepIndex` whose label map is `labelMap`: per track the
  /// middle frame of the window of greatest mean height (the last of equal maxima), its top
  /// pixel in image millimetres, placed in the world with the sweep's frame matrix, and the raw
  /// tracking pose that frame matrix is made of. Tracks with too few detections, too low, or
  /// whose tip lies outside the sweep's frame geometry are skipped with a warning. Accepted
  /// tracks are appended to `accepted` when given.
  std::vector<Tip> detectTips(const UltrasoundSweep& sweep, int sweepIndex, const SharedImageSet& labelMap,
                              const std::vector<TrackedCone>& tracks,
                              std::vector<TrackedCone>* accepted = nullptr) const;

  /// Every pair of tips of different sweeps whose heights differ by at most `heightEps`, in
  /// list order (first tip ascending, then second). `debugMode` logs whether the world
  /// positions of a pair lie within 10 mm.
  static Matches matchTips(const std::vector<Tip>& tips, double heightEps, bool debugMode = false);

  /// The log line of a tip found: where it lies in its frame (image millimetres), the frame
  /// and sweep it was found on, its height (label-map pixels) and the detections of its track.
  static std::string tipFoundText(const Eigen::Vector3d& position, double height, int frame, int sweepIndex,
                                  int detections);

private:
  /// The greatest moving average and its window start; (0, 0) without any window.
  std::pair<double, int> bestWindow(const std::vector<double>& heights, int n) const;

  Settings m_settings;
};

}  // namespace Velkaron::US::Cones
