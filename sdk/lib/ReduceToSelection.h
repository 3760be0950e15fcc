#pragma once

#include "sdk/lib/LibExport.h"

namespace Velkaron {

class SharedImageSet;

/// Keeps only the selected frames of an image set, in their order, with their timestamps,
/// components and (for tracked sets) their tracking samples; afterwards every remaining frame
/// is selected and the focus is the frame that had it, or the first frame. An empty
/// selection keeps every frame.
class VELKARON_LIB_EXPORT ReduceToSelection {
public:
  ReduceToSelection() = delete;
  static void apply(SharedImageSet& images);
};

}  // namespace Velkaron
