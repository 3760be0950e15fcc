/*
 * Puts the clip algorithm's options and geometry commands on a panel and embeds a second panel
 * that works directly on the algorithm's own processing object. Processing parameters therefore
 * take effect as they are edited, while the three clip options stay in their check boxes until
 * onCompute() copies them over and runs the algorithm. init() first sets up the embedded panel,
 * then lets the algorithm process a frame, and last fills the check boxes.
 */
#include "us/processing/ProcessUltrasoundClipController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtWidgetHelpers.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/processing/ProcessUltrasoundController.h"
#include "us/processing/Ui_ProcessUltrasoundClipController.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLayout>
#include <QPushButton>

#include <algorithm>

namespace Velkaron::US {

ProcessUltrasoundClipController::ProcessUltrasoundClipController(ProcessUltrasoundClip* algorithm, QWidget* parent)
  : AlgorithmController(algorithm, parent), m_clip(algorithm),
    m_processingPanel(std::make_unique<ProcessUltrasoundController>(&algorithm->processing())),
    m_ui(std::make_unique<Ui_ProcessUltrasoundClipController>()) {
  m_ui->setupUi(this);
  // The outline shows the fan of the input frames, which the three buttons define.
  m_processingPanel->setUseProcessedGeometry(false);
}

// The embedded panel disconnects from the processing object as it is destroyed, so the algorithm
// must still exist here.
ProcessUltrasoundClipController::~ProcessUltrasoundClipController() {
  if (MainWindowBase* window = mainWindowBase())
    window->removeController(m_processingPanel.get());
  // Deleting the child now takes it off its Qt parent's list, so the parent does not delete it a
  // second time.
  m_processingPanel.reset();
}

void ProcessUltrasoundClipController::init() {
  QWidget* group = m_ui->groupBox_geometryDefinition;
  if (MainWindowBase* window = mainWindowBase()) {
    window->addController(m_processingPanel.get(), group);
  } else {
    // Without a main window the panel is initialised and laid out by hand.
    m_processingPanel->init();
    group->layout()->addWidget(m_processingPanel.get());
  }
  m_processingPanel->setAllowInteraction(true);
  m_processingPanel->showButtonLinkDepth(true);
  if (DefaultControllerDecorator* decorator = m_processingPanel->decorator())
    decorator->setShowCloseButton(false);
  show();

  connect(m_processingPanel.get(), &ProcessUltrasoundController::parametersChanged, this,
          &ProcessUltrasoundClipController::enableConvertToSweep);
  connect(m_ui->pushButton_initGeometry, &QPushButton::clicked, this, [this] { m_clip->initGeometry(); });
  connect(m_ui->pushButton_detectGeometry, &QPushButton::clicked, this, [this] { m_clip->detectGeometry(); });
  connect(m_ui->pushButton_wholeImageGeometry, &QPushButton::clicked, this,
          [this] { m_clip->setGeometryToWholeImage(); });
  // clicked passes the new check state, which arrives as updateChild: ticking also refreshes the
  // embedded panel, unticking refreshes just the sweep option.
  connect(m_ui->checkBox_createNewImage, &QCheckBox::clicked, this, &ProcessUltrasoundClipController::updateGUI);
  connect(m_ui->pushButton_apply, &QPushButton::clicked, this, &ProcessUltrasoundClipController::onCompute);

  if (MainWindowBase* window = mainWindowBase())
    window->setSelectedData(DataList{static_cast<Data*>(&m_clip->input())});
  // Comes after the embedded panel has connected to the geometry signals and before the fan is
  // switched on, since showing it does nothing while no outline exists.
  m_clip->init();
  m_processingPanel->setShowFanGeometry(true);
  QtHelpers::setSilent(m_ui->checkBox_createNewImage, m_clip->p_createNewImage);
  QtHelpers::setSilent(m_ui->checkBox_convertSweep, m_clip->p_convertToSweep);
  QtHelpers::setSilent(m_ui->checkBox_frameGeometryOffset, m_clip->p_frameGeometryCalibCorrection);
  m_processingPanel->updateGUI();
  // The silent writes above trigger no slot, so the dependent state is set by hand.
  enableConvertToSweep();
}

void ProcessUltrasoundClipController::enableConvertToSweep() {
  // Disabling keeps the tick, so it is back in force when a new image is chosen again.
  m_ui->checkBox_convertSweep->setEnabled(m_ui->checkBox_createNewImage->isChecked());
}

void ProcessUltrasoundClipController::updateGUI(bool updateChild) {
  if (updateChild)
    m_processingPanel->updateGUI();
  enableConvertToSweep();
}

void ProcessUltrasoundClipController::onSelectedDataChanged(const DataList& selection) {
  const bool clipSelected = std::find(selection.begin(), selection.end(), &m_clip->input()) != selection.end();
  m_processingPanel->setShowFanGeometry(clipSelected);
  m_processingPanel->updateGUI();
  enableConvertToSweep();
}

void ProcessUltrasoundClipController::onDetectGeometry() {
  if (m_clip->detectGeometry())
    Log::info("", "Detected geometry from ultrasound video");
  else
    Log::warning("", "Ultrasound geometry detection unsuccessful");
}

void ProcessUltrasoundClipController::onCompute() {
  m_processingPanel->setShowFanGeometry(false);
  const bool createNew = m_ui->checkBox_createNewImage->isChecked();
  m_clip->p_createNewImage = createNew;
  // A disabled box can still be ticked: with "create new image" off and the sweep box ticked, this
  // yields false.
  m_clip->p_convertToSweep = createNew && m_ui->checkBox_convertSweep->isChecked();
  m_clip->p_frameGeometryCalibCorrection = m_ui->checkBox_frameGeometryOffset->isChecked();
  const int status = runAlgorithm();
  updateDisplay();
  closeAlgorithm(status == Algorithm::Success);
}

}  // namespace Velkaron::US
