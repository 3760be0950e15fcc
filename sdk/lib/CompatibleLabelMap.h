#pragma once

#include "sdk/lib/LibExport.h"

#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Seg {

/// An empty label map for `image`: one 8-bit single-channel frame of zeros per frame, with the
/// frame's size and spacing and the frame's pose; modality Label, no name.
VELKARON_LIB_EXPORT std::unique_ptr<SharedImageSet> createCompatibleLabelMap(const SharedImageSet& image);

}  // namespace Velkaron::Seg
