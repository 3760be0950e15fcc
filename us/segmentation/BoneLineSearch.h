#pragma once

#include "sdk/lib/TypedImage.h"
#include "us/UsExport.h"

#include <Eigen/Core>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron::US {

class FrameGeometry;

/// The pixel work of the bone segmentation (BoneSegmentationBaseAlgorithm), on plain
/// images: depth weighting of a probability map, detection of the bone line in it, the
/// search for the line in the frame's intensities and the scoring against labels. Points
/// are image millimetres (origin at the image centre).
class VELKARON_US_EXPORT BoneLineSearch {
public:
  using Points = std::vector<Eigen::Vector3d>;

  /// Weights row y of the map by (1 - y / H)^exponent after zeroing the last ten rows, then
  /// rescales so that a pixel that held the maximum keeps its value. A map of several
  /// channels is first merged into one (their mean times their count) and `channelFractions`
  /// receives each channel's share of the total.
  static std::unique_ptr<TypedImage<float>> penalizeDepth(std::unique_ptr<TypedImage<float>> map, float exponent,
                                                          std::vector<double>& channelFractions);

  /// Connected components above `threshold` (8-connectivity) give one point per column that
  /// holds any: the middle of the column's run of component rows that holds its largest
  /// probability (so a column crossing two structures takes the more probable), and the confidence N / S in [-1, 1], with g = p / t,
  /// S the sum of g^2 and N the same sum signed by whether the pixel lies in a component
  /// (NaN for an image without mass).
  static std::pair<Points, double> detect(const TypedImage<float>& probability, float threshold);

  struct Settings {
    double workingResolution = 0.35;
    double marginAroundPreviousSeg = 1.0;
    float gradientFactor = 0.0f;
    double offset = 0.0;
    int smoothness = 3;
    float removeSidePercent = 0.0f;
    int splinePoints = 0;
    /// Above 0, points whose mean intensity 3 to 15 mm beneath exceeds this share of the mean 2
    /// to 10 mm above them (no shadow: a fascia or muscle line) are left out, and so are points
    /// with none of their fan 3 to 15 mm beneath them (no shadow to be seen). Both windows run
    /// along the point's scan line.
    float shadowRatio = 0.0f;
    /// The frame's fan in image millimetres (CoordinateSystem::Image), not owned: points lie
    /// inside it, and the shadow check follows its scan lines and reads only pixels inside it.
    /// Null: the whole image, scan lines straight down the columns.
    const FrameGeometry* fan = nullptr;

    /// "Segmentation Offset" in pixels of the working resolution (to the nearest).
    int offsetRows() const;
    /// Why every search with these settings comes back empty, whatever the frame; empty when
    /// it can find a line. A positive gradient factor looks for the rise of intensity in the
    /// offset above the brightest row, so that offset must span at least one pixel.
    std::string whyNothingCanBeFound() const;
  };
  /// The bone line of `frame` near the guide points (see BoneSegmentationBaseAlgorithm),
  /// left to right; with `splinePoints` >= 1 that many samples, even in arc length, of a
  /// spline through it.
  static Points segment(const MemImage& frame, const Points& guide, const Settings& settings);

  struct Score {
    double precision = 0, recall = 0;
    int hits = 0, counted = 0, covered = 0, span = 0;
  };
  /// Marks the segmentation points in `marker` and scores them against `labels` (label 1
  /// bone, 2 near bone); nothing when the labels hold no bone or no point falls on 1 or 2.
  static std::optional<Score> score(const TypedImage<uint8_t>& labels, const Points& points,
                                    TypedImage<uint8_t>& marker);

  /// Removes floor(fraction x count x 0.5) points from each end when fraction > 0.01.
  static void removeSides(Points& points, float fraction);
};

}  // namespace Velkaron::US
