#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/TypedImage.h"

#include <memory>

namespace Velkaron {

class MemImage;
class SharedImage;

/// Distance maps of masks: for every pixel of one class (zero or non-zero), the Euclidean
/// distance to the nearest pixel of the other class.
///
/// The distances are exact, not a chamfer approximation: the transform runs the separable
/// lower-envelope algorithm (Felzenszwalb and Huttenlocher) along x, then y, then z, with the
/// spacing of each axis, so anisotropic pixels and 2D and 3D images are measured correctly.
/// Distances are taken between pixel centres. A pixel counts as zero when all its channels
/// are 0.
class VELKARON_LIB_EXPORT DistanceTransform {
public:
  /// What lies beyond the image edge.
  enum Border : int {
    /// Nothing: only the image's own pixels are measured to.
    IgnoreOutside = 0,
    /// A layer of pixels of the class measured to, one pixel beyond every edge (in the plane
    /// of a 2D image; also before the first and after the last slice of a 3D one):
    /// distances are also bounded by the distance to the image edge plus half a pixel.
    OutsideIsTarget = 1,
  };

  /// The distance map of `image`: a single-channel float image of the same size and spacing.
  /// - `toZero` true: every non-zero pixel gets its distance to the nearest zero pixel, zero
  ///   pixels get 0 (the distance inside a mask to its border). false: every zero pixel gets
  ///   its distance to the nearest non-zero pixel, non-zero pixels get 0.
  /// - `metric` true: distances in the units of the spacing (millimetres); false: in pixels.
  /// - `border`: a Border value (other values count as IgnoreOutside).
  /// Returns null when nothing can be measured: an invalid or empty image, or no pixel of the
  /// class measured to (a mask without any zero pixel and IgnoreOutside, for toZero).
  static std::unique_ptr<TypedImage<float>> computeChamfer(const MemImage& image, bool toZero, bool metric, int border);
  /// The same for the memory copy of a shared image.
  static std::unique_ptr<TypedImage<float>> computeChamfer(const SharedImage& image, bool toZero, bool metric, int border);

  /// The signed distance to the region of the pixels whose first channel equals `regionValue`:
  /// negative inside the region, positive outside, times `scale`.
  /// The region's surface is taken to lie halfway between the centre of a region pixel and its
  /// neighbour outside, so a pixel's value is its centre's distance to the nearest centre of
  /// the other side less half a step (half the smallest spacing; 0.5 when not `metric`): the
  /// two pixels on either side of a flat surface hold −0.5 and +0.5 steps, and interpolation
  /// between them gives 0 on the surface. `metric` as for computeChamfer; the image's border
  /// is no surface. Returns null for an invalid or empty image and when the region is empty or
  /// fills the whole image (no surface to measure to).
  static std::unique_ptr<TypedImage<float>> computeChamferSigned(const MemImage& image, bool metric, double regionValue,
                                                                 double scale);
  static std::unique_ptr<TypedImage<float>> computeChamferSigned(const SharedImage& image, bool metric,
                                                                 double regionValue, double scale);
};

}  // namespace Velkaron
