#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/TypedImage.h"

namespace Velkaron {

/// Morphological operators on images of value type T, in place.
///
/// The block operators replace every value by the largest (dilation) or smallest (erosion)
/// value of the (2r + 1) x (2r + 1) block of pixels around it, in each slice and channel on
/// its own. Only pixels inside the image count: the image is not padded, so a dilation does
/// not grow from the border and an erosion does not eat into the image from it. A closing is
/// a dilation followed by an erosion of the same radius. The rows (then the columns) are
/// shared among OpenMP threads. Instantiated for unsigned char.
template <typename T>
class VELKARON_LIB_EXPORT Morpho {
public:
  enum Operation : int {
    DilateByBlock2D = 0,
    ErodeByBlock2D = 1,
  };

  /// Applies `operation` with block radius `radius`; a radius of 0 or less changes nothing.
  /// Throws std::invalid_argument for an unknown operation.
  static void compute(TypedImage<T>& image, Operation operation, int radius);
};

}  // namespace Velkaron
