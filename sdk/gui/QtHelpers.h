#pragma once

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QSpinBox>

namespace Velkaron::QtHelpers {

/// Shows a value in a control without emitting the control's signals, so that a panel can
/// mirror its algorithm's state without running its own slots back into the algorithm.
inline void setSilent(QAbstractButton* button, bool checked) {
  const QSignalBlocker blocker(button);
  button->setChecked(checked);
}

inline void setSilent(QAbstractSlider* slider, int value) {
  const QSignalBlocker blocker(slider);
  slider->setValue(value);
}

inline void setSilent(QSpinBox* spinBox, int value) {
  const QSignalBlocker blocker(spinBox);
  spinBox->setValue(value);
}

inline void setSilent(QDoubleSpinBox* spinBox, double value) {
  const QSignalBlocker blocker(spinBox);
  spinBox->setValue(value);
}

/// Selects the entry at `index` of a list.
inline void setSilent(QComboBox* comboBox, int index) {
  const QSignalBlocker blocker(comboBox);
  comboBox->setCurrentIndex(index);
}

}  // namespace Velkaron::QtHelpers
