#pragma once

#include "sdk/gui/GuiExport.h"

#include <string>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// What a 2D view shows from black to white, in the image's stored values (Hounsfield units
/// for a CT): `window` is the width of that range, `level` its centre.
struct VELKARON_GUI_EXPORT WindowLevel {
  double window = 1.0;
  double level = 0.5;
};

/// A named window of CT values in Hounsfield units.
struct VELKARON_GUI_EXPORT WindowLevelPreset {
  std::string name;
  WindowLevel value;
};

/// The CT windows common viewers offer: "Soft tissue" (W 400, L 40), "Bone" (W 2000, L 500),
/// "Lung" (W 1500, L -600).
VELKARON_GUI_EXPORT const std::vector<WindowLevelPreset>& ctWindowPresets();

/// Whether `set` is a CT whose values are Hounsfield units: modality CT and a focus image whose
/// largest finite value lies above 2 (any body holds tissue denser than water; a CT scaled to
/// 0..1 does not).
VELKARON_GUI_EXPORT bool holdsHounsfieldUnits(const SharedImageSet& set);

/// The window a view first shows `set` with: soft tissue for a CT in Hounsfield units, 0..255
/// for 8-bit images, else the finite values of the focus image (widened to one unit when it
/// holds one value); window 1 at level 0.5 without an image.
VELKARON_GUI_EXPORT WindowLevel initialWindowLevel(const SharedImageSet& set);

/// The finite values of the focus image as a window (8-bit images: 0..255), whatever the
/// modality: what "Full range" shows.
VELKARON_GUI_EXPORT WindowLevel fullRangeWindowLevel(const SharedImageSet& set);

}  // namespace Velkaron
