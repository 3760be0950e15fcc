#pragma once

#include <QSignalBlocker>

class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QSpinBox;

namespace Velkaron::QtHelpers {

/// Makes a group box fold: a check box in its title shows (checked, the start) or hides
/// everything inside it; a folded group keeps only its title.
void makeExpandable(QGroupBox* group);

/// Sets a control's value without emitting its signals (for panels that show a model's
/// state and must not echo it back).
void setSilent(QCheckBox* box, bool checked);
void setSilent(QSpinBox* box, int value);
void setSilent(QDoubleSpinBox* box, double value);

}  // namespace Velkaron::QtHelpers
