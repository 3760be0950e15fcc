#pragma once

#include "sdk/gui/GuiExport.h"

#include <optional>
#include <utility>

namespace Velkaron {

class MemImage;

/// The smallest and largest finite value of `image` in its first `channels` channels, over
/// every slice or only slice `slice` (0 or more); none when no value is finite. What views and
/// options widgets fit grey levels and windows to.
VELKARON_GUI_EXPORT std::optional<std::pair<double, double>> finiteValueRange(const MemImage& image, int channels = 1,
                                                                              int slice = -1);

}  // namespace Velkaron
