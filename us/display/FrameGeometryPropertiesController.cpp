/*
 * Ties a geometry editor, the fan drawings held by m_fan and the algorithm's fan operations
 * together. An edit or a drag is stored in the first set's geometry metadata, then
 * m_fan.updateGeometry refreshes the drawings; masking, blanking and cropping go to the algorithm
 * instead, which works on its whole list of sets. Steps that may throw run through guarded, so the
 * code after such a step runs even when it failed. init has to come before updateGUI and the slots
 * that call it, because it builds the form they use.
 */
#include "us/display/FrameGeometryPropertiesController.h"

#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryWidget.h"
#include "us/display/ui_SweepProperties.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QPushButton>

#include <algorithm>

namespace Velkaron::US {

namespace {
constexpr const char* kFrameGeometryPanelLog = "FrameGeometryPropertiesController";
}

// m_fan is built from firstSet(), which reads m_propertiesAlgorithm, so that member must stay
// declared ahead of m_fan. The algorithm must be non-null and hold at least one set.
FrameGeometryPropertiesController::FrameGeometryPropertiesController(FrameGeometryPropertiesAlgorithm* algorithm)
  : AlgorithmController(algorithm), m_propertiesAlgorithm(algorithm), m_geometryWidget(new FrameGeometryWidget(this)),
    m_fan(*this, *this, *m_geometryWidget, firstSet()) {
  // A tool window while it stands alone; a host that docks the panel gives it its own frame.
  setWindowFlags(Qt::Tool);
  // Stays hidden until init has put it into the form's layout.
  m_geometryWidget->hide();
}

FrameGeometryPropertiesController::~FrameGeometryPropertiesController() = default;

SharedImageSet& FrameGeometryPropertiesController::firstSet() const { return *m_propertiesAlgorithm->images().front(); }

InteractiveFanAnnotation* FrameGeometryPropertiesController::fanAnnotation() const { return m_fan.annotation(); }

GlFanGeometry* FrameGeometryPropertiesController::fanOutline3D() const { return m_fan.outline3D(); }

// The order matters. buildForm comes first because updateGUI and the connections use the form. The
// first updateGUI runs before the editor's signal is connected, so it fills the editor without
// storing anything; the last one runs connected, so the editor's answer goes into the first set.
void FrameGeometryPropertiesController::init() {
  m_fan.buildForm(*this, [this] { maskFan(); }, [this] { maskZero(); });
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

  m_fan.form()->verticalLayout->insertWidget(0, m_geometryWidget);
  m_geometryWidget->show();
  connect(m_geometryWidget, &FrameGeometryWidget::frameGeometryChanged, this,
          &FrameGeometryPropertiesController::onFrameGeometryChanged);

  guarded(tr("The fan cannot be drawn"), [this] { m_fan.createDrawings(); });
  SharedImageSet& set = firstSet();
  set.signalTransformationChanged.connect(this, [this](Data*) { m_fan.followFramePose(); });
  set.signalSelectionChanged.connect(this, [this](Data*) { m_fan.followFramePose(); });
  getFrameGeometryMetadata(set).signalGeometryChanged.connect(
    this, [this](const FrameGeometryMetadata*) { m_fan.updateGeometry(); });

  connect(m_fan.form()->pushButtonInitialize, &QPushButton::clicked, this, &FrameGeometryPropertiesController::initGeometry);
  connect(m_fan.form()->pushButtonFanCrop, &QPushButton::clicked, this, &FrameGeometryPropertiesController::cropFan);

  m_fan.showAnnotation(true);
  m_fan.showOutline3D(true);
  m_fan.updateGeometry();
  updateGUI();
}

// convertTo returns a new object that the editor takes over, so edits leave the stored geometry
// alone until they come back through onFrameGeometryChanged.
void FrameGeometryPropertiesController::updateGUI() {
  guarded(tr("The frame geometry cannot be shown"), [this] {
    if (const FrameGeometry* geometry = m_fan.geometry())
      m_geometryWidget->setFrameGeometry(geometry->convertTo(CoordinateSystem::Pixels));
  });
  m_fan.form()->pushButtonInitialize->setEnabled(true);
}

// Must not call updateGUI: that hands the editor a geometry, which the editor announces again, and
// the two would call each other without end.
void FrameGeometryPropertiesController::onFrameGeometryChanged(const FrameGeometry& geometry) {
  guarded(tr("The frame geometry cannot be applied"), [this, &geometry] {
    getFrameGeometryMetadata(firstSet()).setFrameGeometry(geometry);
    m_fan.updateGeometry();
  });
}

void FrameGeometryPropertiesController::onManipulatorChanged(Manipulator&, const QEvent*) {
  if (!m_fan.annotation())
    return;
  guarded(tr("The dragged fan cannot be applied"), [this] {
    getFrameGeometryMetadata(firstSet()).setFrameGeometry(m_fan.annotation()->typedObject()->imageGeometry());
    m_fan.updateGeometry();
  });
  // The way back through the editor also snaps a linear fan that is locked to the grid and stores
  // the snapped result.
  updateGUI();
}

// Compares addresses, so another object for the same data does not count. The 3D outline is not
// switched here.
void FrameGeometryPropertiesController::onSelectedDataChanged(const DataList& selected) {
  m_fan.showAnnotation(std::find(selected.begin(), selected.end(), &firstSet()) != selected.end());
  updateDisplay();
}

void FrameGeometryPropertiesController::initGeometry() {
  guarded(tr("The frame geometry cannot be initialized"), [this] {
    const FrameGeometry* current = m_fan.geometry();
    const SharedImage* image = firstSet().get();
    if (!current || !image)
      return;
    // The fit works on a pixel copy, and each set then receives this one fan, fitted to the first
    // set's image whatever the size of its own frames.
    std::unique_ptr<FrameGeometry> fitted = current->convertTo(CoordinateSystem::Pixels);
    FrameGeometryUtils::initialize(*fitted, image->descriptor());
    for (SharedImageSet* set : m_propertiesAlgorithm->images())
      getFrameGeometryMetadata(*set).setFrameGeometry(*fitted);
    m_fan.updateGeometry();
  });
  updateGUI();
}

void FrameGeometryPropertiesController::applyFanMode(int mode) {
  // Sets the operation reached before it failed keep their new frames, and the geometry
  // that goes with them.
  guarded(
    tr("The fan operation failed"),
    [this, mode] { m_propertiesAlgorithm->applyFan(static_cast<FrameGeometryPropertiesAlgorithm::FanMode>(mode)); },
    FanGeometryPanel::KeepGeometry);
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
  // A separate step, so the drawings are refreshed even when the crop failed part way through the
  // list of sets.
  guarded(tr("The cropped fan cannot be shown"), [this] { m_fan.updateGeometry(); });
}

void FrameGeometryPropertiesController::emitFrameGeometryPropertiesChangedSignal() {
  Q_EMIT frameGeometryPropertiesChanged(&firstSet());
}

void FrameGeometryPropertiesController::guarded(const QString& what, const std::function<void()>& step,
                                                FanGeometryPanel::GeometryOnFailure onFailure) {
  m_fan.guarded(kFrameGeometryPanelLog, what, step, onFailure);
}

}  // namespace Velkaron::US
