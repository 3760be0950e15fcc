#pragma once

namespace Velkaron::US {

// Only the 3D render mode for now, which the plug-in settings store; the display options
// themselves come with the sweep display.
struct SweepDisplayOptions {
  enum RenderMode3d : int { Simple = 0, MaskZeroPixels = 1, TransferFunction = 2 };
};

}  // namespace Velkaron::US
