/*
 * Runs the DISA registration from a Qt panel: a button places the starting pose, the compute step
 * runs the algorithm and shows its report, and a check box embeds a second panel that edits the
 * descriptor registration the algorithm currently holds. That embedded panel is kept as a pair
 * with the registration it was built for. After each action that can prepare the algorithm anew,
 * the pair is compared with the algorithm's current registration and rebuilt if they differ.
 * init() has to come before a run, since it makes the widgets a run uses.
 */
#include "us/registration/UltrasoundDISARegistrationController.h"

#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/RegistrationReportLabel.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/RegistrationResultsAlgorithm.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron::US {

UltrasoundDISARegistrationController::UltrasoundDISARegistrationController(UltrasoundDISARegistrationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false), m_algorithm(algorithm) {}

// The panel leaves the main window here, before the members are destroyed, because the window was
// only given a raw pointer to it.
UltrasoundDISARegistrationController::~UltrasoundDISARegistrationController() { dropAdvancedPanel(); }

void UltrasoundDISARegistrationController::init() {
  DefaultAlgorithmController::init();
  m_initialize = new QPushButton("Initialize Pose", this);
  m_advanced = new QCheckBox("Advanced", this);
  m_report = new RegistrationReportLabel(this);
  // The advanced panel shows right under its check box, not below the room the panel spares.
  m_advancedPlace = new QWidget(this);
  auto* place = new QVBoxLayout(m_advancedPlace);
  place->setContentsMargins(0, 0, 0, 0);
  addBelowCompute(m_initialize);
  addBelowCompute(m_advanced);
  addBelowCompute(m_advancedPlace);
  addBelowCompute(m_report);
  connect(m_initialize, &QPushButton::clicked, this, [this] {
    m_algorithm->initializePose();
    followNewRegistration();
    updateDisplay();
  });
  connect(m_advanced, &QCheckBox::toggled, this, [this](bool on) { onAdvanced(on); });
  m_algorithm->spacing.signalChanged.connect(this, [this] {
    if (m_advancedPanel)
      m_advancedPanel->updatePropertiesWidgets();
  });
}

int UltrasoundDISARegistrationController::runAlgorithm() {
  // Cleared first because the algorithm doesn't own the results: a keeper closed since the last
  // run must not be written to. With several keepers open, the first one gets the result.
  m_algorithm->setRegistrationResults(nullptr);
  if (MainWindowBase* window = mainWindowBase())
    if (const auto keepers = window->openAlgorithms<RegistrationResultsAlgorithm>(); !keepers.empty())
      m_algorithm->setRegistrationResults(&keepers.front()->results());
  // Emptied before the run so that an earlier result isn't taken for this one.
  m_report->showRegistration(nullptr);
  const int status = DefaultAlgorithmController::runAlgorithm();
  m_report->showRegistration(m_algorithm->lastRegistration());
  followNewRegistration();
  return status;
}

// With the box unticked nothing is rebuilt; an outdated panel waits until showAdvancedPanel()
// replaces it at the next ticking.
void UltrasoundDISARegistrationController::followNewRegistration() {
  // Placing the pose and running both prepare the algorithm again, which replaces its
  // descriptor registration: an open advanced panel moves to the new one.
  if (m_advanced && m_advanced->isChecked() && m_advancedPanel)
    showAdvancedPanel();
}

void UltrasoundDISARegistrationController::onAdvanced(bool on) {
  // Unticking takes the panel out of the window but keeps the object.
  if (!on) {
    if (MainWindowBase* window = mainWindowBase(); window && m_advancedPanel)
      window->removeController(m_advancedPanel.get());
    return;
  }
  m_algorithm->prepare();
  showAdvancedPanel();
}

void UltrasoundDISARegistrationController::showAdvancedPanel() {
  std::shared_ptr<DescriptorsRegistrationAlgorithm> registration = m_algorithm->registrationAlgorithm();
  // Every preparation makes a new descriptor registration; a panel made for an earlier one
  // would edit a registration that is no longer used, so it is made again for this one.
  if (registration && m_advancedPanel && registration != m_advancedRegistration)
    dropAdvancedPanel();
  if (registration && !m_advancedPanel)
    createAdvancedPanel(registration);
  MainWindowBase* window = mainWindowBase();
  if (!m_advancedPanel || !window)
    return;
  window->addController(m_advancedPanel.get(), m_advancedPlace);
  if (auto* decorator = m_advancedPanel->decorator()) {
    // The check box stays the one control for closing the panel, so its state matches what is
    // shown.
    decorator->setShowCloseButton(false);
    decorator->setTitleOverride("Registration Settings");
  }
}

void UltrasoundDISARegistrationController::createAdvancedPanel(std::shared_ptr<DescriptorsRegistrationAlgorithm> registration) {
  std::unique_ptr<AlgorithmController> created(FactoryRegistry::instance().createController(registration.get()));
  auto* panel = dynamic_cast<DescriptorsRegistrationController*>(created.get());
  if (!panel)
    return;
  // Ownership is given up only after the cast succeeds; on the early return the unique_ptr still
  // deletes a controller of another type.
  created.release();
  m_advancedPanel.reset(panel);
  // Sharing ownership keeps the edited registration alive as long as the panel, even after the
  // algorithm has replaced its own. It also means a new registration can't reuse the old address
  // and pass for the same one in showAdvancedPanel().
  m_advancedRegistration = std::move(registration);
  m_advancedPanel->setMainWindowBase(mainWindowBase());
  m_advancedPanel->setSimplifiedMode(true);
  if (UltrasoundSweep* sweep = m_algorithm->sweep()) {
    auto points = std::make_unique<PointsOnImage>(sweep);
    auto manipulator = std::make_unique<PointsOnSweepManipulator>(*points);
    // Moving the pointers leaves the PointsOnImage where it is, so the reference given to the
    // manipulator stays valid.
    m_advancedPanel->setPointHandlers(std::move(points), std::move(manipulator));
  }
}

void UltrasoundDISARegistrationController::dropAdvancedPanel() {
  if (MainWindowBase* window = mainWindowBase(); window && m_advancedPanel)
    window->removeController(m_advancedPanel.get());
  // The panel goes before the registration it edits.
  m_advancedPanel.reset();
  m_advancedRegistration.reset();
}

}  // namespace Velkaron::US
