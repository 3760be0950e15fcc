#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/TypedImage.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace Velkaron {
class ImageDescriptor;
}

namespace Velkaron::US {

class FrameGeometry;

/// Finds, in 8-bit ultrasound frames such as grabbed video, where the ultrasound fan lies and
/// which frame geometry describes it: linear, convex or sector, top-down or bottom-up, with
/// its parameters. The answer is a new geometry in CoordinateSystem::Pixels whose descriptor
/// is that of the (first) input frame.
///
/// The multi-frame detection works on what moves: pixels whose values change across the
/// frames are ultrasound content, static ones (text, logos, borders) are not. The changing
/// pixels are closed morphologically, the largest connected region is kept (with the second
/// largest when it is more than an eighth of it), its left, right, top and bottom edges are
/// traced, a geometry is fitted to the edges (detectGeometry), and all that is repeated on
/// the vertically mirrored mask; the orientation whose geometry lies closer to the traced
/// edges wins, a linear geometry of the first orientation always. The one-frame detection
/// thresholds the intensity of one image instead and tries only the first orientation.
///
/// Edge points are in pixels with the origin at the outer corner of the first pixel: the
/// point of the pixel in column c and row r is (c + 0.5, r + 0.5). The fitting formulas use
/// these numbers as they are.
///
/// Frames of unequal x and y spacing are resampled to the smaller spacing first
/// (ImageResamplingAlgorithm); the geometry found is then scaled back so that it refers to
/// the input pixels, and so is the bounding box.
///
/// Failures return null and log at level 4 (the fitting stage at level 1), category
/// "GeometryDetection". Frames of another size or channel count than the first are refused
/// before any stage reads them.
///
/// One detector runs one detection at a time: all working state is in the object. The
/// closing and the boundary scan of meanDistanceToEdge run on OpenMP threads.
class VELKARON_US_EXPORT GeometryDetection : public Configurable {
public:
  enum GeometryType : int { Detect = 0, Linear = 1, Convex = 2, Sector = 3 };

  /// A pixel changes when the sum over its channels of (largest - smallest value over all
  /// frames) exceeds this.
  static constexpr int changeThreshold = 3;
  /// A pixel is coloured in a frame when (M - m) / (M + m) of its first three channels
  /// exceeds this (M the largest, m the smallest).
  static constexpr float colorThreshold = 0.1f;

  GeometryDetection();
  ~GeometryDetection() override;

  /// The multi-frame detection; null when it fails. The frames are neither changed nor kept.
  std::unique_ptr<FrameGeometry> compute(const std::vector<const TypedImage<unsigned char>*>& frames);
  /// The one-frame detection: pixels of the region [roiMin, roiMax) whose first channel is
  /// greater than `threshold` are content. roiMin.x == roiMax.x means the whole image; the
  /// region is clipped to the image. Null when it fails.
  std::unique_ptr<FrameGeometry> compute(const TypedImage<unsigned char>* image, unsigned char threshold,
                                         Eigen::Vector2i roiMin, Eigen::Vector2i roiMax);

  /// The RGB image of the stages (null until a run with "enableDebugImage" made it). Colours:
  /// closed content mask (32, 32, 32), kept content (64, 64, 64), top-edge candidates
  /// (0, 160, 0), bottom-edge candidates (0, 0, 160), smoothed top edge (255, 255, 255), kept
  /// side points (255, 0, 0), kept top points (0, 255, 0), kept bottom points (0, 0, 255).
  /// It shows the stages of the orientation that won, in the rows of the frames given.
  std::shared_ptr<TypedImage<unsigned char>> debugImage() const { return m_debugImage; }

  /// Box of the kept content of the last detection, max exclusive, in the pixels and rows
  /// of the frames given to it.
  std::pair<Eigen::Vector2i, Eigen::Vector2i> boundingBox() const { return {m_boxMin, m_boxMax}; }
  /// Sets the box the edge tracing and fitting read (for callers that trace edges themselves).
  void setBoundingBox(const Eigen::Vector2i& min, const Eigen::Vector2i& max);

  // -- the stages, in the order compute() calls them -------------------------------------
  /// Sets `mask` to 255 where the frames change, else 0. Throws std::invalid_argument when a
  /// frame or the mask does not have the first frame's size, or a frame its channel count.
  void detectChangingPixels(TypedImage<unsigned char>* mask, const std::vector<const TypedImage<unsigned char>*>& frames);
  /// Closes the mask, keeps its largest region (and the second largest when it is more than
  /// an eighth of it), zeroes the rest and sets the bounding box. False, logged, when nothing
  /// is left. `dims` must be the mask's size (std::invalid_argument otherwise).
  bool detectUltrasoundPixels(TypedImage<unsigned char>* mask, const Eigen::Vector3i& dims);
  /// Traces the four edges of the kept content; true when each has more than 10 points.
  bool detectEdges(const TypedImage<unsigned char>* mask);
  /// Fits a geometry to the traced edges (top-down, in pixels, with `desc`); null when none
  /// fits. Changes nothing but the log.
  std::unique_ptr<FrameGeometry> detectGeometry(const ImageDescriptor& desc) const;
  /// Mean distance of the traced edge points to the boundary of `g`'s fan mask; the largest
  /// double when there is nothing to measure.
  double meanDistanceToEdge(const FrameGeometry& g) const;

  void setDebugImageColor(int x, int y, unsigned char r, unsigned char g, unsigned char b);
  void setDebugImageColor(const std::vector<Eigen::Vector2d>& points, unsigned char r, unsigned char g,
                          unsigned char b);

  Parameter<bool> enableGrayscaleFilter{"enableGrayscaleFilter", false, this};
  Parameter<bool> enableDebugImage{"enableDebugImage", false, this};
  Parameter<GeometryType> geometryType{"geometryType", Detect, this};
  Parameter<int> closeRadius{"closeRadius", 2, this};
  Parameter<int> intensityThreshold{"intensityThreshold", 35, this};

  /// The traced edges (see the class comment for their units). Tests and callers that trace
  /// edges themselves may fill them before detectGeometry.
  std::vector<Eigen::Vector2d> leftEdge;
  std::vector<Eigen::Vector2d> rightEdge;
  std::vector<Eigen::Vector2d> topEdge;
  std::vector<Eigen::Vector2d> bottomEdge;

private:
  /// Gives the content mask (and, when asked for, the debug image) the size of the frames.
  void prepareWorkingImages(int width, int height);
  /// Steps 7 to 9 of the multi-frame detection: both orientations, the closer one wins.
  std::unique_ptr<FrameGeometry> detectBothOrientations(const ImageDescriptor& desc);
  void mirrorBoundingBoxRows(int height);
  void trimTopEdgeCorners();

  std::shared_ptr<TypedImage<unsigned char>> m_debugImage;
  std::unique_ptr<TypedImage<unsigned char>> m_contentMask;
  Eigen::Vector2i m_boxMin = Eigen::Vector2i::Zero();
  Eigen::Vector2i m_boxMax = Eigen::Vector2i::Zero();
};

}  // namespace Velkaron::US
