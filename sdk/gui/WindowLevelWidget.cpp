/*
 * Keeps a preset list and two number fields in step with the window and level of the display's
 * windowed data. User input goes out through applyPreset or applyFields to setWindowLevel on the
 * display. The way back is updateControls, run once at construction and again on
 * windowLevelChanged and dataShown, which refills the controls from the display options. Each path
 * asks for windowedData() afresh and does nothing to the display when there is none.
 */
#include "sdk/gui/WindowLevelWidget.h"

#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/NumberField.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/WindowLevel.h"
#include "sdk/lib/SharedImageSet.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>

#include <cmath>

namespace Velkaron {

namespace {

// Positions in the preset list, which must match the order of the addItem calls in the
// constructor. CT presets follow from kFirstCtPreset in the order of ctWindowPresets(), so preset
// 1 (Bone) is entry 3.
constexpr int kCustom = 0;
constexpr int kFullRange = 1;
constexpr int kFirstCtPreset = 2;

/// A window or level field: the value as a person reads it ("400", "127.5"), its meaning on the
/// label in front of it (the field's own tool tip gives every digit of its value).
QDoubleSpinBox* valueField(double minimum, QWidget* parent) {
  auto* field = new NumberField(parent);
  field->setRange(minimum, 1e6);
  field->setKeyboardTracking(false);  // applied on Enter or on leaving the field
  field->setFixedWidth(field->fontMetrics().horizontalAdvance("-00000.00") + 30);
  return field;
}

QLabel* fieldLabel(const QString& text, const QString& tip, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setToolTip(tip);
  return label;
}

}  // namespace

WindowLevelWidget::WindowLevelWidget(DisplayWidgetMulti* display, QWidget* parent)
    : QWidget(parent), m_display(display) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_presets = new QComboBox(this);
  m_presets->setObjectName("windowPresets");
  m_presets->addItem(tr("Custom"));
  m_presets->addItem(tr("Full range"));
  for (const WindowLevelPreset& preset : ctWindowPresets())
    m_presets->addItem(tr("%1 (W %2, L %3)")
                           .arg(tr(preset.name.c_str()))
                           .arg(preset.value.window)
                           .arg(preset.value.level));
  m_presets->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  m_presets->setToolTip(tr("Window presets; CT presets are in Hounsfield units"));
  // The minimum keeps the window width above zero, while the level may be negative, as the Lung
  // preset's -600 is.
  m_window = valueField(0.01, this);
  m_window->setObjectName("windowWidth");
  m_level = valueField(-1e6, this);
  m_level->setObjectName("windowLevel");
  layout->addWidget(new QLabel(tr("Window:"), this));
  layout->addWidget(m_presets);
  layout->addWidget(fieldLabel(tr("W"), tr("Window: the range of values shown from black to white"), this));
  layout->addWidget(m_window);
  layout->addWidget(fieldLabel(tr("L"), tr("Level: the value shown mid-grey"), this));
  layout->addWidget(m_level);

  // QComboBox emits activated only when the user picks an entry, even the current one again, so
  // selecting an entry from code does not apply a preset.
  connect(m_presets, qOverload<int>(&QComboBox::activated), this, &WindowLevelWidget::applyPreset);
  connect(m_window, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &WindowLevelWidget::applyFields);
  connect(m_level, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &WindowLevelWidget::applyFields);
  connect(m_display, &DisplayWidgetMulti::windowLevelChanged, this, &WindowLevelWidget::updateControls);
  connect(m_display, &DisplayWidgetMulti::dataShown, this, &WindowLevelWidget::updateControls);
  updateControls();
}

WindowLevelWidget::~WindowLevelWidget() = default;

void WindowLevelWidget::updateControls() {
  Data* data = m_display->windowedData();
  const DisplayOptions2d* options = data ? m_display->displayOptions2d(data) : nullptr;
  setEnabled(options != nullptr);
  if (!options)
    return;
  // A valueChanged emitted here would run applyFields while the level field still held its old
  // value, sending a mix of new window and old level to the display.
  QtHelpers::setSilent(m_window, options->window());
  QtHelpers::setSilent(m_level, options->level());
  // The list names the preset the values are, else "Custom".
  int shown = kCustom;
  const auto& presets = ctWindowPresets();
  for (size_t i = 0; i < presets.size(); ++i)
    if (std::abs(presets[i].value.window - options->window()) < 1e-6 &&
        std::abs(presets[i].value.level - options->level()) < 1e-6)
      shown = kFirstCtPreset + static_cast<int>(i);
  QtHelpers::setSilent(m_presets, shown);
}

void WindowLevelWidget::applyPreset(int index) {
  Data* data = m_display->windowedData();
  // Custom has no values of its own, so picking it leaves the window and level as they are.
  if (!data || index == kCustom)
    return;
  if (index == kFullRange) {
    if (const auto* set = dynamic_cast<const SharedImageSet*>(data)) {
      const WindowLevel full = fullRangeWindowLevel(*set);
      m_display->setWindowLevel(data, full.window, full.level);
    }
    return;
  }
  // Undoes the list offset: entry 4 gives preset 2, Lung, with window 1500 and level -600.
  const WindowLevel& preset = ctWindowPresets().at(static_cast<size_t>(index - kFirstCtPreset)).value;
  m_display->setWindowLevel(data, preset.window, preset.level);
}

void WindowLevelWidget::applyFields() {
  if (Data* data = m_display->windowedData())
    m_display->setWindowLevel(data, m_window->value(), m_level->value());
}

}  // namespace Velkaron
