/*
 * Connects five controls to a DisplayOptions2d object in both directions. setDisplayOptions()
 * chooses the object and updateControls() copies its values into the controls; a user's edit runs
 * applyControls(), which writes all the controls back and redraws the views. The widget stays
 * disabled while there is no object to edit.
 */
#include "sdk/gui/DisplayOptions2dWidget.h"

#include "sdk/core/QtHelpers.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gui/DisplayBase.h"
#include "sdk/gui/NumberField.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>


namespace Velkaron {

namespace {

QDoubleSpinBox* makeOptionSpinBox(QWidget* parent, double minimum, double maximum) {
  auto* box = new NumberField(parent);
  box->setRange(minimum, maximum);
  return box;
}

}  // namespace

DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase* display, GUI::View*, QWidget* parent)
    : QWidget(parent), m_display(display) {
  constexpr double kLarge = 1e9;
  auto* layout = new QFormLayout(this);
  m_window = makeOptionSpinBox(this, -kLarge, kLarge);
  m_level = makeOptionSpinBox(this, -kLarge, kLarge);
  // The range keeps gamma above zero; a value outside it is shown as the nearest limit.
  m_gamma = makeOptionSpinBox(this, 0.01, 10.0);
  m_alpha = makeOptionSpinBox(this, 0.0, 1.0);
  m_alpha->setSingleStep(0.05);
  m_invert = new QCheckBox(this);
  layout->addRow(tr("Window:"), m_window);
  layout->addRow(tr("Level:"), m_level);
  layout->addRow(tr("Gamma:"), m_gamma);
  layout->addRow(tr("Opacity:"), m_alpha);
  layout->addRow(tr("Invert:"), m_invert);
  for (QDoubleSpinBox* box : {m_window, m_level, m_gamma, m_alpha})
    connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { applyControls(); });
  connect(m_invert, &QCheckBox::toggled, this, [this] { applyControls(); });
  setEnabled(false);
}

DisplayOptions2dWidget::~DisplayOptions2dWidget() = default;

void DisplayOptions2dWidget::setDisplayOptions(DisplayOptions2d* options, Data*) {
  // The pointer is used on every later edit, so pass null or other options before these are
  // destroyed.
  m_options = options;
  setEnabled(options != nullptr);
  updateControls();
}

void DisplayOptions2dWidget::updateControls() {
  if (!m_options)
    return;
  // The controls must change without signalling. Otherwise, going from options with level 40 to
  // options with level 300, the new window value would trigger applyControls(), which writes the
  // old 40 into the new options before their level has been read.
  QtHelpers::setSilent(m_window, [&] { m_window->setValue(m_options->window()); });
  QtHelpers::setSilent(m_level, [&] { m_level->setValue(m_options->level()); });
  QtHelpers::setSilent(m_gamma, [&] { m_gamma->setValue(m_options->gamma()); });
  QtHelpers::setSilent(m_alpha, [&] { m_alpha->setValue(m_options->alpha()); });
  QtHelpers::setSilent(m_invert, [&] { m_invert->setChecked(m_options->invert()); });
}

void DisplayOptions2dWidget::applyControls() {
  if (!m_options)
    return;
  // Whichever control changed, all five are written, so the controls must mirror the options
  // beforehand. One redraw follows.
  m_options->setWindow(m_window->value());
  m_options->setLevel(m_level->value());
  m_options->setGamma(m_gamma->value());
  m_options->setAlpha(m_alpha->value());
  m_options->setInvert(m_invert->isChecked());
  if (m_display)
    m_display->updateViews();
}

}  // namespace Velkaron
