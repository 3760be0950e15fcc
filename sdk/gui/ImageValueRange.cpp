/*
 * Scans the requested slices and leading channels voxel by voxel for the smallest and largest
 * finite value.
 */
#include "sdk/gui/ImageValueRange.h"

#include "sdk/lib/MemImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron {

std::optional<std::pair<double, double>> finiteValueRange(const MemImage& image, int channels, int slice) {
  // The range starts inverted, so the first finite value sets both ends.
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  const int firstSlice = slice < 0 ? 0 : slice;
  const int endSlice = slice < 0 ? image.slices() : slice + 1;
  for (int z = firstSlice; z < endSlice; ++z)
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        for (int c = 0; c < channels; ++c)
          if (const double v = image.valueAsDouble(x, y, z, c); std::isfinite(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
          }
  // Still inverted means no finite value was met, as with an empty image or one holding only NaN.
  if (!(low <= high))
    return std::nullopt;
  return std::pair{low, high};
}

}  // namespace Velkaron
