/*
 * Edits the window, level, opacity and inversion of a volume's 3D display and can show the range
 * of its values. An edit goes to the options first, then to the 2D views when the display is a
 * DisplayWidgetMulti, and last to a redraw. In the other direction, that display's
 * windowLevelChanged signal makes the controls read the options again.
 */
#include "sdk/gui/DisplayOptions3dWidget.h"

#include "sdk/core/QtHelpers.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/DisplayBase.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageValueRange.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>

namespace Velkaron {

DisplayOptions3dWidget::DisplayOptions3dWidget(GUI::DisplayBase* display, GUI::View*, QWidget* parent)
    : QWidget(parent), m_display(display) {
  constexpr double kLarge = 1e9;
  auto* layout = new QFormLayout(this);
  m_window = new QDoubleSpinBox(this);
  m_window->setRange(-kLarge, kLarge);
  m_level = new QDoubleSpinBox(this);
  m_level->setRange(-kLarge, kLarge);
  m_alpha = new QDoubleSpinBox(this);
  m_alpha->setRange(0.0, 1.0);
  m_alpha->setSingleStep(0.05);
  m_invert = new QCheckBox(this);
  m_range = new QLabel(this);
  layout->addRow(tr("Window:"), m_window);
  layout->addRow(tr("Level:"), m_level);
  layout->addRow(tr("Opacity:"), m_alpha);
  layout->addRow(tr("Invert:"), m_invert);
  layout->addRow(tr("Range:"), m_range);
  for (QDoubleSpinBox* box : {m_window, m_level, m_alpha})
    connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { applyControls(); });
  connect(m_invert, &QCheckBox::toggled, this, [this] { applyControls(); });
  m_range->setVisible(false);
  setEnabled(false);
  // One window per volume: a window set in a 2D view or the toolbar shows here too.
  if (auto* multi = dynamic_cast<DisplayWidgetMulti*>(display))
    connect(multi, &DisplayWidgetMulti::windowLevelChanged, this, [this](Data* data) {
      // The signal arrives for any data of the display; only the one being edited concerns these
      // controls. The values are read from m_options, not from the signal.
      if (data == m_data)
        updateControls();
    });
}

DisplayOptions3dWidget::~DisplayOptions3dWidget() = default;

void DisplayOptions3dWidget::setDataOptions(DisplayOptions3d* options, Data* data) {
  m_options = options;
  // Set before updateControls(), which reaches rangeText() and reads the image from m_data.
  m_data = data;
  setEnabled(options != nullptr);
  updateControls();
}

void DisplayOptions3dWidget::setShowMinMax(bool show) {
  // The flag goes first, since showRange() uses it to decide whether to compute a text or clear
  // the label.
  m_showMinMax = show;
  showRange();
  m_range->setVisible(show);
}

QString DisplayOptions3dWidget::rangeText() const {
  const auto* set = dynamic_cast<const SharedImageSet*>(m_data);
  const MemImage* image = set ? set->mem(-1) : nullptr;
  if (!image)
    return {};
  // Values from -12.5 to 300 read "-12.5 .. 300". Data that is no image set, a missing image or an
  // image without a range gives an empty text.
  const auto range = finiteValueRange(*image);
  return range ? QString("%1 .. %2").arg(range->first).arg(range->second) : QString();
}

void DisplayOptions3dWidget::updateControls() {
  if (!m_options)
    return;
  QtHelpers::setSilent(m_window, [&] { m_window->setValue(m_options->window()); });
  QtHelpers::setSilent(m_level, [&] { m_level->setValue(m_options->level()); });
  QtHelpers::setSilent(m_alpha, [&] { m_alpha->setValue(m_options->alpha()); });
  QtHelpers::setSilent(m_invert, [&] { m_invert->setChecked(m_options->invert()); });
  // While the range is shown, every refresh of the controls scans the image again, including those
  // caused by a window change in another view.
  showRange();
}

void DisplayOptions3dWidget::showRange() {
  // The range takes a pass over every voxel: only made while it is shown.
  m_range->setText(m_showMinMax ? rangeText() : QString());
}

void DisplayOptions3dWidget::applyControls() {
  if (!m_options)
    return;
  // The options are written before the 2D views are told: should setWindowLevel() report back
  // through windowLevelChanged, updateControls() then reads the new values instead of putting the
  // old ones back into the controls.
  m_options->setWindow(m_window->value());
  m_options->setLevel(m_level->value());
  m_options->setAlpha(m_alpha->value());
  m_options->setInvert(m_invert->isChecked());
  // The 2D views show the volume with the same window.
  if (auto* multi = dynamic_cast<DisplayWidgetMulti*>(m_display); multi && m_data)
    multi->setWindowLevel(m_data, m_window->value(), m_level->value());
  // The redraw comes last so that it shows both the options and the shared window.
  if (m_display)
    m_display->updateViews();
}

}  // namespace Velkaron
