/*
 * Finds the fan of a 2D ultrasound image from the outline of its content. The multi-frame
 * compute() marks pixels that change between frames, the one-image compute() marks pixels above a
 * threshold; both then keep the largest regions, collect four edges and fit lines and circles to
 * them. The multi-frame path fits the upright and the mirrored mask and keeps the candidate whose
 * outline lies closer to the edges. The stages hand over through members (content mask, bounding
 * box, edge lists, debug image), so each one relies on the one before having run on the same
 * orientation.
 */
#include "us/scanconversion/GeometryDetection.h"

#include "sdk/core/CircleFit.h"
#include "sdk/core/LineFit.h"
#include "sdk/core/Log.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/NearestNeighborSearch.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace Velkaron::US {

namespace GeometryDetectionDetail {

constexpr const char* kCategory = "GeometryDetection";
constexpr double kLargest = std::numeric_limits<double>::max();

// Constants of the fitting stage, in pixels unless said otherwise.
constexpr double kRansacThreshold = 4.0;
constexpr double kFailedFit = 2.0;        // a line fit whose RMS distance exceeds this failed
constexpr double kSymmetry = 0.2;         // |sL + sR| below this: mirror images
constexpr double kNearlyVertical = 100.0;  // |slope| above this
constexpr double kFlatEdge = 3.0;          // standard deviation of an edge's rows below this
constexpr double kCentreAcross = 8.0;      // circle centres agree within these
constexpr double kCentreAlong = 32.0;

using Points = std::vector<Eigen::Vector2d>;

// A fitted side line: slope = change of row per column (NaN for a failed fit), and a point
// of it (its column at row 0 for steep lines, its row at column 0 for flat ones).
struct SideLine {
  double slope = std::numeric_limits<double>::quiet_NaN();
  Eigen::Vector2d anchor = Eigen::Vector2d::Zero();
};

SideLine fitSide(const Points& points) {
  Eigen::Vector3d line;
  std::vector<int> inliers;
  const double fit = Geometry::fitLineRANSAC(points, line, inliers, kRansacThreshold);
  SideLine side;
  // Negated so that a NaN distance counts as a failed fit too; the slope then stays NaN, which
  // detectGeometry() checks.
  if (!(fit <= kFailedFit))
    return side;
  const double a = line.x(), b = line.y(), c = line.z();
  side.slope = -a / b;
  side.anchor = std::abs(side.slope) > 1.0 ? Eigen::Vector2d(-c / a, 0.0) : Eigen::Vector2d(0.0, -c / b);
  return side;
}

bool symmetric(const SideLine& p, const SideLine& q) {
  const double sum = p.slope + q.slope;
  return std::abs(sum) < kSymmetry;  // false for NaN
}

// detectEdges() lists side points row by row from the top, so the first half is the upper half. An
// odd count leaves the extra point to the second half: 21 points split into 10 and 11.
Points firstHalf(const Points& points) {
  return Points(points.begin(), points.begin() + static_cast<long>(points.size() / 2));
}
Points secondHalf(const Points& points) {
  return Points(points.begin() + static_cast<long>(points.size() / 2), points.end());
}

// The pair of side lines that describes the fan best: the full edges when they mirror each
// other, else their upper halves, else a full edge with a half of the other.
std::pair<SideLine, SideLine> chooseSideLines(const Points& left, const Points& right) {
  const SideLine L = fitSide(left), R = fitSide(right);
  if (symmetric(L, R))
    return {L, R};
  const SideLine Lu = fitSide(firstHalf(left)), Ru = fitSide(firstHalf(right));
  if (symmetric(Lu, Ru))
    return {Lu, Ru};
  const SideLine Ll = fitSide(secondHalf(left)), Rl = fitSide(secondHalf(right));
  // A full edge is paired with a half of the other only when the choice is clear, that is when one
  // half mirrors it and the other does not.
  if (symmetric(L, Ru) && !symmetric(L, Rl))
    return {L, Ru};
  if (symmetric(L, Rl) && !symmetric(L, Ru))
    return {L, Rl};
  // The right edge mirrors both halves of the left, so the left is straight throughout and its
  // full fit, which rests on more points, is used.
  if (symmetric(R, Lu) && symmetric(R, Ll))
    return {L, R};
  if (symmetric(R, Lu))
    return {Lu, R};
  if (symmetric(R, Ll))
    return {Ll, R};
  // No mirrored pair was found. detectGeometry() can still use these lines for a linear fan and
  // refuses them otherwise.
  return {L, R};
}

// The points of a side edge that do not lie on image column `column`.
Points offColumn(const Points& points, double column) {
  Points kept;
  for (const Eigen::Vector2d& p : points)
    if (p.x() != column)
      kept.push_back(p);
  return kept;
}

// A fan wider than the image leaves it at the sides (curved arrays often do): its side edges
// then run down the image's first and last columns, two vertical lines that mirror each other
// and would make any fan linear. When the edges off those columns still give a pair of
// mirrored, sloped lines, that pair is the fan's; otherwise the whole edges are used.
std::pair<SideLine, SideLine> chooseSideLinesInImage(const Points& left, const Points& right, int width) {
  // Edge points carry pixel centres, so the first column is exactly 0.5 and the last exactly width
  // - 0.5, and the exact comparison in offColumn() holds.
  const Points insideLeft = offColumn(left, 0.5);
  const Points insideRight = offColumn(right, width - 0.5);
  const bool clipped = insideLeft.size() < left.size() || insideRight.size() < right.size();
  // 11 points per side is also the least that detectGeometry() works with. When no point was on a
  // border column the lists equal the full ones, and the extra fits are skipped.
  if (clipped && insideLeft.size() >= 11 && insideRight.size() >= 11) {
    const auto [l, r] = chooseSideLines(insideLeft, insideRight);
    if (symmetric(l, r) && std::abs(l.slope) <= kNearlyVertical && std::abs(r.slope) <= kNearlyVertical)
      return {l, r};
  }
  return chooseSideLines(left, right);
}

// Extent and row statistics of a top or bottom edge.
struct EdgeStatistics {
  double xmin = kLargest;
  double xmax = -kLargest;
  double meanY = 0.0;
  double deviationY = kLargest;
};

EdgeStatistics statisticsOf(const Points& points) {
  EdgeStatistics s;
  // For an empty edge the limits stay inverted and the deviation huge, so it neither widens the
  // extent taken in detectGeometry() nor counts as flat.
  if (points.empty())
    return s;
  double sum = 0.0;
  for (const Eigen::Vector2d& p : points) {
    s.xmin = std::min(s.xmin, p.x());
    s.xmax = std::max(s.xmax, p.x());
    sum += p.y();
  }
  s.meanY = sum / static_cast<double>(points.size());
  double squares = 0.0;
  for (const Eigen::Vector2d& p : points)
    squares += (p.y() - s.meanY) * (p.y() - s.meanY);
  s.deviationY = std::sqrt(squares / static_cast<double>(points.size()));
  return s;
}

struct FittedCircle {
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();
  double radius = 0.0;
  double residual = -1.0;
};

FittedCircle fitCircle(const Points& points) {
  FittedCircle circle;
  // Centre and radius stay 0 here; detectGeometry() tests for an empty top edge before it uses the
  // top circle.
  if (points.empty()) {
    circle.residual = kLargest;
    return circle;
  }
  bool ok = false;
  Geometry::fitCircle(points, circle.centre, circle.radius, ok, circle.residual, true);
  return circle;
}

double degrees(double radians) {
  return radians * 180.0 / std::numbers::pi;
}

/// A curved fan's short radius is not negative (beyond a pixel's rounding) and its long
/// radius lies beyond it.
bool radiiOrdered(const FrameGeometry& g) {
  // A linear geometry keeps these defaults and passes. A short radius of -0.6 passes as rounding,
  // while a short radius of 50 with a long one of 40 is refused.
  double shortRadius = 0.0;
  double longRadius = 1.0;
  if (const auto* sector = g.asSector()) {
    shortRadius = sector->shortRadius();
    longRadius = sector->longRadius();
  } else if (const auto* convex = g.asConvex()) {
    shortRadius = convex->shortRadius();
    longRadius = convex->longRadius();
  }
  return shortRadius >= -1.0 && longRadius > std::max(shortRadius, 0.0);
}

bool allFinite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Refuses frame lists the stages cannot read: missing frames, or frames of another size or
// channel count than the first. Returns an empty text when they are fine.
std::string frameListProblem(const std::vector<const TypedImage<unsigned char>*>& frames) {
  // Frame 0 goes through the loop as well: it is checked for null before `first` refers to it, and
  // its slice count is tested too.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i])
      return fmt::format("Frame {} is missing.", i);
    const TypedImage<unsigned char>& f = *frames[i];
    const TypedImage<unsigned char>& first = *frames[0];
    if (f.width() != first.width() || f.height() != first.height() || f.slices() != 1 ||
        f.channels() != first.channels())
      return fmt::format("Frame {} has {} x {} x {} pixels of {} channels; the first frame has {} x {} x 1 of {}.", i,
                         f.width(), f.height(), f.slices(), f.channels(), first.width(), first.height(),
                         first.channels());
  }
  return {};
}

// Resamples anisotropic frames to the smaller of their spacings; `held` keeps the new
// images alive. Null when the frames cannot be resampled (logged).
std::optional<std::vector<const TypedImage<unsigned char>*>> resampleToIsotropic(
  const std::vector<const TypedImage<unsigned char>*>& frames, double spacing, OwningDataList& held) {
  SharedImageSet input;
  // The set takes shared ownership while the frames are only borrowed from the caller, so clones
  // go in.
  for (const TypedImage<unsigned char>* frame : frames)
    input.add(std::make_shared<SharedImage>(frame->clone()));
  ImageResamplingAlgorithm resampling(&input);
  resampling.preserveExtent = true;
  // Only x and y are brought to the common spacing; the slice spacing stays as it was.
  resampling.setTargetSpacing(Eigen::Vector3d(spacing, spacing, frames[0]->descriptor().spacing().z()));
  resampling.compute();
  if (resampling.status() != 0)
    Log::error(kCategory, "resampling images failed");
  held = resampling.takeOutput();
  const SharedImageSet* output = held.empty() ? nullptr : dynamic_cast<const SharedImageSet*>(held[0]);
  if (!output || output->size() == 0)
    return std::nullopt;
  std::vector<const TypedImage<unsigned char>*> resampled;
  for (int i = 0; i < output->size(); ++i) {
    const auto* image = dynamic_cast<const TypedImage<unsigned char>*>(output->mem(i));
    if (!image) {
      Log::error(kCategory, "Resampling the non-isotropic images failed");
      return std::nullopt;
    }
    resampled.push_back(image);
  }
  return resampled;
}

// Mirrors a geometry found on vertically mirrored pixels back: bottom-up, its offset row
// mirrored with the image height.
void mirrorVertically(FrameGeometry& g) {
  // With an image height of 600 an offset row of 40 becomes 560. The height must be that of the
  // image the fan was found in, so this runs before compute() switches the geometry to the input
  // descriptor.
  g.setTopDown(!g.isTopDown());
  const Eigen::Vector2d o = g.offset();
  g.setOffset(Eigen::Vector2d(o.x(), g.imgDesc().height() - o.y()));
}

}  // namespace GeometryDetectionDetail

GeometryDetection::GeometryDetection() {
  enableGrayscaleFilter.setAttributes("label: 'Filter colored pixels', description: 'a pixel coloured in any "
                                      "frame is no ultrasound content (for colour frames)'");
  enableDebugImage.setAttributes("label: 'Show debug image', description: 'also make an RGB image that shows the "
                                 "stages of the detection in colours'");
  geometryType.setAttributes("label: 'Geometry type', description: 'the kind of fan: 0 detect it, or take 1 "
                             "linear, 2 convex, 3 sector'");
  closeRadius.setAttributes("label: 'Close radius [px]', description: 'radius of the morphological closing of the "
                            "content mask; 0 or less: no closing'");
  intensityThreshold.setAttributes("label: 'Intensity threshold', description: 'grey value (0 to 255) above "
                                   "which a pixel counts as content when a single frame is detected'");
  geometryType.setKind(ParameterBase::KindEnumeration);
  // The position of each name is the value it stands for, from Detect as 0 to Sector as 3, so the
  // order must follow the description above.
  geometryType.setAttribute("values", "Detect, Linear, Convex, Sector");
}

GeometryDetection::~GeometryDetection() = default;

// min is inclusive, max exclusive. The box limits detectEdges(), but detectUltrasoundPixels()
// overwrites it, so a box set here counts only when the edges are detected without that stage in
// between.
void GeometryDetection::setBoundingBox(const Eigen::Vector2i& min, const Eigen::Vector2i& max) {
  m_boxMin = min;
  m_boxMax = max;
}

void GeometryDetection::prepareWorkingImages(int width, int height) {
  if (!m_contentMask || m_contentMask->width() != width || m_contentMask->height() != height)
    m_contentMask = std::make_unique<TypedImage<unsigned char>>(width, height);
  // The buffer may be reused, and the one-image compute() writes only inside its region, relying
  // on zeros elsewhere.
  m_contentMask->fill(0);
  if (enableDebugImage && (!m_debugImage || m_debugImage->width() != width || m_debugImage->height() != height))
    m_debugImage = std::make_shared<TypedImage<unsigned char>>(width, height, 1, 3);
  // A debug image left from an earlier run is blanked even when the option is now off, so no old
  // colours remain.
  if (m_debugImage)
    m_debugImage->fill(0);
}

std::unique_ptr<FrameGeometry> GeometryDetection::compute(const std::vector<const TypedImage<unsigned char>*>& input) {
  using namespace GeometryDetectionDetail;
  // Content is found by its change from frame to frame, which a single frame cannot show.
  if (input.size() < 2) {
    Log::error(kCategory, "Need at least 2 frames as input.");
    return nullptr;
  }
  if (const std::string problem = frameListProblem(input); !problem.empty()) {
    Log::error(kCategory, "The frames do not match: " + problem);
    return nullptr;
  }
  Log::debug(kCategory, fmt::format("Auto-detecting Ultrasound geometry based on {} frames.", input.size()));

  const ImageDescriptor inputDesc = input[0]->descriptor();
  const Eigen::Vector3d inputSpacing = inputDesc.spacing();
  // The smaller spacing keeps the finer resolution: frames of 0.2 x 0.1 mm become 0.1 x 0.1 mm
  // with twice the columns. Angles and circles are fitted in pixels, so they need square ones.
  const double spacing = std::min(inputSpacing.x(), inputSpacing.y());
  const bool resample = inputSpacing.x() != inputSpacing.y();
  std::vector<const TypedImage<unsigned char>*> frames = input;
  // Owns the resampled images, so it has to live as long as `frames` points into it.
  OwningDataList resampledImages;
  if (resample) {
    Log::debug(kCategory, "anisotropic images: we are going to resample them to isotropic images");
    auto resampled = resampleToIsotropic(input, spacing, resampledImages);
    if (!resampled)
      return nullptr;
    frames = std::move(*resampled);
  }

  const int width = frames[0]->width();
  const int height = frames[0]->height();
  prepareWorkingImages(width, height);
  detectChangingPixels(m_contentMask.get(), frames);
  if (!detectUltrasoundPixels(m_contentMask.get(), Eigen::Vector3i(width, height, 1)))
    return nullptr;
  std::unique_ptr<FrameGeometry> winner = detectBothOrientations(frames[0]->descriptor());
  // Back to the rows of the frames (the second orientation mirrored them).
  mirrorBoundingBoxRows(height);
  if (resample) {
    // Lengths and the box refer to the input pixels again.
    const Eigen::Vector2d scale(inputSpacing.x() / spacing, inputSpacing.y() / spacing);
    // scale counts resampled pixels per input pixel, (2, 1) for frames of 0.2 x 0.1 mm. Rounding
    // down at the lower corner and up at the upper one keeps each touched input pixel in the box:
    // columns 31 to 85 become 15 to 43.
    m_boxMin = Eigen::Vector2i(static_cast<int>(std::floor(m_boxMin.x() / scale.x())),
                               static_cast<int>(std::floor(m_boxMin.y() / scale.y())));
    m_boxMax = Eigen::Vector2i(static_cast<int>(std::ceil(m_boxMax.x() / scale.x())),
                               static_cast<int>(std::ceil(m_boxMax.y() / scale.y())));
    if (winner) {
      // Descriptor and lengths change together, so that the geometry describes the caller's pixels
      // and not the resampled ones.
      winner->setImgDesc(inputDesc);
      FrameGeometryUtils::scaleLengthParameters(*winner, scale);
    }
  }
  return winner;
}

std::unique_ptr<FrameGeometry> GeometryDetection::detectBothOrientations(const ImageDescriptor& desc) {
  using namespace GeometryDetectionDetail;
  const int height = desc.height();
  // The return value is not used, because detectGeometry() applies its own minimum to the edges.
  detectEdges(m_contentMask.get());
  std::unique_ptr<FrameGeometry> topDown = detectGeometry(desc);
  double topDownDistance = kLargest;
  if (topDown) {
    // Has to be measured before the second pass replaces the edge lists.
    topDownDistance = meanDistanceToEdge(*topDown);
    Log::debug(kCategory, fmt::format("Mean distance to edge of top-down geometry: {}", topDownDistance));
  }
  // Cloned because the second pass blanks and redraws the image.
  std::shared_ptr<TypedImage<unsigned char>> topDownDebug = m_debugImage ? m_debugImage->cloneTyped() : nullptr;

  // Mask and box are mirrored together: detectEdges() reads the mask only inside the box, and
  // detectGeometry() takes rows from the box.
  ImageProcessing::computeFlipped(*m_contentMask, 1);
  mirrorBoundingBoxRows(height);
  if (m_debugImage)
    m_debugImage->fill(0);
  detectEdges(m_contentMask.get());
  std::unique_ptr<FrameGeometry> bottomUp = detectGeometry(desc);
  double bottomUpDistance = kLargest;
  if (bottomUp) {
    bottomUpDistance = meanDistanceToEdge(*bottomUp);
    Log::debug(kCategory, fmt::format("Mean distance to edge of bottom-up geometry: {}", bottomUpDistance));
  }
  std::shared_ptr<TypedImage<unsigned char>> bottomUpDebug = m_debugImage ? m_debugImage->cloneTyped() : nullptr;

  // A linear fan looks the same either way up, so its top-down reading wins without comparing
  // distances. Otherwise the smaller mean distance wins, and a tie goes to bottom-up.
  if (topDown && (!bottomUp || topDownDistance < bottomUpDistance || topDown->isLinear())) {
    m_debugImage = topDownDebug;
    return topDown;
  }
  if (bottomUp) {
    mirrorVertically(*bottomUp);
    // The debug image stays as the mirrored pass drew it: it shows what the detector saw
    // when it found the winner, the fan turned apex-up like a top-down one.
    m_debugImage = bottomUpDebug;
  }
  return bottomUp;
}

// The rows form a half-open range, so the ends swap without a shift by one: at height 100, [10,
// 40) becomes [60, 90), and a second call restores it.
void GeometryDetection::mirrorBoundingBoxRows(int height) {
  const int minY = m_boxMin.y();
  m_boxMin.y() = height - m_boxMax.y();
  m_boxMax.y() = height - minY;
}

std::unique_ptr<FrameGeometry> GeometryDetection::compute(const TypedImage<unsigned char>* image,
                                                          unsigned char threshold, Eigen::Vector2i roiMin,
                                                          Eigen::Vector2i roiMax) {
  using namespace GeometryDetectionDetail;
  if (!image || image->slices() != 1) {
    Log::error(kCategory, "The one-frame detection needs one 2D image.");
    return nullptr;
  }
  const int width = image->width();
  const int height = image->height();
  prepareWorkingImages(width, height);
  // Equal x limits stand for no region at all, whatever the y limits are, and select the whole
  // image.
  if (roiMin.x() == roiMax.x()) {
    roiMin = Eigen::Vector2i::Zero();
    roiMax = Eigen::Vector2i(width, height);
  }
  // A region reaching beyond the image reads only the image's pixels.
  roiMin = roiMin.cwiseMax(Eigen::Vector2i::Zero());
  roiMax = roiMax.cwiseMin(Eigen::Vector2i(width, height));
  const int channels = image->channels();
  // Only the first channel is read, and the comparison is strict: with a threshold of 10 a value
  // of 10 is background and 11 is content. An empty region leaves the mask at zero, which the next
  // stage reports as no content.
  for (int y = roiMin.y(); y < roiMax.y(); ++y)
    for (int x = roiMin.x(); x < roiMax.x(); ++x)
      m_contentMask->at(x, y) = image->pointer()[(static_cast<size_t>(y) * width + x) * channels] > threshold ? 1 : 0;
  if (!detectUltrasoundPixels(m_contentMask.get(), Eigen::Vector3i(width, height, 1)))
    return nullptr;
  detectEdges(m_contentMask.get());
  // Unlike the multi-frame version this neither resamples nor tries the mirrored orientation, so
  // the result is top-down in the image's own pixels.
  return detectGeometry(image->descriptor());
}

void GeometryDetection::detectChangingPixels(TypedImage<unsigned char>* mask,
                                             const std::vector<const TypedImage<unsigned char>*>& frames) {
  using namespace GeometryDetectionDetail;
  if (frames.empty() || !mask)
    throw std::invalid_argument("GeometryDetection::detectChangingPixels: no frames or no mask");
  if (const std::string problem = frameListProblem(frames); !problem.empty())
    throw std::invalid_argument("GeometryDetection::detectChangingPixels: " + problem);
  const int width = frames[0]->width();
  const int height = frames[0]->height();
  if (mask->width() != width || mask->height() != height || mask->channels() != 1)
    throw std::invalid_argument("GeometryDetection::detectChangingPixels: the mask does not have the frames' size");
  const int channels = frames[0]->channels();
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The start values sit at the opposite ends, so the first frame sets both.
  std::vector<unsigned char> low(pixels * channels, 255);
  std::vector<unsigned char> high(pixels * channels, 0);
  unsigned char* out = mask->pointer();
  // 1 means undecided. One coloured frame clears a pixel for good; the remaining ones become 255
  // or 0 in the last loop.
  std::fill(out, out + pixels, 1);
  // The colour test needs three colour channels; grey frames, with or without alpha, pass.
  const bool filterColour = enableGrayscaleFilter && channels >= 3;
  for (const TypedImage<unsigned char>* frame : frames) {
    const unsigned char* values = frame->pointer();
    for (size_t p = 0; p < pixels; ++p) {
      const unsigned char* v = values + p * channels;
      for (int c = 0; c < channels; ++c) {
        low[p * channels + c] = std::min(low[p * channels + c], v[c]);
        high[p * channels + c] = std::max(high[p * channels + c], v[c]);
      }
      if (filterColour) {
        const int largest = std::max({v[0], v[1], v[2]});
        const int smallest = std::min({v[0], v[1], v[2]});
        // The ratio is 0 for grey and 100 / 300 = 0.33 for (200, 100, 100). Black would divide by
        // zero, so it is passed over as colourless.
        if (largest + smallest > 0 &&
            static_cast<float>(largest - smallest) / static_cast<float>(largest + smallest) > colorThreshold)
          out[p] = 0;
      }
    }
  }
  for (size_t p = 0; p < pixels; ++p) {
    if (out[p] == 0)
      continue;
    // The ranges of the channels add up: a change of 10 in each of three channels counts as 30
    // against changeThreshold.
    int range = 0;
    for (int c = 0; c < channels; ++c)
      range += high[p * channels + c] - low[p * channels + c];
    out[p] = range > changeThreshold ? 255 : 0;
  }
}

bool GeometryDetection::detectUltrasoundPixels(TypedImage<unsigned char>* mask, const Eigen::Vector3i& dims) {
  using namespace GeometryDetectionDetail;
  if (!mask || mask->width() != dims.x() || mask->height() != dims.y() || mask->channels() != 1)
    throw std::invalid_argument("GeometryDetection::detectUltrasoundPixels: the mask does not have the given size");
  if (closeRadius > 0) {
    // Dilating and then eroding by the same radius closes gaps between specks before the regions
    // are counted. The reverse order would delete small specks instead.
    Morpho<unsigned char>::compute(*mask, Morpho<unsigned char>::DilateByBlock2D, closeRadius);
    Morpho<unsigned char>::compute(*mask, Morpho<unsigned char>::ErodeByBlock2D, closeRadius);
  }
  TypedImage<unsigned short> labels(dims.x(), dims.y());
  std::vector<size_t> counts;
  int components = 0;
  try {
    // Labels are 16 bits wide, so too many regions end in the overflow error handled below. Label
    // 0 is the background, and counts is indexed by label.
    components = ConnectivityAnalysis::computeConnectedComponents(*mask, labels, 8, &counts);
  } catch (const std::overflow_error&) {
    Log::error(kCategory, "Could not detect a single US pixel: the changing pixels form too many separate regions");
    return false;
  }
  if (components == 0) {
    Log::error(kCategory, "Could not detect a single US pixel");
    return false;
  }
  // Holds labels, not positions, which is why the numbering starts at 1.
  std::vector<int> bySize(static_cast<size_t>(components));
  std::iota(bySize.begin(), bySize.end(), 1);
  std::sort(bySize.begin(), bySize.end(), [&](int a, int b) { return counts[a] > counts[b]; });
  std::vector<bool> kept(static_cast<size_t>(components) + 1, false);
  kept[static_cast<size_t>(bySize[0])] = true;
  // A second region is kept when it is more than an eighth of the largest. The division is
  // whole-numbered: 7999 / 1000 = 7 keeps it, 8000 / 1000 = 8 drops it.
  if (components > 1 && counts[bySize[0]] / counts[bySize[1]] < 8)
    kept[static_cast<size_t>(bySize[1])] = true;

  unsigned char* values = mask->pointer();
  if (enableDebugImage)
    for (int y = 0; y < dims.y(); ++y)
      for (int x = 0; x < dims.x(); ++x)
        if (values[static_cast<size_t>(y) * dims.x() + x] != 0)
          setDebugImageColor(x, y, 32, 32, 32);
  // The box starts inverted, so the first kept pixel sets both corners.
  m_boxMin = Eigen::Vector2i(dims.x(), dims.y());
  m_boxMax = Eigen::Vector2i::Zero();
  for (int y = 0; y < dims.y(); ++y)
    for (int x = 0; x < dims.x(); ++x) {
      const size_t p = static_cast<size_t>(y) * dims.x() + x;
      // kept[0] is false, so the background takes this path as well. Clearing the dropped regions
      // leaves detectEdges() only the kept ones.
      if (!kept[labels.pointer()[p]]) {
        values[p] = 0;
        continue;
      }
      m_boxMin = m_boxMin.cwiseMin(Eigen::Vector2i(x, y));
      m_boxMax = m_boxMax.cwiseMax(Eigen::Vector2i(x, y));
      setDebugImageColor(x, y, 64, 64, 64);
    }
  // Makes the upper corner exclusive: content in columns 10 to 20 gives the limits 10 and 21.
  m_boxMax += Eigen::Vector2i(1, 1);
  if (m_boxMin.x() > m_boxMax.x() - 1 || m_boxMin.y() > m_boxMax.y() - 1) {
    Log::error(kCategory, "Could not detect bounding box of Ultrasound image content.");
    return false;
  }
  return true;
}

bool GeometryDetection::detectEdges(const TypedImage<unsigned char>* mask) {
  using namespace GeometryDetectionDetail;
  // Cleared before the checks, so a failed call leaves no edges of an earlier run behind.
  leftEdge.clear();
  rightEdge.clear();
  topEdge.clear();
  bottomEdge.clear();
  if (!mask)
    return false;
  // The box as read here never reaches beyond the mask.
  const Eigen::Vector2i boxMin = m_boxMin.cwiseMax(Eigen::Vector2i::Zero());
  const Eigen::Vector2i boxMax = m_boxMax.cwiseMin(Eigen::Vector2i(mask->width(), mask->height()));
  auto set = [&](int x, int y) { return mask->pointer()[static_cast<size_t>(y) * mask->width() + x] != 0; };

  // Row extents: first and last content column of each row of the box (-1 when none).
  std::vector<std::pair<int, int>> extents(static_cast<size_t>(std::max(0, boxMax.y() - boxMin.y())), {-1, -1});
  auto extentOf = [&](int y) -> std::pair<int, int>& { return extents[static_cast<size_t>(y - boxMin.y())]; };
  // Has to be complete before the top and bottom search, which uses the extents to tell these
  // edges from the sides.
  for (int y = boxMin.y(); y < boxMax.y(); ++y)
    for (int x = boxMin.x(); x < boxMax.x(); ++x)
      if (set(x, y)) {
        if (extentOf(y).first < 0)
          extentOf(y).first = x;
        extentOf(y).second = x;
      }
  for (int y = boxMin.y(); y < boxMax.y(); ++y)
    if (extentOf(y).first >= 0) {
      leftEdge.emplace_back(extentOf(y).first + 0.5, y + 0.5);
      rightEdge.emplace_back(extentOf(y).second + 0.5, y + 0.5);
    }
  if (leftEdge.empty())
    return false;

  // Top points are sought above this row and bottom points below it, so a pixel cannot serve as
  // both; content in the middle row alone gives neither.
  const int mid = (boxMin.y() + boxMax.y()) / 2;
  Points topCandidates, bottomCandidates;
  for (int x = boxMin.x(); x < boxMax.x(); ++x) {
    for (int k = boxMin.y(); k < mid; ++k)
      if (set(x, k)) {
        topCandidates.emplace_back(x + 0.5, k + 0.5);
        const auto [a, b] = extentOf(k);
        // The uppermost pixel of a column lies on a side, not on the top, when it is close to
        // either end of its row. In a row from 10 to 50 only columns 13 to 47 count.
        if (a + 2 < x && x < b - 2)
          topEdge.emplace_back(x + 0.5, k + 0.5);
        break;
      }
    for (int l = boxMax.y() - 1; l > mid; --l)
      if (set(x, l)) {
        bottomCandidates.emplace_back(x + 0.5, l + 0.5);
        const auto [a, b] = extentOf(l);
        if (a >= 0 && a <= x && x <= b)
          bottomEdge.emplace_back(x + 0.5, l + 0.5);
        break;
      }
  }
  setDebugImageColor(topCandidates, 0, 160, 0);
  setDebugImageColor(bottomCandidates, 0, 0, 160);
  trimTopEdgeCorners();

  // The side edges end where the bottom begins.
  double bottomStart = boxMax.y();
  // Rows grow downwards, so the minimum is the highest bottom point, on a curved fan at its
  // corners. With a bottom between rows 430.5 and 500.5, side points below 430.5 run along the
  // bottom arc and are dropped. An empty bottom edge removes nothing.
  for (const Eigen::Vector2d& p : bottomEdge)
    bottomStart = std::min(bottomStart, p.y());
  auto belowBottom = [bottomStart](const Eigen::Vector2d& p) { return p.y() > bottomStart; };
  leftEdge.erase(std::remove_if(leftEdge.begin(), leftEdge.end(), belowBottom), leftEdge.end());
  rightEdge.erase(std::remove_if(rightEdge.begin(), rightEdge.end(), belowBottom), rightEdge.end());

  setDebugImageColor(leftEdge, 255, 0, 0);
  setDebugImageColor(rightEdge, 255, 0, 0);
  setDebugImageColor(topEdge, 0, 255, 0);
  setDebugImageColor(bottomEdge, 0, 0, 255);
  return leftEdge.size() > 10 && rightEdge.size() > 10 && topEdge.size() > 10 && bottomEdge.size() > 10;
}

// The top edge of a fan turns down into the side edges at its corners; those turns are cut
// off where the smoothed row drops by more than a pixel near either end.
void GeometryDetection::trimTopEdgeCorners() {
  using namespace GeometryDetectionDetail;
  const int n = static_cast<int>(topEdge.size());
  if (n <= 10)
    return;
  std::vector<double> smoothed(static_cast<size_t>(n));
  Points smoothedPoints;
  for (int k = 0; k < n; ++k) {
    // Running mean over up to eight points, k - 4 to k + 3, cut short at the ends: k = 0 averages
    // points 0 to 3.
    const int first = std::max(0, k - 4);
    const int last = std::min(k + 4, n);
    double sum = 0.0;
    for (int i = first; i < last; ++i)
      sum += topEdge[static_cast<size_t>(i)].y();
    smoothed[static_cast<size_t>(k)] = sum / (last - first);
    smoothedPoints.emplace_back(topEdge[static_cast<size_t>(k)].x(), smoothed[static_cast<size_t>(k)]);
  }
  setDebugImageColor(smoothedPoints, 255, 255, 255);
  int start = -1;
  // Left corner: the last step within the first third at which the edge still climbs by more than
  // a pixel towards the middle.
  for (int i = 0; i <= n / 3 && i + 1 < n; ++i)
    if (smoothed[static_cast<size_t>(i)] > smoothed[static_cast<size_t>(i + 1)] + 1.0)
      start = i;
  int end = -1;
  // Right corner: the first step in the last third at which the edge goes down by more than a
  // pixel.
  for (int i = std::max(1, (2 * n) / 3); i < n && end < 0; ++i)
    if (smoothed[static_cast<size_t>(i)] > smoothed[static_cast<size_t>(i - 1)] + 1.0)
      end = i;
  // The tail goes first, because erasing the front would shift the index `end`.
  if (end >= 0)
    topEdge.erase(topEdge.begin() + end, topEdge.end());
  if (start >= 1)
    topEdge.erase(topEdge.begin(), topEdge.begin() + start);
}

std::unique_ptr<FrameGeometry> GeometryDetection::detectGeometry(const ImageDescriptor& desc) const {
  using namespace GeometryDetectionDetail;
  // A short or empty top edge is allowed, since a fan may start in a point; the other three edges
  // need enough points for their fits.
  if (leftEdge.size() < 11 || rightEdge.size() < 11 || bottomEdge.size() < 11)
    return nullptr;
  // The edge points are counted in the mask's pixels, so its width decides which column is the
  // last; the descriptor serves only when there is no mask.
  const int width = m_contentMask ? m_contentMask->width() : desc.width();
  const auto [leftLine, rightLine] = chooseSideLinesInImage(leftEdge, rightEdge, width);
  const double sL = leftLine.slope, sR = rightLine.slope;
  const Eigen::Vector2d aL = leftLine.anchor, aR = rightLine.anchor;
  if (std::isnan(sL) || std::isnan(sR)) {
    Log::debug(kCategory, "Error during vertical edge fitting too large.");
    return nullptr;
  }
  Log::debug(kCategory, fmt::format("Slopes: {} {}", sL, sR));

  const EdgeStatistics top = statisticsOf(topEdge);
  const EdgeStatistics bottom = statisticsOf(bottomEdge);
  double xmin = std::min(top.xmin, bottom.xmin);
  double xmax = std::max(top.xmax, bottom.xmax);
  for (const Eigen::Vector2d& p : leftEdge)
    xmin = std::min(xmin, p.x());
  for (const Eigen::Vector2d& p : rightEdge)
    xmax = std::max(xmax, p.x());

  const GeometryType type = geometryType;
  // A slope counts rows per column, so above 100 the line shifts by less than one column in 100
  // rows.
  const bool steepLeft = std::abs(sL) > kNearlyVertical;
  const bool steepRight = std::abs(sR) > kNearlyVertical;
  // With rows growing downwards, a fan that opens downwards has sL < 0 and sR > 0. One vertical
  // side with the other leaning inwards does not fit that and is taken as linear too.
  if (type == Linear ||
      (type == Detect && ((steepLeft && steepRight) || (steepRight && sL > 0.0) || (steepLeft && sR < 0.0)))) {
    // A flat edge gives its mean row, which evens out single pixels; for an uneven or empty one
    // the box limit is used.
    const double topRow = top.deviationY < kFlatEdge ? top.meanY : m_boxMin.y();
    const double bottomRow = bottom.deviationY < kFlatEdge ? bottom.meanY : m_boxMax.y();
    const double left = steepLeft ? aL.x() : xmin;
    const double right = steepRight ? aR.x() : xmax;
    Log::debug(kCategory, fmt::format("left: {}", left));
    if (!allFinite({left, right, topRow, bottomRow})) {
      Log::debug(kCategory, "The fitted fan has no finite sides.");
      return nullptr;
    }
    // left and right are centres of the outer pixels, hence the extra 1: from 10.5 to 50.5 makes
    // 41 columns.
    return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, desc,
                                            Eigen::Vector2d((left + right) / 2.0, topRow), right - left + 1.0,
                                            bottomRow - topRow + 1.0, 0.0, true);
  }

  if (!symmetric(leftLine, rightLine)) {
    Log::debug(kCategory, "The detected vertical edges are neither vertical nor symmetric.");
    return nullptr;
  }
  // Sides that close downwards put the apex at the bottom; detectBothOrientations() meets such a
  // fan apex-up in its mirrored pass.
  if (sL > 0.0 && sR < 0.0)
    return nullptr;

  const FittedCircle topCircle = fitCircle(topEdge);
  const FittedCircle bottomCircle = fitCircle(bottomEdge);
  const double inf = std::numeric_limits<double>::infinity();
  // The apex is where the side lines cross. Slopes -2 and 2 through (40, 0) and (60, 0) give x =
  // (-80 - 120) / -4 = 50 and y = -2 * 10 = -20, above the image. Equal slopes give infinity,
  // which the allFinite() tests below turn into no result.
  const double apexX = sL != sR ? (aR.y() - aL.y() + sL * aL.x() - sR * aR.x()) / (sL - sR) : inf;
  const double apexY = sL != sR ? aL.y() + sL * (apexX - aL.x()) : inf;
  // Half the opening angle, as the mean of both sides' tilt from the vertical: slopes -2 and 2
  // give 26.6 degrees each.
  const double alpha =
    degrees(((std::numbers::pi / 2.0 - std::atan(sR)) + (std::atan(sL) + std::numbers::pi / 2.0)) / 2.0);

  std::unique_ptr<FrameGeometry> result;
  // When detecting, a flat top tells a sector from a convex fan. An empty top edge has a huge
  // deviation and so goes to the convex branch.
  if (type == Sector || (type == Detect && top.deviationY < kFlatEdge)) {
    // meanY refers to pixel centres, and the half leads to the pixel's upper border: a mean of
    // 30.5 with the apex at -20 gives a short radius of 50 and an offset row of 30.
    const double shortRadius = top.meanY - apexY - 0.5;
    const Eigen::Vector2d offset((xmin + xmax) / 2.0 - 0.5, apexY + shortRadius);
    double longRadius = 0.0;
    double curvature = 0.0;
    const double cosAlpha = std::cos(alpha * std::numbers::pi / 180.0);
    if (bottom.deviationY < kFlatEdge) {
      // A straight bottom lies longRadius * cos(alpha) below the apex (the sector's corners).
      longRadius = (bottom.meanY - apexY) / cosAlpha;
    } else {
      double lowest = 0.0;
      for (const Eigen::Vector2d& p : bottomEdge)
        lowest = std::max(lowest, p.y());
      // The curvature is 1 when the bottom arc is centred on the apex and tends to 0 as the arc
      // flattens. The next line blends both cases: 1 gives the depth itself, 0 gives depth /
      // cos(alpha) as for a straight bottom. Depth 300, circle radius 600 and alpha 30 give 0.5
      // and 300 / 0.933 = 321.5.
      curvature = (lowest - apexY) / bottomCircle.radius;
      longRadius = (lowest - apexY) / ((1.0 - curvature) * cosAlpha + curvature);
    }
    if (allFinite({offset.x(), offset.y(), alpha, shortRadius, longRadius, curvature}))
      result = FrameGeometryUtils::createSector(CoordinateSystem::Pixels, desc, offset, alpha, shortRadius,
                                                longRadius, curvature, true);
  } else {
    Eigen::Vector2d offset;
    double shortRadius = 0.0;
    double longRadius = 0.0;
    if (topEdge.empty()) {
      // The fan starts in a point: the short radius stays 0 and the offset comes from the crossing
      // of the side lines.
      offset = Eigen::Vector2d(apexX - 0.5, apexY);
      longRadius = m_boxMax.y() - apexY;
    } else if (std::abs(topCircle.centre.x() - bottomCircle.centre.x()) > kCentreAcross ||
               std::abs(topCircle.centre.y() - bottomCircle.centre.y()) > kCentreAlong) {
      Log::debug(kCategory, "Detected fully convex but the centers of the fitted top/bottom circles do not match");
      // The circles disagree, so the apex of the side lines is used. The corners of the upper arc,
      // in the box's top row, lie shortRadius * cos(alpha) below it: row 20, apex -20 and 30
      // degrees give 40 / 0.866 - 1 = 45.2.
      const double n = (m_boxMin.y() - apexY) / std::cos(alpha * std::numbers::pi / 180.0) - 1.0;
      shortRadius = n;
      offset = Eigen::Vector2d(apexX, apexY + n + 1.0);
      longRadius = m_boxMax.y() - apexY;
    } else {
      // Both radii are measured from the bottom circle's centre. The top arc's lowest row is its
      // centre plus its radius: centre -20 and radius 50 give row 30, and with the bottom centre
      // at -24 the short radius is 54.
      shortRadius = topCircle.centre.y() + topCircle.radius - bottomCircle.centre.y();
      offset = Eigen::Vector2d(bottomCircle.centre.x(), topCircle.centre.y() + topCircle.radius);
      longRadius = bottomCircle.radius;
    }
    if (allFinite({offset.x(), offset.y(), alpha, shortRadius, longRadius}))
      result = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, desc, offset, alpha, shortRadius,
                                                longRadius, true);
  }
  if (!result) {
    Log::debug(kCategory, "The fitted fan has no finite apex or radius.");
    return nullptr;
  }
  if (!radiiOrdered(*result)) {
    // Sides that meet inside the content (bright specks rather than a fan) put the apex below
    // the top edge: the outline would cross itself.
    Log::debug(kCategory, "The fitted fan's apex lies below its top edge or beyond its bottom.");
    return nullptr;
  }
  return result;
}

// Draws the candidate as a mask and averages the distance from the points of all four edge lists
// to the nearest outline pixel; smaller is better. The lists must be those of the orientation the
// candidate was fitted in.
double GeometryDetection::meanDistanceToEdge(const FrameGeometry& g) const {
  using namespace GeometryDetectionDetail;
  if (!m_contentMask)
    return kLargest;
  std::unique_ptr<TypedImage<unsigned char>> fan;
  try {
    ImageDescriptor desc = g.imgDesc();
    // Gives the drawn fan the size of the content mask, the grid in which the edge points are
    // counted.
    desc.setDimensions(Eigen::Vector3i(m_contentMask->width(), m_contentMask->height(), 1));
    desc.setPixelType(PixelType::UByte);
    desc.setChannels(1);
    const FanMask mask(g);
    fan = mask.createExplicitMask(SharedImage(std::make_unique<TypedImage<unsigned char>>(desc)));
  } catch (const std::exception& error) {
    // A fan that cannot be drawn gets the largest distance, so it loses the comparison instead of
    // ending the detection.
    Log::debug(kCategory, std::string("No fan mask for the distance to the edges: ") + error.what());
    return kLargest;
  }

  // Boundary pixels: those that differ from one of their four neighbours. Rows are shared
  // among the threads, each collecting its own list; the lists are joined afterwards.
  const int width = fan->width();
  const int height = fan->height();
  const unsigned char* v = fan->pointer();
  // Clamping repeats the border pixels outwards, so the image border is no outline where the fan
  // is cut off there.
  auto value = [&](int x, int y) {
    return v[static_cast<size_t>(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
  };
  std::vector<Points> perThread;
#pragma omp parallel
  {
#pragma omp single
    // The implicit barrier after `single` makes the threads wait until the list is sized; a
    // reference taken earlier would dangle after the resize.
    perThread.resize(static_cast<size_t>(omp_get_num_threads()));
    Points& mine = perThread[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned char c = value(x, y);
        if (c != value(x - 1, y) || c != value(x + 1, y) || c != value(x, y - 1) || c != value(x, y + 1))
          mine.emplace_back(x, y);
      }
  }
  Points boundary;
  for (const Points& part : perThread)
    boundary.insert(boundary.end(), part.begin(), part.end());
  // A mask that is filled or empty throughout has no outline to measure against.
  if (boundary.empty())
    return kLargest;

  const NearestNeighborSearch search(std::move(boundary));
  double sum = 0.0;
  size_t count = 0;
  for (const Points* edge : {&leftEdge, &rightEdge, &topEdge, &bottomEdge})
    for (const Eigen::Vector2d& p : *edge) {
      sum += search.nearest(p).distance;
      ++count;
    }
  return count == 0 ? kLargest : sum / static_cast<double>(count);
}

void GeometryDetection::setDebugImageColor(int x, int y, unsigned char r, unsigned char g, unsigned char b) {
  // Does nothing without a debug image, so the stages can call it without asking first; points
  // outside the image are ignored.
  if (!m_debugImage || x < 0 || y < 0 || x >= m_debugImage->width() || y >= m_debugImage->height())
    return;
  unsigned char* p = &m_debugImage->at(x, y, 0, 0);
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

void GeometryDetection::setDebugImageColor(const std::vector<Eigen::Vector2d>& points, unsigned char r,
                                           unsigned char g, unsigned char b) {
  // Truncating turns a pixel centre back into its index: 10.5 becomes 10.
  for (const Eigen::Vector2d& p : points)
    setDebugImageColor(static_cast<int>(p.x()), static_cast<int>(p.y()), r, g, b);
}

}  // namespace Velkaron::US
