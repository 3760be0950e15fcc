#pragma once

#include "sdk/core/QtHelpers.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

namespace Velkaron::QtHelpers {

/// Shows a value in a control without emitting the control's signals, so that a panel can
/// mirror its algorithm's state without running its own slots back into the algorithm; typed
/// forms of the general setSilent(object, change) of sdk/core.
inline void setSilent(QAbstractButton* button, bool checked) {
  setSilent(button, [&] { button->setChecked(checked); });
}

inline void setSilent(QAbstractSlider* slider, int value) {
  setSilent(slider, [&] { slider->setValue(value); });
}

inline void setSilent(QSpinBox* spinBox, int value) {
  setSilent(spinBox, [&] { spinBox->setValue(value); });
}

inline void setSilent(QDoubleSpinBox* spinBox, double value) {
  setSilent(spinBox, [&] { spinBox->setValue(value); });
}

/// Selects the entry at `index` of a list.
inline void setSilent(QComboBox* comboBox, int index) {
  setSilent(comboBox, [&] { comboBox->setCurrentIndex(index); });
}

}  // namespace Velkaron::QtHelpers
