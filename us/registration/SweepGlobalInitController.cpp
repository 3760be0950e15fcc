/*
 * Runs the panel of the sweep's rough placement against a volume. Construction builds the widgets
 * and, where the algorithm has a point set on the sweep, a manipulator for marking points; init()
 * then fills the boxes from the algorithm's parameters and connects the buttons. From there the
 * boxes lead: onCompute() writes them back into the parameters, runs the algorithm, and refreshes
 * the report, the status bar and the views. A probe deformation created by the run goes to the
 * main window, while other outputs wait in the algorithm until they are exported.
 */
#include "us/registration/SweepGlobalInitController.h"

#include "sdk/core/QtHelpers.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/RegistrationReportLabel.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/UltrasoundRegistrationController.h"
#include "us/registration/ui_SweepGlobalInitController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QStatusBar>
#include <QTimer>

namespace Velkaron::US {

// Without a point set m_points stays null and the button is hidden, so the other methods test
// m_points before using it.
SweepGlobalInitController::SweepGlobalInitController(SweepGlobalInitAlgorithm* algorithm)
    : AlgorithmController(algorithm), m_ui(std::make_unique<Ui_SweepGlobalInitController>()), m_globalInit(algorithm) {
  m_ui->setupUi(this);
  m_ui->checkBoxUseMlKeypoints->setVisible(m_globalInit->hasKeypointsRegistration());
  m_report = new RegistrationReportLabel(this);
  // Inserting at count() - 1 pushes the last item down: with 4 items the label takes index 3 and
  // the spacer moves to 4.
  m_ui->verticalLayout->insertWidget(m_ui->verticalLayout->count() - 1, m_report);  // above the spacer
  if (PointsOnImage* points = m_globalInit->sweepPoints()) {
    m_points = std::make_unique<PointsOnSweepManipulator>(*points);
    m_points->setPointColor(Eigen::Vector4d(0.0, 1.0, 0.0, 1.0));
    // While the button is down, every placed point arms the next one. The re-arm waits for the
    // event loop (the manipulator is still finishing the point just placed) and is tied to this
    // panel: closed in the meantime, nothing happens.
    points->signalPointsAdded.connect(this, [this](int, int) {
      QTimer::singleShot(0, this, [this] {
        if (m_points)
          m_points->startPointCreation();
      });
    });
    connect(m_ui->pushButtonAddSweepPoints, &QPushButton::toggled, this, &SweepGlobalInitController::onAddSweepPoints);
  } else {
    m_ui->pushButtonAddSweepPoints->setVisible(false);
  }
}

// The point set belongs to the sweep and can outlive this panel, so its signal is disconnected
// first; the manipulator, which refers to the points, goes after that.
SweepGlobalInitController::~SweepGlobalInitController() {
  if (PointsOnImage* points = m_globalInit->sweepPoints())
    points->signalPointsAdded.disconnect(this);
  m_points.reset();
}

void SweepGlobalInitController::init() {
  connect(m_ui->pushButtonExport, &QPushButton::clicked, this, &SweepGlobalInitController::onExportPoints);
  connect(m_ui->pushButtonCompute, &QPushButton::clicked, this, &SweepGlobalInitController::onCompute);
  // The boxes are filled before makeChoicesExclusive() connects them, so showing the configured
  // parameters cannot make one box clear another.
  showAlgorithmSwitches();
  chooseVisibleAnatomy();
  makeChoicesExclusive();
  MainWindowBase* window = mainWindowBase();
  if (m_points)
    m_points->init(window ? window->display() : nullptr);
  centerViewsOnVolume();
  updateError();
  UltrasoundRegistrationController::addRelatedController(window, &m_globalInit->sweep(), this, m_globalInit);
}

void SweepGlobalInitController::showAlgorithmSwitches() {
  m_ui->checkBoxUsMoving->setChecked(m_globalInit->usIsMoving.value());
  m_ui->checkBoxUseSkinSurface->setChecked(m_globalInit->useSkinSurface.value());
  m_ui->checkBoxUsePredMap->setChecked(m_globalInit->usePredMap.value());
  m_ui->checkBoxUseMlKeypoints->setChecked(m_globalInit->useKeypoints.value());
  m_ui->checkBoxUseOrientationEstimation->setChecked(m_globalInit->useSliceOrientation.value());
}

// Changes visibility only. A hidden box keeps its check state, and onCompute() still reads it.
void SweepGlobalInitController::chooseVisibleAnatomy() {
  if (m_globalInit->isAbdominalFusion())
    return;
  // Outside abdominal fusion only the skin can place the sweep, and an ultrasound volume has none.
  if (!m_globalInit->useSkinSurface.value() && m_globalInit->volume().modality() == DataModality::Ultrasound) {
    m_ui->groupBoxInit->setVisible(false);
    return;
  }
  m_ui->checkBoxUsePredMap->setVisible(false);
  m_ui->checkBoxUseMlKeypoints->setVisible(false);
  m_ui->checkBoxUseOrientationEstimation->setVisible(false);
}

// Keypoints exclude the three other steps, which may be combined with each other. The handlers act
// only on switching on, which ends the mutual calls: checking the prediction map unchecks
// keypoints, whose handler then gets false and returns.
void SweepGlobalInitController::makeChoicesExclusive() {
  connect(m_ui->checkBoxUseMlKeypoints, &QCheckBox::toggled, this, [this](bool on) {
    if (!on)
      return;
    m_ui->checkBoxUsePredMap->setChecked(false);
    m_ui->checkBoxUseSkinSurface->setChecked(false);
    m_ui->checkBoxUseOrientationEstimation->setChecked(false);
  });
  for (QCheckBox* box :
       {m_ui->checkBoxUsePredMap, m_ui->checkBoxUseSkinSurface, m_ui->checkBoxUseOrientationEstimation})
    connect(box, &QCheckBox::toggled, this, [this](bool on) {
      if (on)
        m_ui->checkBoxUseMlKeypoints->setChecked(false);
    });
}

void SweepGlobalInitController::centerViewsOnVolume() {
  MainWindowBase* window = mainWindowBase();
  DisplayWidgetMulti* display = window ? window->display() : nullptr;
  if (!display || display->viewGroups().empty())
    return;
  ViewGroup* group = display->viewGroups().front();
  SharedImageSet& volume = m_globalInit->volume();
  if (!group->visibleData().contains(&volume))
    return;
  // Column 3 of the slice matrix holds its position. The views move only if the first one's
  // position lies outside the volume, so a position already chosen inside it is kept; with no MPR
  // view the slices are centred anyway. Empty bounds have no usable centre and are skipped.
  const Geometry::AlignedBox bounds = volume.bounds();
  const bool centred = !group->mprViews().empty() &&
                       bounds.contains(group->mprViews().front()->slice().matrix().block<3, 1>(0, 3));
  if (!centred && !bounds.isEmpty())
    group->centerSlices(bounds.center());
}

// Reports the number of marked points; with none, the status bar keeps its previous message.
void SweepGlobalInitController::updateError() {
  PointsOnImage* points = m_globalInit->sweepPoints();
  if (!points || points->size() == 0 || !mainWindowBase())
    return;
  mainWindowBase()->statusBar()->showMessage(QString("%1 sweep points").arg(points->size()));
}

void SweepGlobalInitController::onAddSweepPoints(bool on) {
  if (!m_points)
    return;
  if (on)
    m_points->startPointCreation();
  else
    m_points->cancelPointCreation();
}

// All five switches are written before the run, since compute() reads its steps from them. The
// report is cleared first, so the previous registration is not on show during the new run.
void SweepGlobalInitController::onCompute() {
  m_globalInit->usIsMoving.setValue(m_ui->checkBoxUsMoving->isChecked());
  m_globalInit->useSkinSurface.setValue(m_ui->checkBoxUseSkinSurface->isChecked());
  m_globalInit->usePredMap.setValue(m_ui->checkBoxUsePredMap->isChecked());
  m_globalInit->useSliceOrientation.setValue(m_ui->checkBoxUseOrientationEstimation->isChecked());
  m_globalInit->useKeypoints.setValue(m_ui->checkBoxUseMlKeypoints->isChecked());
  m_report->showRegistration(nullptr);
  computeThroughGate(*m_globalInit);
  m_report->showRegistration(m_globalInit->lastRegistration());
  adoptCreatedProbeDeformation();
  updateError();
  Q_EMIT penaltyChanged();
  UltrasoundSweep& sweep = m_globalInit->sweep();
  // Sets the frame that is already in focus, so the user's selection stays the same.
  sweep.setFocus(sweep.focusFrame());
  updateDisplay();
}

void SweepGlobalInitController::adoptCreatedProbeDeformation() {
  // Null unless the skin-surface step created one. Ownership leaves the algorithm here, before the
  // window is checked.
  std::unique_ptr<ProbeDeformationAlgorithm> created = m_globalInit->transferProbeDeformationAlgorithm();
  if (!created || !mainWindowBase())
    return;  // without a main window nobody adopts it: it goes here
  // The window opens it with its panel, which lends it back to this algorithm.
  mainWindowBase()->openAlgorithm(std::move(created));
}

void SweepGlobalInitController::onExportPoints() {
  OwningDataList out = m_globalInit->takeOutput();
  if (!mainWindowBase())
    return;
  mainWindowBase()->addData(std::move(out));
}

// The algorithm only borrows the probe deformation, so it must forget the pointer once the object
// is deleted, or the skin penalties would reach a dead object.
void SweepGlobalInitController::onDefDeleted() { m_globalInit->setProbeDeformationAlgorithm(nullptr); }

}  // namespace Velkaron::US
