#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class MemImage;

/// A reference image and the regions of it that identify a screen layout: an image matches
/// when it shows the same content in every region.
///
/// A region is a rectangle of pixels from `topLeft` (column, row; included) to `bottomRight`
/// (excluded); an all-zero rectangle means the whole image. The score of an image is the
/// smallest score of its regions (1 with no region at all, which compares whole images):
/// each region of the image is compared with the same region of the reference by the
/// template's metric, and a region whose pixels are equal byte for byte scores exactly 1. A
/// region that does not lie inside both images, or images of other channels, score 0.
///
/// Metrics (`Metric`, numbers stored with presets): 0 squared difference, given as
/// 1 - normalised squared difference; 1 normalised cross-correlation; 2 normalised correlation
/// coefficient. All give 1 for equal content.
///
/// The threshold is the score from which an image counts as matching (`matches`).
class VELKARON_LIB_EXPORT ImageTemplate {
public:
  enum Metric : int { SquaredDifference = 0, CrossCorrelation = 1, CorrelationCoefficient = 2 };

  struct Region {
    std::string name;
    Eigen::Vector2i topLeft = Eigen::Vector2i::Zero();
    Eigen::Vector2i bottomRight = Eigen::Vector2i::Zero();
    bool operator==(const Region& other) const = default;
  };

  /// Takes the reference image; throws std::invalid_argument for null.
  ImageTemplate(std::unique_ptr<MemImage> reference, int metric = CrossCorrelation, double threshold = 0.0);
  ~ImageTemplate();
  ImageTemplate(const ImageTemplate&) = delete;
  ImageTemplate& operator=(const ImageTemplate&) = delete;

  /// A deep copy (reference image included).
  std::unique_ptr<ImageTemplate> clone() const;

  const MemImage& reference() const { return *m_reference; }
  int metric() const { return m_metric; }
  double threshold() const { return m_threshold; }
  void setThreshold(double threshold) { m_threshold = threshold; }

  const std::vector<Region>& regions() const { return m_regions; }
  void addRegion(Region region) { m_regions.push_back(std::move(region)); }
  /// Region i; throws std::out_of_range for another index.
  Region& region(int i);

  /// The score of `image` against the reference, 0..1 (see the class comment).
  double match(const MemImage& image) const;
  bool matches(const MemImage& image) const { return match(image) >= m_threshold; }

  /// Same reference (layout and pixels), metric, threshold and regions.
  bool operator==(const ImageTemplate& other) const;

private:
  double matchRegion(const MemImage& image, const Region& region) const;

  std::unique_ptr<MemImage> m_reference;
  int m_metric;
  double m_threshold;
  std::vector<Region> m_regions;
};

}  // namespace Velkaron
