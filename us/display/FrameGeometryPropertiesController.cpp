#include "us/display/FrameGeometryPropertiesController.h"

#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/ui_SweepProperties.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include "sdk/core/Log.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <exception>

namespace Velkaron::US {

namespace {
constexpr const char* kFrameGeometryPanelLog = "FrameGeometryPropertiesController";
}

FrameGeometryPropertiesController::FrameGeometryPropertiesController(FrameGeometryPropertiesAlgorithm* algorithm)
  : AlgorithmController(algorithm), m_propertiesAlgorithm(algorithm), m_geometryWidget(new FrameGeometryWidget(this)),
    m_form(std::make_unique<Ui_SweepProperties>()) {
  // A tool window while it stands alone; a host that docks the panel gives it its own frame.
  setWindowFlags(Qt::Tool);
  m_geometryWidget->hide();
}

FrameGeometryPropertiesController::~FrameGeometryPropertiesController() {
  if (m_annotation) {
    m_annotation->typedManipulator()->removeListener(this);
    showAnnotation(false);
  }
  if (GlView* view = view3D(); view && m_outline3D)
    view->removeObject(m_outline3D.get());
  updateDisplay();
  m_annotation.reset();
  m_outline3D.reset();
}

SharedImageSet& FrameGeometryPropertiesController::firstSet() const { return *m_propertiesAlgorithm->images().front(); }

FrameGeometry* FrameGeometryPropertiesController::firstGeometry() const {
  return getFrameGeometryMetadata(firstSet()).frameGeometry();
}

ImageView2D* FrameGeometryPropertiesController::view2D() const {
  return mainWindowBase() && mainWindowBase()->display() ? mainWindowBase()->display()->view2D(0) : nullptr;
}

GlView* FrameGeometryPropertiesController::view3D() const {
  return mainWindowBase() && mainWindowBase()->display() ? mainWindowBase()->display()->view3D(0) : nullptr;
}

void FrameGeometryPropertiesController::init() {
  m_form->setupUi(this);
  const auto& sets = m_propertiesAlgorithm->images();
  if (sets.size() == 1 && !sets.front()->name().empty()) {
    const QString title = tr("Frame geometry properties of %1").arg(QString::fromStdString(sets.front()->name()));
    setWindowTitle(title);
    setTitle(title);
  }
  adjustSize();
  // Standing alone the panel shows itself; in the host the main window docks and shows it.
  if (!mainWindowBase())
    show();
  updateGUI();
  buildMaskMenu();

  m_form->verticalLayout->insertWidget(0, m_geometryWidget);
  m_geometryWidget->show();
  connect(m_geometryWidget, &FrameGeometryWidget::frameGeometryChanged, this,
          &FrameGeometryPropertiesController::onFrameGeometryChanged);

  guarded(tr("The fan cannot be drawn"), [this] { createDrawings(); });
  SharedImageSet& set = firstSet();
  set.signalTransformationChanged.connect(this, [this](Data*) { followFramePose(); });
  set.signalSelectionChanged.connect(this, [this](Data*) { followFramePose(); });
  getFrameGeometryMetadata(set).signalGeometryChanged.connect(this,
                                                             [this](const FrameGeometryMetadata*) { updateGeometry(); });

  connect(m_form->pushButtonInitialize, &QPushButton::clicked, this, &FrameGeometryPropertiesController::initGeometry);
  connect(m_form->pushButtonFanCrop, &QPushButton::clicked, this, &FrameGeometryPropertiesController::cropFan);

  showAnnotation(true);
  if (GlView* view = view3D(); view && m_outline3D)
    view->addObject(m_outline3D.get());
  updateGeometry();
  updateGUI();
}

void FrameGeometryPropertiesController::buildMaskMenu() {
  m_maskMenu = new QMenu(this);
  m_maskMenu->setToolTipsVisible(true);
  QAction* mask = m_maskMenu->addAction(tr("Add/Remove Fan Mask"), this, &FrameGeometryPropertiesController::maskFan);
  mask->setToolTip(tr("Add dedicated fan mask to sweep"));
  QAction* zero = m_maskMenu->addAction(tr("Set Outside Pixels to Zero"), this,
                                        &FrameGeometryPropertiesController::maskZero);
  zero->setToolTip(tr("Set all pixels outside the fan to 0, and ensure that all inside pixels are at least 1"));
  m_form->pushButtonFanMask->setMenu(m_maskMenu);
}

void FrameGeometryPropertiesController::createDrawings() {
  const FrameGeometry* geometry = firstGeometry();
  if (!geometry)
    return;
  m_annotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*geometry));
  m_annotation->typedManipulator()->addListener(this);
  m_outline3D = std::make_unique<GlFanGeometry>(*geometry);
  m_outline3D->setMatrix(firstSet().matrix());
}

void FrameGeometryPropertiesController::followFramePose() {
  if (m_outline3D) {
    m_outline3D->setMatrix(firstSet().matrix());
    updateDisplay();
  }
}

void FrameGeometryPropertiesController::showAnnotation(bool show) {
  ImageView2D* view = view2D();
  if (!m_annotation || !view || show == m_annotationShown)
    return;
  if (show)
    view->addInteractiveObject(m_annotation.get());
  else
    view->removeInteractiveObject(m_annotation.get());
  m_annotationShown = show;
}

void FrameGeometryPropertiesController::updateGUI() {
  guarded(tr("The frame geometry cannot be shown"), [this] {
    if (const FrameGeometry* geometry = firstGeometry())
      m_geometryWidget->setFrameGeometry(geometry->convertTo(CoordinateSystem::Pixels));
  });
  m_form->pushButtonInitialize->setEnabled(true);
}

void FrameGeometryPropertiesController::updateGeometry() {
  if (const FrameGeometry* geometry = firstGeometry()) {
    if (m_annotation)
      m_annotation->typedObject()->updatePoints(*geometry);
    if (m_outline3D)
      m_outline3D->updatePoints(*geometry);
    const QSignalBlocker blocker(m_geometryWidget);
    m_geometryWidget->setFrameGeometry(geometry->clone());
  }
  refreshSweepDisplay();
  updateDisplay();
}

void FrameGeometryPropertiesController::refreshSweepDisplay() const {
  if (!mainWindowBase())
    return;
  if (auto* display = dynamic_cast<SweepDisplayDataController*>(mainWindowBase()->controller("Ultrasound;Sweep Display")))
    display->onSelectionChanged();
}

void FrameGeometryPropertiesController::onFrameGeometryChanged(const FrameGeometry& geometry) {
  guarded(tr("The frame geometry cannot be applied"), [this, &geometry] {
    getFrameGeometryMetadata(firstSet()).setFrameGeometry(geometry);
    updateGeometry();
  });
}

void FrameGeometryPropertiesController::onManipulatorChanged(Manipulator&, const QEvent*) {
  if (!m_annotation)
    return;
  guarded(tr("The dragged fan cannot be applied"), [this] {
    getFrameGeometryMetadata(firstSet()).setFrameGeometry(m_annotation->typedObject()->imageGeometry());
    updateGeometry();
  });
  updateGUI();
}

void FrameGeometryPropertiesController::onSelectedDataChanged(const DataList& selected) {
  if (m_annotation) {
    const bool firstSelected = std::find(selected.begin(), selected.end(), &firstSet()) != selected.end();
    if (firstSelected)
      m_annotation->typedManipulator()->addListener(this);
    else
      m_annotation->typedManipulator()->removeListener(this);
    showAnnotation(firstSelected);
  }
  updateDisplay();
}

void FrameGeometryPropertiesController::initGeometry() {
  guarded(tr("The frame geometry cannot be initialized"), [this] {
    const FrameGeometry* current = firstGeometry();
    const SharedImage* image = firstSet().get();
    if (!current || !image)
      return;
    std::unique_ptr<FrameGeometry> fitted = current->convertTo(CoordinateSystem::Pixels);
    FrameGeometryUtils::initialize(*fitted, image->descriptor());
    for (SharedImageSet* set : m_propertiesAlgorithm->images())
      getFrameGeometryMetadata(*set).setFrameGeometry(*fitted);
    updateGeometry();
  });
  updateGUI();
}

void FrameGeometryPropertiesController::applyFanMode(int mode) {
  // Sets the operation reached before it failed keep their new frames, and the geometry
  // that goes with them.
  guarded(
    tr("The fan operation failed"),
    [this, mode] { m_propertiesAlgorithm->applyFan(static_cast<FrameGeometryPropertiesAlgorithm::FanMode>(mode)); },
    KeepGeometry);
}

void FrameGeometryPropertiesController::maskFan() {
  applyFanMode(FrameGeometryPropertiesAlgorithm::MaskFan);
  updateDisplay();
}

void FrameGeometryPropertiesController::maskZero() {
  applyFanMode(FrameGeometryPropertiesAlgorithm::MaskZero);
  updateDisplay();
}

void FrameGeometryPropertiesController::cropFan() {
  applyFanMode(FrameGeometryPropertiesAlgorithm::CropFan);
  guarded(tr("The cropped fan cannot be shown"), [this] { updateGeometry(); });
}

void FrameGeometryPropertiesController::emitFrameGeometryPropertiesChangedSignal() {
  Q_EMIT frameGeometryPropertiesChanged(&firstSet());
}

void FrameGeometryPropertiesController::guarded(const QString& what, const std::function<void()>& step,
                                                GeometryOnFailure onFailure) {
  FrameGeometryMetadata& metadata = getFrameGeometryMetadata(firstSet());
  const FrameGeometry* before = metadata.frameGeometry();
  std::unique_ptr<FrameGeometry> saved = before && onFailure == RestoreGeometry ? before->clone() : nullptr;
  try {
    step();
  } catch (const std::exception& error) {
    const std::string message = what.toStdString() + ": " + error.what();
    Log::error(kFrameGeometryPanelLog, message);
    if (saved) {
      // Put the geometry back without its change signal: refreshing the drawings is what may
      // have failed, and they still show the geometry they had. The editor is told.
      metadata.signalGeometryChanged.block();
      metadata.setFrameGeometry(saved->clone());
      metadata.signalGeometryChanged.unblock();
      const QSignalBlocker blocker(m_geometryWidget);
      m_geometryWidget->setFrameGeometry(std::move(saved));
    }
    Dialogs::critical(this, title(), QString::fromStdString(message));
  }
}

}  // namespace Velkaron::US
