/*
 * Connects the properties dialog of a group of sweeps with the sweeps themselves. The constructor
 * records the state a reset returns to, and init then builds the fan tab and joins the widget
 * signals to the slots. An edit from the geometry editor, a dragged fan or a button is written to
 * the sweeps first, and updateGeometry then brings the drawings and the calibration editor into
 * line with the main sweep. Steps that can throw run through guarded, so an error in one of them
 * does not leave the slot. Tab and selection state together decide when the draggable fan is
 * visible.
 */
#include "us/processing/SweepProperties.h"

#include "us/display/FrameGeometryWidget.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/SweepPropertiesAlgorithm.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"
#include "us/sweep/CalibrationMatrixWidget.h"
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/core/Log.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/LU>

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <exception>

namespace Velkaron::US {

namespace {
constexpr const char* kSweepPropertiesPanelLog = "SweepProperties";
}

// The algorithm and its main sweep must exist, because both are dereferenced in the initializer
// list. m_fan takes a reference to the geometry widget, so m_geometryWidget has to stay declared
// before m_fan in the class.
SweepProperties::SweepProperties(SweepPropertiesAlgorithm* algorithm)
  : TrackedSharedImageSetPropertiesLegacy(algorithm), m_algorithm(algorithm),
    m_geometryWidget(new FrameGeometryWidget(this)),
    m_fan(*this, *this, *m_geometryWidget, *algorithm->sweep()) {
  // The editor is already a child of the dialog but has no place in a layout yet. It stays hidden
  // until init moves it into the fan tab.
  m_geometryWidget->hide();
  storeResetState();
}

// The fan drawings leave the views with m_fan; the form, the editor (a child widget) and the
// stored state go with their owners.
SweepProperties::~SweepProperties() = default;

UltrasoundSweep& SweepProperties::mainSweep() const { return *m_algorithm->sweep(); }

// Runs at construction and again after a crop. The frame size comes from the main sweep alone,
// while geometries are kept per sweep, in pixels and in the order of sweeps(), which resetValues
// relies on when it pairs them by index.
void SweepProperties::storeResetState() {
  const UltrasoundSweep& sweep = mainSweep();
  // Without frames in the main sweep the previously stored size is kept, which is zero after
  // construction.
  if (sweep.size() > 0)
    m_storedSize = Eigen::Vector2d(sweep.sizeX(), sweep.sizeY());
  m_storedGeometries.clear();
  for (const UltrasoundSweep* each : m_algorithm->sweeps()) {
    // A sweep without frames has no geometry; with fewer geometries than sweeps a reset
    // leaves the geometries alone.
    if (each->size() > 0)
      m_storedGeometries.push_back(each->frameGeometry(CoordinateSystem::Pixels));
  }
}

// m_fanTab doubles as the mark that init has run, so a second call neither adds another tab nor
// connects the signals twice.
void SweepProperties::init() {
  if (m_fanTab)
    return;
  // The host's tabs must be there before the fan tab is appended, because fanTabIndex expects it
  // at index 3, the fourth place.
  TrackedSharedImageSetPropertiesLegacy::init();
  addFanTab();
  addMainAxisButton();
  // Inserting at index 0 puts the editor above the rest of the form, and the layout makes it a
  // child of the tab. With another kind of layout the editor would stay hidden.
  if (auto* layout = qobject_cast<QBoxLayout*>(m_fanTab->layout())) {
    layout->insertWidget(0, m_geometryWidget);
    m_geometryWidget->show();
  }
  connect(m_geometryWidget, &FrameGeometryWidget::frameGeometryChanged, this, &SweepProperties::onFrameGeometryChanged);
  // A failure here is reported and init goes on, so the remaining tabs and buttons still work
  // without the drawings. Slots that need the draggable fan test m_fan.annotation() for that
  // reason.
  guarded(tr("The fan cannot be drawn"), [this] { m_fan.createDrawings(); });
  connectSweepSignals();
  guarded(tr("The frame geometry cannot be shown"), [this] { updateGeometry(); });
  updateGUI();
  connectTrackedImageSetDisplay();
  connect(m_fan.initializeButton(), &QPushButton::clicked, this, &SweepProperties::initGeometry);
  connect(m_fan.cropButton(), &QPushButton::clicked, this, &SweepProperties::cropFan);
}

void SweepProperties::addFanTab() {
  m_fanTab = new QWidget(this);
  m_fan.buildForm(*m_fanTab, [this] { maskFan(); }, [this] { maskZero(); });
  tabWidget()->addTab(m_fanTab, tr("Fan"));
}

void SweepProperties::addMainAxisButton() {
  auto* button = new QPushButton(tr("Align to Main Axis"), this);
  button->setObjectName("pushButtonMainAxisReg");
  button->setToolTip(tr("Align registration to the main axis of the sweep"));
  registrationButtonRow()->addWidget(button);
  connect(button, &QPushButton::clicked, this, &SweepProperties::setMainAxisReg);
}

void SweepProperties::connectSweepSignals() {
  UltrasoundSweep& sweep = mainSweep();
  // The drawn pose depends both on the transformations and on which frame is selected, so a change
  // of either one moves the drawings.
  sweep.signalTransformationChanged.connect(this, [this](Data*) { m_fan.followFramePose(); });
  sweep.signalSelectionChanged.connect(this, [this](Data*) { m_fan.followFramePose(); });
  if (hasFrameGeometryMetadata(sweep))
    getFrameGeometryMetadata(sweep).signalGeometryChanged.connect(this, [this](const FrameGeometryMetadata*) {
      guarded(tr("The frame geometry cannot be shown"), [this] { updateGeometry(); });
    });
}

void SweepProperties::connectTrackedImageSetDisplay() {
  if (!mainWindowBase())
    return;
  // A host panel that shows tracked sets; it is known by its name and slot only.
  Controller* display = mainWindowBase()->controller("Tracked Image Set Display");
  // The connection is made by text at run time, so the compiler cannot check it. The slot is
  // looked up first, and the fully qualified type in SIGNAL must match the declaration in the
  // header. The slot takes no argument, and Qt drops the sweep pointer.
  if (display && display->metaObject()->indexOfSlot("updateTrackingTargets()") >= 0)
    connect(this, SIGNAL(sweepPropertiesChanged(Velkaron::US::UltrasoundSweep*)), display,
            SLOT(updateTrackingTargets()));
}

// Catches nothing itself. The calls in this class sit inside guarded steps, and a new caller has
// to do the same or handle the exception. The panel is refreshed first because the calibration
// editor then receives a copy of the geometry the panel holds.
void SweepProperties::updateGeometry() {
  m_fan.updateGeometry();
  if (auto* calibration = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget()))
    if (const FrameGeometry* geometry = m_fan.geometry())
      calibration->setFrameGeometry(geometry->clone());
}

void SweepProperties::updateGUI() {
  // An update can arrive before init has added the fan tab; the buttons used below belong to the
  // form built with that tab.
  if (!m_fanTab)
    return;
  TrackedSharedImageSetPropertiesLegacy::updateGUI();
  guarded(tr("The frame geometry cannot be shown"), [this] {
    m_geometryWidget->setFrameGeometry(mainSweep().frameGeometry(CoordinateSystem::Pixels));
  });
  // Reached even when showing the geometry failed, so the user can still press the initialize
  // button or edit the values to get a usable geometry.
  m_fan.initializeButton()->setEnabled(true);
  m_geometryWidget->setEnabled(true);
}

// Changes the main sweep only, unlike initGeometry, which writes the geometry to every sweep.
void SweepProperties::onFrameGeometryChanged(const FrameGeometry& geometry) {
  guarded(tr("The frame geometry cannot be applied"), [this, &geometry] {
    mainSweep().setFrameGeometry(geometry);
    updateGeometry();
  });
}

// Both arguments are ignored: the new geometry is read from the annotation, which already holds
// the dragged shape. The closing updateGUI lies outside the guarded step, so the editor shows what
// the sweep really has, also after a refused drag.
void SweepProperties::onManipulatorChanged(Manipulator&, const QEvent*) {
  if (!m_fan.annotation())
    return;
  guarded(tr("The dragged fan cannot be applied"), [this] {
    mainSweep().setFrameGeometry(m_fan.annotation()->typedObject()->imageGeometry());
    updateGeometry();
  });
  updateGUI();
}

void SweepProperties::initGeometry() {
  guarded(tr("The frame geometry cannot be initialized"), [this] {
    UltrasoundSweep& sweep = mainSweep();
    const SharedImage* image = sweep.get();
    // The return leaves only the lambda. A main sweep without an image changes nothing, but
    // updateGUI still runs.
    if (!image)
      return;
    std::unique_ptr<FrameGeometry> fitted = sweep.frameGeometry(CoordinateSystem::Pixels);
    // The fit is done once, on a separate object and with the main sweep's image. The same result
    // then suits the other sweeps because createCompatible demands equal frame size, spacing and
    // geometry kind.
    FrameGeometryUtils::initialize(*fitted, image->descriptor());
    for (UltrasoundSweep* each : m_algorithm->sweeps())
      each->setFrameGeometry(*fitted);
    updateGeometry();
  });
  updateGUI();
}

void SweepProperties::applyFanMode(FrameGeometryPropertiesAlgorithm::FanMode mode) {
  // Sweeps the operation reached before it failed keep their new frames, and the geometry
  // that goes with them.
  guarded(
    tr("The fan operation failed"),
    [this, mode] { m_algorithm->applyFan(mode); },
    FanGeometryPanel::KeepGeometry);
}

// The display is refreshed even if the operation failed, because sweeps handled before the failure
// have already changed. The stored reset state is left alone, in contrast to cropFan.
void SweepProperties::maskFan() {
  applyFanMode(FrameGeometryPropertiesAlgorithm::MaskFan);
  updateDisplay();
}

void SweepProperties::maskZero() {
  applyFanMode(FrameGeometryPropertiesAlgorithm::MaskZero);
  updateDisplay();
}

void SweepProperties::cropFan() {
  applyFanMode(FrameGeometryPropertiesAlgorithm::CropFan);
  // What the crop left becomes the state a reset returns to: frames once cut stay cut.
  guarded(tr("The cropped fan cannot be shown"), [this] {
    // Must follow the crop. A state stored earlier would make a reset give the cut frames the size
    // and fan of the uncut ones.
    storeResetState();
    updateGeometry();
  });
}

TransformationMatrixWidget* SweepProperties::createCalibrationMatrixWidget(QWidget* parent) {
  // The panel may have no geometry yet when the editor is created. It then starts with null, and
  // updateGeometry supplies a copy later.
  const FrameGeometry* geometry = m_fan.geometry();
  return new CalibrationMatrixWidget(Eigen::Matrix4d::Identity(), parent,
                                     Pose::TransformationConvention::SecondToFirst,
                                     Flags<TransformationMatrixWidget::Options>(
                                       TransformationMatrixWidget::Options::IdentityButton) |
                                       TransformationMatrixWidget::Options::InvertButton |
                                       TransformationMatrixWidget::Options::CopyButton |
                                       TransformationMatrixWidget::Options::PasteButton,
                                     geometry ? geometry->clone() : nullptr);
}

// The stored calibration goes through calibrationToShow, the counterpart of calibrationToStore in
// updateCal. A change to one conversion needs the matching change in the other.
void SweepProperties::updateCalibrationGUI() {
  auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget());
  if (!widget) {
    TrackedSharedImageSetPropertiesLegacy::updateCalibrationGUI();
    return;
  }
  const TrackingSequence* tracking = currentTracking();
  widget->setMatrixSilent(widget->calibrationToShow(tracking ? tracking->calibration() : Eigen::Matrix4d::Identity()));
}

// There are three outcomes. Without the special editor or a geometry the matrix is stored as
// entered; with both it is converted first; if the conversion yields nothing, the data stays
// untouched.
void SweepProperties::updateCal(const Eigen::Matrix4d& m) {
  const auto* widget = dynamic_cast<const CalibrationMatrixWidget*>(calibrationWidget());
  const FrameGeometry* geometry = m_fan.geometry();
  if (!widget || !geometry) {
    TrackedSharedImageSetPropertiesLegacy::updateCal(m);
    return;
  }
  const std::optional<Eigen::Matrix4d> stored = widget->calibrationToStore(m, *geometry);
  if (!stored) {
    // The entered matrix cannot be stored correctly without the conversion: the stored
    // calibration is shown again.
    updateCalibrationGUI();
    return;
  }
  TrackedSharedImageSetPropertiesLegacy::updateCal(*stored);
}

void SweepProperties::resetValues() {
  if (!hasValuesToReset())
    return;
  TrackedSharedImageSetPropertiesLegacy::resetValues();
  // Tracking values are back by now. The size goes before the geometries because resizing
  // stretches the fan too, and the stored fan has to be the last one written. The main sweep's
  // size serves all sweeps with frames.
  guarded(tr("The stored frame geometry cannot be restored"), [this] {
    const std::vector<UltrasoundSweep*>& sweeps = m_algorithm->sweeps();
    for (UltrasoundSweep* sweep : sweeps)
      if (sweep->size() > 0)
        sweep->setSize(m_storedSize.x(), m_storedSize.y(), true);
    if (m_storedGeometries.size() == sweeps.size())
      for (size_t i = 0; i < sweeps.size(); ++i)
        sweeps[i]->setFrameGeometry(*m_storedGeometries[i]);
    updateGeometry();
  });
  updateGUI();
}

void SweepProperties::setMainAxisReg() {
  guarded(tr("The registration cannot be aligned to the main axis"), [this] {
    Eigen::Matrix4d boxPose = Eigen::Matrix4d::Identity();
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    // Fills boxPose and extent; the extent is required by the call but not used afterwards.
    mainSweep().localBoundingBox(true, true, boxPose, extent);
    const TrackingSequence* tracking = currentTracking();
    const Eigen::Matrix4d registration = tracking ? tracking->registration() : Eigen::Matrix4d::Identity();
    // The inverse undoes the box pose before the registration applies. With an identity
    // registration and a box pose that is a translation by (10, 0, 0), the result is a translation
    // by (-10, 0, 0).
    const Eigen::Matrix4d aligned = registration * boxPose.inverse();
    // This only fills the editor. The value reaches the data through the explicit updateReg call
    // that follows.
    registrationWidget()->setMatrixSilent(aligned);
    updateReg(aligned);
  });
  updateGUI();
}

// Takes a snapshot by value of the tracking in use, so later edits do not alter stored results.
// Without tracking nothing is added, and the numbering used by resultNum does not move.
void SweepProperties::resultAdd() {
  if (const TrackingSequence* tracking = currentTracking())
    m_results.push_back({tracking->calibration(), tracking->registration(), tracking->temporalOffset()});
}

void SweepProperties::resultClear() { m_results.clear(); }

void SweepProperties::resultNum(int n) {
  if (!SweepTrackingProperties::applyResult(m_results, n, trackingSequences(), m_algorithm)) {
    Log::warning(kSweepPropertiesPanelLog, "There is no stored tracking result to apply.");
    return;
  }
  // The widgets are brought up to date before listeners are told, and the views are redrawn last.
  // When no result was applied, none of this happens.
  updateGUI();
  emitImageSetPropertiesChangedSignal();
  updateDisplay();
}

void SweepProperties::showFan() {
  const bool show = m_fanTabActive && m_sweepSelected;
  m_fan.showAnnotation(show);
  m_fan.showOutline3D(show);
}

void SweepProperties::propertiesTabChanged(int index) {
  // Tab changes that arrive before the draggable fan exists are ignored, and m_fanTabActive keeps
  // its value.
  if (!m_fan.annotation())
    return;
  m_fanTabActive = index == fanTabIndex;
  showFan();
  updateDisplay();
}

void SweepProperties::onSelectedDataChanged(const DataList& selected) {
  // The comparison is by address and with the main sweep alone: selecting just another sweep of
  // the group counts as not selected.
  m_sweepSelected = std::find(selected.begin(), selected.end(), &mainSweep()) != selected.end();
  // Only the draggable fan follows the selection; the 3D outline stays with the tab.
  m_fan.showAnnotation(m_fanTabActive && m_sweepSelected);
  updateDisplay();
}

void SweepProperties::emitImageSetPropertiesChangedSignal() {
  TrackedSharedImageSetPropertiesLegacy::emitImageSetPropertiesChangedSignal();
  Q_EMIT sweepPropertiesChanged(&mainSweep());
}

bool SweepProperties::guarded(const QString& what, const std::function<void()>& step,
                              FanGeometryPanel::GeometryOnFailure onFailure) {
  return m_fan.guarded(kSweepPropertiesPanelLog, what, step, onFailure);
}

}  // namespace Velkaron::US
