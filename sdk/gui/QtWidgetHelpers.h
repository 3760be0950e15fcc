#pragma once

// The typed setSilent forms (a check box, a spin box, ...) live in sdk/gui/QtHelpers.h;
// panels that fold their group boxes get them from here too.
#include "sdk/gui/GuiExport.h"
#include "sdk/gui/QtHelpers.h"

class QGroupBox;

namespace Velkaron::QtHelpers {

/// Makes a group box fold: a check box in its title shows (checked, the start) or hides
/// everything inside it; a folded group keeps only its title.
VELKARON_GUI_EXPORT void makeExpandable(QGroupBox* group);

}  // namespace Velkaron::QtHelpers
