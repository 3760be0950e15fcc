#include "us/registration/UltrasoundDISARegistrationController.h"

#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/RegistrationResultsAlgorithm.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QLayout>
#include <QPushButton>

namespace Velkaron::US {

UltrasoundDISARegistrationController::UltrasoundDISARegistrationController(UltrasoundDISARegistrationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false), m_algorithm(algorithm) {}

UltrasoundDISARegistrationController::~UltrasoundDISARegistrationController() {
  if (m_advancedPanel && mainWindowBase())
    mainWindowBase()->removeController(m_advancedPanel.get());
  m_advancedPanel.reset();
}

void UltrasoundDISARegistrationController::init() {
  DefaultAlgorithmController::init();
  m_initialize = new QPushButton("Initialize Pose", this);
  m_advanced = new QCheckBox("Advanced", this);
  layout()->addWidget(m_initialize);
  layout()->addWidget(m_advanced);
  connect(m_initialize, &QPushButton::clicked, this, [this] {
    m_algorithm->initializePose();
    updateDisplay();
  });
  connect(m_advanced, &QCheckBox::toggled, this, [this](bool on) { onAdvanced(on); });
  m_algorithm->spacing.signalChanged.connect(this, [this] {
    if (m_advancedPanel)
      m_advancedPanel->updatePropertiesWidgets();
  });
}

int UltrasoundDISARegistrationController::runAlgorithm() {
  m_algorithm->setRegistrationResults(nullptr);
  if (MainWindowBase* window = mainWindowBase())
    for (Controller* controller : window->controllers())
      if (auto* open = dynamic_cast<AlgorithmController*>(controller))
        if (auto* results = dynamic_cast<RegistrationResultsAlgorithm*>(open->algorithm())) {
          m_algorithm->setRegistrationResults(&results->results());
          break;
        }
  return DefaultAlgorithmController::runAlgorithm();
}

void UltrasoundDISARegistrationController::onAdvanced(bool on) {
  MainWindowBase* window = mainWindowBase();
  if (!on) {
    if (window && m_advancedPanel)
      window->removeController(m_advancedPanel.get());
    return;
  }
  m_algorithm->prepare();
  std::shared_ptr<DescriptorsRegistrationAlgorithm> registration = m_algorithm->registrationAlgorithm();
  if (registration && !m_advancedPanel) {
    std::unique_ptr<AlgorithmController> created(FactoryRegistry::instance().createController(registration.get()));
    if (auto* panel = dynamic_cast<DescriptorsRegistrationController*>(created.get())) {
      created.release();
      m_advancedPanel.reset(panel);
      m_advancedPanel->setMainWindowBase(window);
      m_advancedPanel->setSimplifiedMode(true);
      if (UltrasoundSweep* sweep = m_algorithm->sweep()) {
        auto points = std::make_unique<PointsOnImage>(sweep);
        auto manipulator = std::make_unique<PointsOnSweepManipulator>(*points);
        m_advancedPanel->setPointHandlers(std::move(points), std::move(manipulator));
      }
    }
  }
  if (m_advancedPanel && window) {
    window->addController(m_advancedPanel.get(), this);
    if (auto* decorator = m_advancedPanel->decorator()) {
      decorator->setShowCloseButton(false);
      decorator->setTitleOverride("Registration Settings");
    }
  }
}

}  // namespace Velkaron::US
