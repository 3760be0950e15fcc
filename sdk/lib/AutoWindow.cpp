/*
 * Derives a display window and level from the pixel values of an image set. Values of one frame or
 * of all frames are gathered as doubles in one list, two quantiles of it become the lower and
 * upper bounds, and these are turned into width and centre. autoWindow stores the result in the
 * set's properties, or leaves them alone when no value qualified.
 */
#include "sdk/lib/AutoWindow.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Velkaron::Utils {

namespace {

void appendWindowValues(const SharedImageSet& set, int frame, bool ignoreZero, std::vector<double>& values) {
  const MemImage* image = set.mem(frame);
  if (!image)
    return;
  const ImageDescriptor desc = set.descriptor(frame);
  const size_t count = desc.byteSize() / desc.typeSize();
  withValueType(desc.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    const T* pixels = static_cast<const T*>(image->data());
    for (size_t i = 0; i < count; ++i) {
      const double v = static_cast<double>(pixels[i]);
      // NaN must stay out because nth_element needs a consistent order; an infinity could make the
      // window infinite.
      if (std::isfinite(v) && !(ignoreZero && v == 0.0))
        values.push_back(v);
    }
  });
}

// Needs at least one value, as size() - 1 would wrap around. The index is rounded down: for 5
// values and fraction 0.3, 0.3 * 4 = 1.2 picks index 1, the second smallest. The list is reordered
// but keeps its values, so it can be used again.
double quantile(std::vector<double>& values, double fraction) {
  const auto index = static_cast<size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

}  // namespace

std::optional<std::pair<double, double>> windowOfValues(const SharedImageSet& set, bool allFrames, bool ignoreZero,
                                                        double lowerFraction, double upperFraction) {
  std::vector<double> values;
  if (allFrames) {
    for (int k = 0; k < set.size(); ++k)
      appendWindowValues(set, k, ignoreZero, values);
  } else if (set.size() > 0) {
    appendWindowValues(set, -1, ignoreZero, values);
  }
  if (values.empty())
    return std::nullopt;
  const double low = quantile(values, lowerFraction);
  const double high = quantile(values, 1.0 - upperFraction);
  // Width first, then centre: low 10 and high 110 give 100 and 60. The minimum keeps the width
  // above 0 when all values are equal or the two fractions cross.
  return std::make_pair(std::max(high - low, 1e-12), 0.5 * (low + high));
}

bool autoWindow(SharedImageSet& set, bool allFrames, bool ignoreZero, double lowerFraction, double upperFraction) {
  const auto window = windowOfValues(set, allFrames, ignoreZero, lowerFraction, upperFraction);
  if (!window)
    return false;
  set.properties().setParam("window", window->first);
  set.properties().setParam("level", window->second);
  return true;
}

}  // namespace Velkaron::Utils
