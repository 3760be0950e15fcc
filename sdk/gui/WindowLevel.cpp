#include "sdk/gui/WindowLevel.h"

#include "sdk/gui/ImageValueRange.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

namespace Velkaron {

namespace {

/// The focus image's values seen from black to white: 0..255 for 8-bit images, else its finite
/// values, widened to one unit when they are one value; 0..1 without values.
WindowLevel fittedWindowLevel(const MemImage& image) {
  if (image.pixelType() == PixelType::UByte)
    return {255.0, 127.5};
  const auto range = finiteValueRange(image);
  if (!range)
    return {};
  const auto [low, high] = *range;
  if (high > low)
    return {high - low, 0.5 * (high + low)};
  return {1.0, low};
}

}  // namespace

const std::vector<WindowLevelPreset>& ctWindowPresets() {
  static const std::vector<WindowLevelPreset> presets = {
    {"Soft tissue", {400.0, 40.0}},
    {"Bone", {2000.0, 500.0}},
    {"Lung", {1500.0, -600.0}},
  };
  return presets;
}

bool holdsHounsfieldUnits(const SharedImageSet& set) {
  const MemImage* image = set.modality() == Data::Modality::CT ? set.mem(-1) : nullptr;
  if (!image)
    return false;
  const auto range = finiteValueRange(*image);
  return range && range->second > 2.0;
}

WindowLevel fullRangeWindowLevel(const SharedImageSet& set) {
  const MemImage* image = set.mem(-1);
  return image ? fittedWindowLevel(*image) : WindowLevel{};
}

WindowLevel initialWindowLevel(const SharedImageSet& set) {
  if (holdsHounsfieldUnits(set))
    return ctWindowPresets().front().value;
  return fullRangeWindowLevel(set);
}

}  // namespace Velkaron
