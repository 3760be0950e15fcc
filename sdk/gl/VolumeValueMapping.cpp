/*
 * Chooses the scale and offset that turn texture values into Hounsfield units or 0..1.
 * VolumeValueMapping::of tries the cases from cheapest to dearest and scans the voxels only when
 * pixel type and modality do not settle it.
 */
#include "sdk/gl/VolumeValueMapping.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron::GL {

namespace {

// Short passes without a modality, but Float needs an explicit CT.
bool isHounsfield(PixelType type, DataModality modality) {
  if (type == PixelType::Short)
    return modality == DataModality::CT || modality == DataModality::None;
  return type == PixelType::Float && modality == DataModality::CT;
}

/// Smallest and largest value of the first channel.
std::pair<double, double> valueRange(const MemImage& image) {
  const ImageDescriptor& d = image.descriptor();
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int z = 0; z < d.slices(); ++z)
    for (int y = 0; y < d.height(); ++y)
      for (int x = 0; x < d.width(); ++x) {
        // Comparisons with NaN are false, so NaN voxels leave both bounds untouched.
        const double v = image.valueAsDouble(x, y, z, 0);
        low = std::min(low, v);
        high = std::max(high, v);
      }
  return {low, high};
}

}  // namespace

VolumeValueMapping VolumeValueMapping::of(const SharedImage& image, DataModality modality) {
  const PixelType type = image.descriptor().pixelType();
  VolumeValueMapping mapping;
  if (isHounsfield(type, modality)) {
    mapping.hounsfield = true;
    return mapping;
  }
  if (type == PixelType::UByte || type == PixelType::UShort)
    return mapping;
  const MemImage* mem = image.mem();
  if (!mem || mem->descriptor().pixelCount() == 0)
    return mapping;
  const auto [low, high] = valueRange(*mem);
  // Also catches an image of NaN only, whose bounds are still infinity and -infinity.
  if (!(high > low) || !std::isfinite(high - low)) {
    mapping.scale = 0.0f;
    return mapping;
  }
  // Values from -100 to 300 give scale 0.0025 and offset 0.25, so 300 becomes 1.
  mapping.scale = static_cast<float>(1.0 / (high - low));
  mapping.offset = static_cast<float>(-low / (high - low));
  return mapping;
}

}  // namespace Velkaron::GL
