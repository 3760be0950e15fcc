/*
 * Reduces each cone track to a single tip and pairs tips of similar height from different sweeps.
 * detectTips smooths the heights of a track, takes the detection in the middle of the best window
 * and turns its top pixel into image and world positions. Each tip also carries the raw pose of
 * its frame, from which matchTips builds the calibration equations through Matches::add. A track's
 * heights, frames and tops are read with one shared index.
 */
#include "us/calibration/ConeTipDetection.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/NumberText.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace Velkaron::US::Cones {

namespace {

constexpr const char* kTipCategory = "UltrasoundConeCalibrationAlgorithm";

// Pixel (column, row, slice) of a label-map frame to millimetres with the origin at the
// image centre.
Eigen::Vector3d imagePosition(const SharedImage& frame, const Eigen::Vector3d& pixel) {
  // The half pixel refers positions to pixel centres: with 640 columns of 0.1 mm, column 0 lies at
  // (0 - 320 + 0.5) * 0.1 = -31.95 mm and column 639 at +31.95 mm. In a frame of one slice, slice
  // 0 gives z = 0.
  const Eigen::Vector3d& spacing = frame.descriptor().spacing();
  const Eigen::Vector3d size(frame.width(), frame.height(), frame.slices());
  return spacing.cwiseProduct(pixel - size / 2.0 + Eigen::Vector3d::Constant(0.5));
}

}  // namespace

std::string ConeTipDetection::tipFoundText(const Eigen::Vector3d& position, double height, int frame, int sweepIndex,
                                           int detections) {
  return fmt::format("Found tip at [{}] mm on frame {} of sweep {} (both counted from 0), {} pixels high, from {} "
                     "detection{}",
                     NumberText::forPerson(position.data(), 3), frame, sweepIndex, NumberText::forPerson(height),
                     detections, detections == 1 ? "" : "s");
}

std::pair<double, int> ConeTipDetection::bestWindow(const std::vector<double>& heights, int n) const {
  double best = 0.0;
  int bestStart = 0;
  bool any = false;
  // Only full windows count, so fewer heights than n give no window at all. For n = 3 and heights
  // 1, 4, 4, 4, 4, 1 the means are 3, 4, 4, 3, and start 2 wins.
  for (int k = 0; k + n <= static_cast<int>(heights.size()); ++k) {
    double sum = 0.0;
    for (int j = k; j < k + n; ++j)
      sum += heights[static_cast<size_t>(j)];
    const double mean = sum / n;
    if (!any || mean >= best) {  // the last of equal maxima wins
      best = mean;
      bestStart = k;
      any = true;
    }
  }
  return {best, bestStart};
}

std::vector<Tip> ConeTipDetection::detectTips(const UltrasoundSweep& sweep, int sweepIndex,
                                              const SharedImageSet& labelMap, const std::vector<TrackedCone>& tracks,
                                              std::vector<TrackedCone>* accepted) const {
  // The window width is a divisor in bestWindow, so it must not be 0.
  const int n = std::max(1, m_settings.smoothing);
  const std::unique_ptr<FrameGeometry> geometry = sweep.frameGeometry(CoordinateSystem::Image);
  std::vector<Tip> tips;
  for (const TrackedCone& track : tracks) {
    const int d = static_cast<int>(track.heights.size());
    if (d < m_settings.minFrames) {
      Log::warning(kTipCategory, fmt::format("Skipped cone because it had only {} detection{}", d, d == 1 ? "" : "s"));
      continue;
    }
    const auto [height, start] = bestWindow(track.heights, n);
    // With a positive scale this also drops tracks shorter than the window, for which bestWindow
    // gives height 0, before the start is used as an index.
    if (height < 15.0 * m_settings.phantomScale) {
      Log::warning(kTipCategory, "Skipped cone because height is too low (" + NumberText::forPerson(height) + " pixels)");
      continue;
    }
    // The centre of the window, not its highest detection: start 7 gives index 9 for n = 5, and
    // index 8, the lower of the two middle ones, for n = 4.
    const size_t middle = static_cast<size_t>(start + (n - 1) / 2);
    // The index counts detections of the track, while g is the frame number. They differ as soon
    // as a track starts late or misses a frame.
    const int g = track.frames[middle];
    const SharedImage* frame = labelMap.get(g);
    if (!frame || g >= sweep.size()) {
      Log::warning(kTipCategory, fmt::format("Skipped cone because its frame {} (counted from 0) is not in sweep {}", g,
                                             sweepIndex));
      continue;
    }
    const Eigen::Vector3d position = imagePosition(*frame, track.tops[middle]);
    // The geometry was requested in image coordinates, the same centred millimetres as the
    // position.
    if (!geometry->contains(position.head<2>())) {
      Log::warning(kTipCategory, "Skipped cone because tip is outside of frame geometry");
      continue;
    }
    Tip tip;
    tip.sweepIndex = sweepIndex;
    tip.frame = g;
    tip.imagePosition = position;
    tip.worldPosition = Math::transformPointAffine(sweep.matrixToWorld(g), position);
    tip.height = height;
    // The raw pose the frame matrix above is made of (by time or by index, with temporal
    // offset and reference), so that tip and pose describe the same instant.
    tip.rawPose = sweep.rawMatrix(g);
    tips.push_back(tip);
    Log::info(kTipCategory, tipFoundText(position, height, g, sweepIndex, d));
    // Appended together with the tip, so a list that was empty at the start has the track of each
    // returned tip at the same index.
    if (accepted)
      accepted->push_back(track);
  }
  return tips;
}

Matches ConeTipDetection::matchTips(const std::vector<Tip>& tips, double heightEps, bool debugMode) {
  Matches matches;
  for (size_t a = 0; a < tips.size(); ++a) {
    // Starting at a + 1 takes each pair once, but a tip may join several matches. With heights 40
    // in one sweep and 41 and 43 in another, a tolerance of 2 pairs only 40 with 41.
    for (size_t b = a + 1; b < tips.size(); ++b) {
      const Tip& first = tips[a];
      const Tip& second = tips[b];
      if (first.sweepIndex == second.sweepIndex || std::abs(first.height - second.height) > heightEps)
        continue;
      if (debugMode) {
        // This affects the log only; the pair is added either way. The world positions stem from
        // the sweep matrices at detection time, so the verdict is only as good as the calibration
        // they contained.
        const bool good = (first.worldPosition - second.worldPosition).norm() < 10.0;
        Log::info(kTipCategory, "Match good: " + std::string(good ? "1" : "0") +
                                 " heights: " + NumberText::forPerson(first.height) + " " +
                                 NumberText::forPerson(second.height));
      } else {
        Log::info(kTipCategory, "Matched cones with heights: " + NumberText::forPerson(first.height) + " " +
                                 NumberText::forPerson(second.height));
      }
      matches.add(first, second);
    }
  }
  return matches;
}

}  // namespace Velkaron::US::Cones
