/*
 * Turns the mode box and the opacity slider into blending settings on the display's MPR views. A
 * change of either control runs apply(), which sets m_applied and hands each view from mprViews()
 * to applyTo(); that finds the overlay through overlayOf(), raises it in the view's list and sets
 * the blending. The dataShown signal takes the same path once m_applied is set; before that it
 * only reorders the data.
 */
#include "sdk/gui/FusionWidget.h"

#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/SharedImageSet.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

namespace Velkaron {

FusionWidget::FusionWidget(DisplayWidgetMulti* display, QWidget* parent) : QWidget(parent), m_display(display) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_mode = new QComboBox(this);
  m_mode->setObjectName("fusionMode");
  m_mode->addItem(tr("Blend"), Blend);
  m_mode->addItem(tr("Colour overlay"), ColourOverlay);
  m_mode->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  m_mode->setToolTip(tr("How the overlay (a sweep) is fused with the image below it (a CT)"));
  m_opacity = new QSlider(Qt::Horizontal, this);
  m_opacity->setObjectName("fusionOpacity");
  m_opacity->setRange(0, 100);
  m_opacity->setValue(50);
  m_opacity->setFixedWidth(140);
  m_opacity->setToolTip(tr("Opacity of the overlay"));
  layout->addWidget(new QLabel(tr("Fusion:"), this));
  layout->addWidget(m_mode);
  layout->addWidget(m_opacity);
  layout->addStretch(1);
  // Connected after the items and the starting value are set: adding the first item already
  // changes the current index, and apply() would then set m_applied before the user has touched
  // anything.
  connect(m_mode, qOverload<int>(&QComboBox::currentIndexChanged), this, &FusionWidget::apply);
  connect(m_opacity, &QSlider::valueChanged, this, &FusionWidget::apply);
  // Views keep the blending panels set until the user fuses; from then on new data are fused
  // too. The overlay lies over the image below from the start: under the views' first blend,
  // an image drawn over a sweep would be mixed with the dark around the sweep's fan.
  connect(m_display, &DisplayWidgetMulti::dataShown, this, [this] {
    for (ImageView2D* view : mprViews())
      m_applied ? applyTo(*view) : void(raiseOverlay(*view));
  });
}

FusionWidget::~FusionWidget() = default;

// An ultrasound set wins wherever it stands: CT, label map, sweep gives the sweep, while CT, label
// map gives null. Once moved to the second place the sweep is found again, so repeated calls
// agree.
Data* FusionWidget::overlayOf(const ImageView2D& view) {
  const DataList shown = view.visibleData();
  if (shown.size() < 2)
    return nullptr;
  for (Data* data : shown)
    if (const auto* set = dynamic_cast<const SharedImageSet*>(data); set && set->modality() == Data::Modality::Ultrasound)
      return data;
  const auto* second = dynamic_cast<const SharedImageSet*>(shown[1]);
  return second && second->modality() != Data::Modality::Label ? shown[1] : nullptr;
}

void FusionWidget::apply() {
  m_applied = true;
  for (ImageView2D* view : mprViews())
    applyTo(*view);
}

std::vector<ImageView2D*> FusionWidget::mprViews() const {
  std::vector<ImageView2D*> views;
  for (GlView* view : m_display->views())
    if (auto* view2D = qobject_cast<ImageView2D*>(view); view2D && view2D->isMpr())
      views.push_back(view2D);
  return views;
}

Data* FusionWidget::raiseOverlay(ImageView2D& view) {
  Data* overlay = overlayOf(view);
  if (overlay)
    view.moveData(overlay, 1);
  return overlay;
}

void FusionWidget::applyTo(ImageView2D& view) const {
  Data* overlay = raiseOverlay(view);
  // The colour overlay is cleared so that the view does not go on with data that is no longer its
  // overlay; blending mode and factor stay as they were.
  if (!overlay) {
    view.setColourOverlay(nullptr);
    return;
  }
  const double opacity = m_opacity->value() / 100.0;
  DisplayOptions2d& options = view.displayOptions(overlay);
  if (m_mode->currentData().toInt() == ColourOverlay) {
    view.setBlendingMode(GlSlice::Overlay);
    view.setColourOverlay(overlay);
    options.setAlpha(opacity);
  } else {
    view.setBlendingMode(GlSlice::Blend);
    view.setColourOverlay(nullptr);
    // Here the slider acts through the blend factor alone. An alpha left from the colour overlay,
    // say 0.3 at slider 30, would otherwise stay on the overlay's options.
    options.setAlpha(1.0);
    view.setBlendFactor(opacity);
  }
  view.requestRender();
}

}  // namespace Velkaron
