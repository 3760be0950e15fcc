#pragma once

// The typed setSilent forms (a check box, a spin box, ...) live in sdk/gui/QtHelpers.h;
// panels that fold their group boxes get them from here too.
#include "sdk/gui/GuiExport.h"
#include "sdk/gui/QtHelpers.h"

class QGroupBox;
class QString;

namespace Velkaron::QtHelpers {

/// Makes a group box fold: a check box in its title shows (checked, the start) or hides
/// everything inside it; a folded group keeps only its title.
VELKARON_GUI_EXPORT void makeExpandable(QGroupBox* group);

/// `text` for a label that wraps its lines: the blank after a number (a word ending in a digit)
/// becomes a no-break space, so that a number stays on one line with the unit or word that
/// follows it ("0.1 s", "8.06 mm", "150 evaluations") and no line starts with a bare "s" or "mm".
VELKARON_GUI_EXPORT QString withNumbersKeptWithTheirUnits(const QString& text);

}  // namespace Velkaron::QtHelpers
