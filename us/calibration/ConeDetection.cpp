/*
 * Finds the cones of a label map and links them over frames into tracks, rewriting the labels as
 * it goes. detectCones passes over the frames twice: findBase first fits a base line per frame and
 * clears what lies beyond it, then trackFrame splits the remaining cone pixels into components and
 * hands each to a track. The base lines, indexed by frame, carry the first pass into the second.
 * The track list grows during the second pass, so each frame is compared with tracks that earlier
 * frames started.
 */
#include "us/calibration/ConeDetection.h"

#include "sdk/core/Line2DReferenceShape.h"
#include "sdk/core/LineFit.h"
#include "sdk/core/Log.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace Velkaron::US::Cones {

namespace {

constexpr const char* kCategory = "UltrasoundConeCalibrationAlgorithm";
constexpr unsigned char kBaseLabel = 1;
constexpr int kHighestTrackLabel = 255;

using Labels = TypedImage<unsigned char>;

Labels& labelFrame(SharedImageSet& labelMap, int f) {
  // A null memory image also casts to null, so it ends in the same exception as a wrong pixel
  // type.
  auto* labels = dynamic_cast<Labels*>(labelMap.mem(f));
  if (!labels || labels->channels() != 1 || labels->slices() != 1)
    throw std::invalid_argument("Cone detection: frame " + std::to_string(f) +
                                " of the label map is not an unsigned 8-bit single-channel 2D image");
  return *labels;
}

// Phase 1: the base line of one frame, after clearing the labels beyond it; none when the
// frame has too few base pixels on one line.
std::optional<Seg::Line2DReferenceShape> findBase(Labels& labels, int f, int minBase) {
  std::vector<Eigen::Vector2d> points;
  for (int y = 0; y < labels.height(); ++y)
    for (int x = 0; x < labels.width(); ++x)
      if (labels.at(x, y) == kBaseLabel)
        points.emplace_back(x, y);
  // Checked before the fit, so that the line fit gets at least minBase points, which is never less
  // than two.
  if (static_cast<int>(points.size()) < minBase) {
    Log::debug(kCategory, "Skipping frame " + std::to_string(f) + " because base was not found " +
                              std::to_string(points.size()));
    return std::nullopt;
  }
  Eigen::Vector3d line;
  std::vector<int> inliers;
  Geometry::fitLineRANSAC(points, line, inliers, 2.0);
  // The count is repeated on the inliers because base pixels may be scattered: with 150 needed,
  // 200 base pixels of which 120 lie on the line are still refused.
  if (static_cast<int>(inliers.size()) < minBase) {
    Log::debug(kCategory, "Skipping frame " + std::to_string(f) + " because base was not found");
    return std::nullopt;
  }
  std::vector<Eigen::Vector2d> onLine;
  onLine.reserve(inliers.size());
  for (int i : inliers)
    onLine.push_back(points[static_cast<size_t>(i)]);
  Seg::Line2DReferenceShape base(onLine);

  // In the base line's coordinates y grows away from the cones, so cone pixels have negative y and
  // pixels more than 2 beyond the line are cleared, whatever their label. Both refusals return
  // earlier, so a frame without a base keeps its labels unchanged.
  for (int y = 0; y < labels.height(); ++y)
    for (int x = 0; x < labels.width(); ++x)
      if (base.toReference(Eigen::Vector3d(x, y, 0)).y() > 2.0)
        labels.at(x, y) = 0;
  return base;
}

// The index of the track that a component with box `box` in frame `f` continues; none when
// no track scores above 0.
std::optional<size_t> trackToContinue(const std::vector<TrackedCone>& tracks, int f,
                                      const Geometry::AlignedRectangle2D& box) {
  std::optional<size_t> best;
  double bestScore = 0.0;
  for (size_t k = 0; k < tracks.size(); ++k) {
    const double score = tracks[k].scoreMatch(f, box);
    // The strict comparison keeps the earliest of equally good tracks, and the start at 0 leaves a
    // component without overlap unassigned.
    if (score > bestScore) {
      bestScore = score;
      best = k;
    }
  }
  return best;
}

// The highest point of one component: its distance above the base line in pixels, and the pixel
// where it was reached.
struct Peak {
  double height = 0.0;
  Eigen::Vector3d top = Eigen::Vector3d::Zero();
};

// Relabels the pixels of component `c` (label `newLabel`) and finds its highest pixel above
// the base: the first in scan order with a height above all before it, starting from 0.
Peak relabelComponent(Labels& labels, const TypedImage<unsigned short>& components, unsigned short c,
                      const ConnectivityAnalysis::ComponentBox& cell, const Seg::Line2DReferenceShape& base,
                      unsigned char newLabel) {
  Peak peak;
  peak.top = Eigen::Vector3d(cell.minX, cell.minY, 0);
  bool first = true;
  for (int y = cell.minY; y <= cell.maxY; ++y) {
    for (int x = cell.minX; x <= cell.maxX; ++x) {
      // Boxes of different components can overlap, so the component number decides, not the box.
      if (components.at(x, y) != c)
        continue;
      labels.at(x, y) = newLabel;
      const Eigen::Vector3d pixel(x, y, 0);
      // A component with no pixel above the base line never beats height 0. Its top is then its
      // first pixel in scan order, not the box corner, which need not belong to the component.
      if (first) {
        peak.top = pixel;
        first = false;
      }
      // Negated because the cones lie on the negative side of the base line.
      const double height = -base.toReference(pixel).y();
      if (height > peak.height) {
        peak.height = height;
        peak.top = pixel;
      }
    }
  }
  return peak;
}

// Phase 2 for one frame with a base: components, their tracks and their new labels.
void trackFrame(Labels& labels, int f, int sweepIndex, const Seg::Line2DReferenceShape& base, double minPixels,
                std::vector<TrackedCone>& tracks) {
  // Works on a copy without the base label, so that cones standing on the base are not joined
  // through it.
  Labels cones(labels.width(), labels.height());
  for (int y = 0; y < labels.height(); ++y)
    for (int x = 0; x < labels.width(); ++x)
      cones.at(x, y) = labels.at(x, y) == kBaseLabel ? 0 : labels.at(x, y);

  TypedImage<unsigned short> components(labels.width(), labels.height());
  const int count = ConnectivityAnalysis::computeConnectedComponents(cones, components, 8);
  // Boxes are indexed by component number, which starts at 1; entry 0 is not used here.
  const auto boxes = ConnectivityAnalysis::componentBoxes(components, count);
  for (int c = 1; c <= count; ++c) {
    const ConnectivityAnalysis::ComponentBox& cell = boxes[static_cast<size_t>(c)];
    const Geometry::AlignedRectangle2D box(Eigen::Vector2d(cell.minX, cell.minY),
                                          Eigen::Vector2d(cell.maxX + 1, cell.maxY + 1));
    // The list already holds what earlier components of this same frame added to it.
    const std::optional<size_t> k = trackToContinue(tracks, f, box);
    // Labels 0 and 1 mean background and base, so track 0 gets label 2 and track 253 gets 255.
    // Track 254 would need 256, which would wrap to 0 in 8 bits, hence the cap before the cast.
    const unsigned char newLabel =
        k ? static_cast<unsigned char>(std::min<size_t>(*k + 2, kHighestTrackLabel)) : 0;
    // Relabelling comes before the size check, so a component too small to be recorded still loses
    // its old label. The component that starts a new track is cleared to 0 in that frame; the
    // track's label appears from its next component on.
    const Peak peak = relabelComponent(labels, components, static_cast<unsigned short>(c), cell, base, newLabel);
    if (static_cast<double>(cell.pixels) < minPixels)
      continue;
    if (k)
      tracks[*k].addFrame(f, peak.height, box, peak.top);
    else
      tracks.emplace_back(sweepIndex, f, peak.height, box, peak.top);
  }
}

}  // namespace

ConeDetection::ConeDetection(double phantomScale) : m_phantomScale(phantomScale) {
  // The scale feeds both the base length and the least component size, so NaN, infinity and values
  // up to 0 are refused here once.
  if (!std::isfinite(phantomScale) || phantomScale <= 0.0)
    throw std::invalid_argument(fmt::format("Cone detection: the phantom scale must be finite and positive, not {}", phantomScale));
}

int ConeDetection::minBase(const SharedImageSet& labelMap) const {
  const SharedImage* frame = labelMap.get(-1) ? labelMap.get(-1) : (labelMap.size() > 0 ? labelMap.get(0) : nullptr);
  const int width = frame ? frame->width() : 0;
  // The cap keeps the conversion to int in range for huge scales. At scale 1 a frame 640 wide
  // needs 150 pixels and one 100 wide needs 100; at scale 0.01 the product 1.5 becomes 1 and is
  // raised to 2.
  const double scaled = std::min(m_phantomScale * 150.0, 1e9);
  // A line needs two points, however small the phantom.
  return std::max(2, std::min(width, static_cast<int>(scaled)));
}

std::vector<TrackedCone> ConeDetection::detectCones(SharedImageSet& labelMap, int sweepIndex) const {
  const Timer timer;
  const int needed = minBase(labelMap);
  std::vector<std::optional<Seg::Line2DReferenceShape>> bases;
  for (int f = 0; f < labelMap.size(); ++f) {
    bases.push_back(findBase(labelFrame(labelMap, f), f, needed));
    // Only frames with a base were changed by findBase, so only these are marked.
    if (bases.back())
      labelMap.get(f)->setDirtyMem();
  }

  std::vector<TrackedCone> tracks;
  for (int f = 0; f < labelMap.size(); ++f) {
    if (!bases[static_cast<size_t>(f)])
      continue;
    // The least component size grows linearly with the scale: 25 pixels at scale 1, 50 at scale 2.
    trackFrame(labelFrame(labelMap, f), f, sweepIndex, *bases[static_cast<size_t>(f)], 25.0 * m_phantomScale, tracks);
    labelMap.get(f)->setDirtyMem();
  }
  Log::info(kCategory, "Segmentation processing: " + timer.elapsedText());
  Log::info(kCategory, "Detected " + std::to_string(tracks.size()) + " cones");
  return tracks;
}

}  // namespace Velkaron::US::Cones
