/*
 * Builds the panel for a sweep's 3D render mode and transfer function and writes a changed mode
 * back to the sweep. Rows of the combo box and RenderMode3d values are converted by a plain cast
 * in both directions, so the rows must keep the order of the enum.
 */
#include "us/display/SweepDisplayOptions3dWidget.h"

#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/DisplayBase.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

namespace Velkaron::US {

namespace {

SweepDisplayOptions& sweepOptionsOf(UltrasoundSweep& sweep) {
  return *sweep.components().getOrCreate<SweepDisplayOptions>(sweep);
}

}  // namespace

SweepDisplayOptions3dWidget::SweepDisplayOptions3dWidget(UltrasoundSweep* sweep, GUI::DisplayBase* display,
                                                         GUI::View*, QWidget* parent)
    : QWidget(parent), m_sweep(sweep), m_display(display) {
  auto* layout = new QGridLayout(this);
  layout->addWidget(new QLabel(tr("Render Mode:"), this), 0, 0);
  m_renderMode = new QComboBox(this);
  m_renderMode->addItems({tr("Original"), tr("Mask Zero Image Pixels"), tr("Transfer Function")});
  layout->addWidget(m_renderMode, 0, 1);
  m_options3d = new DisplayOptions3dWidget(display, nullptr, nullptr);
  layout->addWidget(m_options3d, 5, 0, 1, 2);
  if (m_sweep) {
    m_options3d->setDataOptions(m_sweep->components().getOrCreate<DisplayOptions3d>(), m_sweep);
    const int mode = static_cast<int>(sweepOptionsOf(*m_sweep).renderMode3d.value());
    m_renderMode->setCurrentIndex(mode);
  }
  // Without a sweep the box is still on row 0 here, so the transfer function part starts disabled.
  m_options3d->setShowMinMax(false);
  m_options3d->setEnabled(m_renderMode->currentIndex() == 2);
  // Connected after the initial setCurrentIndex(), so opening the panel neither writes the mode
  // back nor redraws the views.
  connect(m_renderMode, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SweepDisplayOptions3dWidget::onRenderModeChanged);
}

SweepDisplayOptions3dWidget::~SweepDisplayOptions3dWidget() = default;

void SweepDisplayOptions3dWidget::onRenderModeChanged(int index) {
  // Qt reports -1 when the box has no current row; the range test keeps that from being stored as
  // a mode.
  if (m_sweep && index >= 0 && index <= 2)
    sweepOptionsOf(*m_sweep).renderMode3d = static_cast<SweepDisplayOptions::RenderMode3d>(index);
  m_options3d->setEnabled(index == 2);
  if (m_display)
    m_display->updateViews();
}

}  // namespace Velkaron::US
