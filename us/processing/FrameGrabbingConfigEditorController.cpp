/*
 * Connects the edited presets to spin boxes, a draggable fan and a region box. The focused frame
 * of the image set is the index of the preset being edited: a focus change loads that preset into
 * the widgets, and edits to the depth or the fan go straight back through setPreset. The region
 * box and the new speed are read only on export. init must run before the widgets and the box
 * exist, and the fan is created when a preset with a geometry is first shown.
 */
#include "us/processing/FrameGrabbingConfigEditorController.h"

#include "sdk/gui/BoxAnnotationManipulator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlBox.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/NumberField.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry.h"
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/processing/FrameGrabbingPresets.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include <fmt/format.h>

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron::US {

namespace {

// The box is created without a parent; adding it to a layout of the panel gives it one, and with
// it an owner.
QDoubleSpinBox* editorSpinBox(double minimum, double maximum, double step, const char* suffix) {
  auto* box = new NumberField;
  box->setRange(minimum, maximum);
  box->setSingleStep(step);
  box->setSuffix(suffix);
  return box;
}

// Null when there is no window or no display. Callers then skip adding their object to a view, and
// the panel still works.
ImageView2D* firstImageView(const MainWindowBase* window) {
  return window && window->display() ? window->display()->view2D(0) : nullptr;
}

}  // namespace

FrameGrabbingConfigEditorController::FrameGrabbingConfigEditorController(FrameGrabbingConfigEditorAlgorithm& algorithm)
    : AlgorithmController(&algorithm), m_algorithm(algorithm) {
  // Connected before init has run, so the selection may change while there are no widgets;
  // onFocusChanged checks for that.
  m_algorithm.imageSet().signalSelectionChanged.connect(this, [this](Data*) { onFocusChanged(); });
}

FrameGrabbingConfigEditorController::~FrameGrabbingConfigEditorController() = default;

Eigen::Vector2d FrameGrabbingConfigEditorController::imageSize() const {
  const ImageDescriptor d = m_algorithm.imageSet().descriptor(0);
  return {d.width(), d.height()};
}

void FrameGrabbingConfigEditorController::init() {
  FrameGrabbingPresets& presets = m_algorithm.presets();
  auto* layout = new QVBoxLayout(this);
  m_speedLabel = new QLabel(QString("Current Speed of Sound: %1m/s").arg(presets.speedOfSound()));
  layout->addWidget(m_speedLabel);
  auto* form = new QFormLayout;
  m_speedSpinBox = editorSpinBox(50, 9999, 10, " m/s");
  m_speedSpinBox->setValue(presets.speedOfSound());
  form->addRow("New Speed Of Sound", m_speedSpinBox);
  m_depthSpinBox = editorSpinBox(0.01, 9999, 0.1, " mm");
  form->addRow("Depth", m_depthSpinBox);
  layout->addLayout(form);
  m_exportButton = new QPushButton("Export with New SpeedOfSound");
  layout->addWidget(m_exportButton);
  layout->addStretch();
  // Connected before onFocusChanged runs at the end of init, so the first depth shown already
  // passes through onDepthChanged.
  connect(m_depthSpinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &FrameGrabbingConfigEditorController::onDepthChanged);
  connect(m_exportButton, &QPushButton::clicked, this, &FrameGrabbingConfigEditorController::onExport);

  // The depth region in image-centred pixels of the first image, on the plane in front of it.
  auto box = std::make_unique<GlBox>();
  box->setColor(Eigen::Vector3d(1.0, 1.0, 0.0));
  const FrameGrabbingPresets::ROI roi = presets.roi();
  const Eigen::Vector2d half = imageSize() / 2.0;
  // Half the slice count in front of the centre: -0.5 for an image with a single slice.
  const double front = -m_algorithm.imageSet().descriptor(0).slices() / 2.0;
  // Region corners count from the image corner, the box from the image centre. In an image 640
  // pixels wide, x = 195 becomes 195 - 320 = -125; onExport adds the half size back.
  box->setCorners(Eigen::Vector3d(roi.topLeft.x() - half.x(), roi.topLeft.y() - half.y(), front),
                  Eigen::Vector3d(roi.bottomRight.x() - half.x(), roi.bottomRight.y() - half.y(), front));
  Eigen::Matrix4d pixelsToImage = Eigen::Matrix4d::Identity();
  // The box stays in pixels and its matrix does the scaling: spacing first turns pixels into
  // lengths, then the image matrix places them. onExport can therefore read pixel values directly
  // from the box.
  pixelsToImage.diagonal().head<3>() = m_algorithm.imageSet().descriptor(0).spacing();
  box->setMatrix(m_algorithm.imageSet().matrix(0) * pixelsToImage);
  // The reference is taken before release(). Arguments are evaluated in no fixed order, so reading
  // *box inside the call could meet a pointer already given up.
  GlBox& boxObject = *box;
  m_box = std::make_unique<InteractiveBox>(box.release(), std::make_unique<BoxAnnotationManipulator>(boxObject), true);
  if (ImageView2D* view = firstImageView(mainWindowBase()))
    view->addInteractiveObject(m_box.get());
  onFocusChanged();
}

// The null geometry tells setPreset to keep the fan and change only depth and name.
void FrameGrabbingConfigEditorController::onDepthChanged(double depth) {
  m_algorithm.presets().setPreset(m_algorithm.imageSet().focusFrame(), nullptr, depth);
}

void FrameGrabbingConfigEditorController::onFocusChanged() {
  const int focus = m_algorithm.imageSet().focusFrame();
  const FrameGeometry* geometry = m_algorithm.presets().geometry(focus);
  // The spin box is null until init has run, and a focus index without a preset or geometry has
  // nothing to draw.
  if (!geometry || !m_depthSpinBox)
    return;
  // Not blocked: showing the depth names the preset after it, as editing it would.
  m_depthSpinBox->setValue(m_algorithm.presets().depth(focus));
  showFan(focus);
  updateDisplay();
}

// The preset must have a geometry, which onFocusChanged checks first. The fan is created once and
// afterwards only given new points, so it is added to the view and listened to a single time.
void FrameGrabbingConfigEditorController::showFan(int preset) {
  const FrameGeometry& geometry = *m_algorithm.presets().geometry(preset);
  if (m_fan) {
    m_fan->typedObject()->updatePoints(geometry);
    return;
  }
  m_fan = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(geometry));
  m_fan->typedManipulator()->setEnabled(true);
  m_fan->typedObject()->setShowControlPoints(true);
  m_fan->typedManipulator()->addListener(this);
  if (ImageView2D* view = firstImageView(mainWindowBase()))
    view->addInteractiveObject(m_fan.get());
}

void FrameGrabbingConfigEditorController::onManipulatorChanged(Manipulator& manipulator, const QEvent*) {
  // A manipulator other than the fan's is ignored, so it cannot change the preset.
  if (!m_fan || &manipulator != m_fan->manipulator())
    return;
  GlFanGeometry& fan = *m_fan->typedObject();
  // The geometry is cloned before updatePoints changes the object it was read from. The redrawn
  // fan and the stored preset then both come from this one copy.
  std::unique_ptr<FrameGeometry> dragged = fan.imageGeometry().clone();
  fan.updatePoints(*dragged);
  m_algorithm.presets().setPreset(m_algorithm.imageSet().focusFrame(), dragged->convertTo(CoordinateSystem::Pixels),
                                  m_depthSpinBox->value());
}

void FrameGrabbingConfigEditorController::onVisibleDataChanged(const DataList& visible) {
  bool shown = false;
  // Compared by address: another set with equal content does not make the overlays visible.
  for (Data* item : visible)
    shown = shown || item == &m_algorithm.imageSet();
  if (m_fan)
    m_fan->object()->setVisible(shown);
  if (m_box)
    m_box->object()->setVisible(shown);
}

void FrameGrabbingConfigEditorController::onExport() {
  FrameGrabbingPresets& presets = m_algorithm.presets();
  const GlBox& box = *m_box->typedObject();
  const Eigen::Vector2d half = imageSize() / 2.0;
  // Centre and extent are turned back into corners. With a half width of 320, a centre of -100 and
  // an extent of 50, x runs from 320 - 100 - 25 = 195 to 245.
  const Eigen::Vector2d low = half + box.center().head<2>() - box.extent().head<2>() / 2.0;
  const Eigen::Vector2d high = half + box.center().head<2>() + box.extent().head<2>() / 2.0;
  // Cut toward zero, as a pixel index.
  presets.setRoi({low.cast<int>(), high.cast<int>()});
  const double speed = m_speedSpinBox->value();
  // This changes the edited presets themselves, not just the exported set. Exporting again at the
  // same speed multiplies the depths by 1, so they are not scaled twice.
  presets.setSpeedOfSound(speed, true);
  std::unique_ptr<SharedImageSet> exported = presets.toSis();
  exported->setName(fmt::format("{} - SoS {}", m_algorithm.imageSet().name(), speed));
  // Without a window the new set is discarded at the end of the function, though the presets keep
  // the new region and speed.
  if (MainWindowBase* window = mainWindowBase())
    window->addData(std::move(exported));
}

}  // namespace Velkaron::US
