/*
 * Drives a registration algorithm from panel buttons and shows how many landmark points exist.
 * Each registration action first makes sure the feature maps exist, records the current pose if it
 * has changed, then moves the volume and refreshes the display; the recorded poses are what
 * previousPose() goes back to. Point handlers and simplified mode may be set before or after
 * init(), because both setters check which widgets exist and init() applies the stored state
 * again.
 */
#include "sdk/gui/DescriptorsRegistrationController.h"

#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/lib/PointsOnData.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include <QLabel>
#include <QPushButton>

namespace Velkaron {

DescriptorsRegistrationController::DescriptorsRegistrationController(DescriptorsRegistrationAlgorithm* algorithm,
                                                                     QWidget* parent)
    : DefaultAlgorithmController(algorithm, QString(), false, false, parent), m_registration(algorithm) {
  // Added before init(), these wait in the base class until the panel is built. "Add Point" is
  // added after the base init() and therefore follows them.
  addButton("Local Registration", [this] { registerLocally(); });
  addButton("Global Search", [this] { searchGlobally(); });
  addButton("Previous Pose", [this] { previousPose(); });
}

DescriptorsRegistrationController::~DescriptorsRegistrationController() {
  // The manipulator goes before the points, the same order in which setPointHandlers() replaces
  // them.
  m_manipulator.reset();
  m_points.reset();
}

void DescriptorsRegistrationController::init() {
  // An embedding panel may take this panel out and put it back (init again): it is built once.
  if (m_pointCount) {
    setSimplifiedMode(m_simplified);
    return;
  }
  DefaultAlgorithmController::init();
  // The manipulator is looked up at click time, so handlers set or replaced after init() are the
  // ones used.
  m_addPoint = addButton("Add Point", [this] {
    if (m_manipulator)
      m_manipulator->startPointCreation();
  });
  m_pointCount = new QLabel(this);
  addBelowCompute(m_pointCount);
  setSimplifiedMode(m_simplified);
  updatePointCount();
}

void DescriptorsRegistrationController::setSimplifiedMode(bool simplified) {
  m_simplified = simplified;
  // Before the base init() there is no Compute button; the flag is only stored and init() applies
  // it.
  if (computeButton())
    hideComputeButton(simplified);
}

void DescriptorsRegistrationController::setPointHandlers(std::unique_ptr<PointsOnData> points,
                                                         std::unique_ptr<PointsOnDataManipulator> manipulator) {
  m_manipulator = std::move(manipulator);
  m_points = std::move(points);
  if (m_points)
    m_points->signalPointsChanged.connect(this, [this] { updatePointCount(); });
  // The manipulator is bound to the display only here, so the panel needs its main window and
  // display before the handlers are passed in.
  if (m_manipulator && mainWindowBase() && mainWindowBase()->display())
    m_manipulator->init(mainWindowBase()->display());
  updatePointCount();
}

void DescriptorsRegistrationController::updatePointCount() {
  if (!m_pointCount)
    return;
  m_pointCount->setVisible(m_points != nullptr);
  if (m_addPoint)
    m_addPoint->setVisible(m_manipulator != nullptr);
  if (m_points)
    m_pointCount->setText(QString("%1 points").arg(m_points->size()));
}

bool DescriptorsRegistrationController::featureMapsReady() {
  // Computing the main algorithm is expected to create the feature maps algorithm. Its return code
  // is not looked at: the pointer, asked for again below, decides.
  if (!m_registration->featureMapsAlgorithm())
    computeThroughGate(*m_registration);
  return m_registration->featureMapsAlgorithm() != nullptr;
}

bool DescriptorsRegistrationController::registerLocally() {
  if (!featureMapsReady())
    return false;
  // The pose is recorded before the registration moves the volume; afterwards the starting pose
  // would be lost to previousPose().
  if (m_registration->poseHasChanged())
    m_registration->addCurrentPose();
  const bool registered = computeThroughGate(*m_registration->featureMapsAlgorithm()) == Algorithm::Success;
  updateDisplay();
  return registered;
}

bool DescriptorsRegistrationController::searchGlobally() {
  if (!featureMapsReady())
    return false;
  if (m_registration->poseHasChanged())
    m_registration->addCurrentPose();
  FeatureMapsRegistrationAlgorithm& features = *m_registration->featureMapsAlgorithm();
  const auto candidates = features.globalSearch();
  // Without a candidate the volume stays where it is, though a changed pose has already been
  // recorded above.
  if (candidates.empty())
    return false;
  features.applyRegistration(candidates.front().first);
  updateDisplay();
  return true;
}

bool DescriptorsRegistrationController::previousPose() {
  std::vector<Eigen::Matrix4d> history = m_registration->poseHistory();
  if (history.empty())
    return false;
  m_registration->movingVolume().setMatrixToWorld(history.back());
  // The feature maps were made at another pose: the next action makes them again.
  m_registration->setMovingVolume(m_registration->movingVolume(), m_registration->weights());
  updateDisplay();
  return true;
}

}  // namespace Velkaron
