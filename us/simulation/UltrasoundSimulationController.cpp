/*
 * Connects a slider panel to an ultrasound simulation and keeps a 2D view of its result up to
 * date. init() has to follow construction: it loads the algorithm's parameters into the sliders,
 * subscribes to the slice views and adds the result view. From then on a slider move, a new
 * selection in the sweep or a changed slice plane leads to the same two steps,
 * computeThroughGate() and then showResult(), which copies the result into m_shown for the view.
 * The display and the views can go before the panel does, so the pointers to them are tested
 * before use.
 */
#include "us/simulation/UltrasoundSimulationController.h"

#include "sdk/gl/GlSlice.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/ui_UltrasoundSimulationController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace Velkaron::US {

namespace {

/// A slider's position for a fraction: the percent, truncated.
int percent(float value) {
  // The cast drops the fraction: 0.5 gives 50, and 0.999 gives 99, not 100.
  return static_cast<int>(static_cast<double>(value) * 100);
}

}  // namespace

UltrasoundSimulationController::UltrasoundSimulationController(UltrasoundSimulation* algorithm, QWidget* parent)
  : AlgorithmController(algorithm, parent), m_ui(std::make_unique<Ui_UltrasoundSimulationController>()),
    m_algorithm(algorithm) {
  m_ui->setupUi(this);
  setTitle("Ultrasound Simulation");
  m_shown.setName("Simulated ultrasound");
  m_shown.setModality(Data::Modality::Ultrasound);
  const std::pair<QSlider*, QLabel*> rows[] = {{m_ui->slider_attenuation, m_ui->value_attenuation},
                                               {m_ui->slider_gain, m_ui->value_gain},
                                               {m_ui->slider_noiseStrength, m_ui->value_noiseStrength},
                                               {m_ui->slider_noiseSize, m_ui->value_noiseSize}};
  // The labels are wired here, before init() moves the sliders, so that they follow the starting
  // values too. qOverload is needed because setNum() takes an int or a double.
  for (const auto& [slider, label] : rows)
    connect(slider, &QSlider::valueChanged, label, qOverload<int>(&QLabel::setNum));
}

UltrasoundSimulationController::~UltrasoundSimulationController() {
  // The sweep's signals hold callbacks that capture this panel, so they are detached first.
  connectSweep(nullptr);
  if (m_display) {
    for (int i = 0; i < 3; ++i)
      if (ImageView2D* view = m_display->viewSlice(i))
        view->slice().signalChanged.disconnect(this);
    // The view leaves the display before it is deleted, and both happen while m_shown still
    // exists, because showResult() gave the view its address.
    if (m_view) {
      m_display->removeView(m_view.data());
      delete m_view.data();
    }
  }
  // The window has to let go of the embedded panel here, since m_sweepPanel destroys it right
  // after this body.
  if (m_sweepPanel)
    if (MainWindowBase* window = mainWindowBase())
      window->removeController(m_sweepPanel.get());
}

void UltrasoundSimulationController::connectSweep(UltrasoundSweep* sweep) {
  // Both old connections go first, so one sweep is followed at a time and a second call with the
  // same sweep does not double the callbacks. A null sweep just detaches.
  if (m_connectedSweep) {
    m_connectedSweep->signalSelectionChanged.disconnect(this);
    m_connectedSweep->signalDeleted.disconnect(this);
  }
  m_connectedSweep = sweep;
  if (sweep) {
    sweep->signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
    // The data model may delete the sweep before the panel goes.
    sweep->signalDeleted.connect(this, [this](Data*) { m_connectedSweep = nullptr; });
  }
}

void UltrasoundSimulationController::init() {
  connectSweep(m_algorithm->sweep());
  float attenuation = 0, gain = 0, strength = 0, size = 0;
  m_algorithm->parameters(attenuation, gain, strength, size);
  const std::pair<QSlider*, float> values[] = {{m_ui->slider_attenuation, attenuation},
                                               {m_ui->slider_gain, gain},
                                               {m_ui->slider_noiseStrength, strength},
                                               {m_ui->slider_noiseSize, size}};
  for (const auto& [slider, value] : values) {
    // The value is set before onParsChanged() is connected. Otherwise the first slider would send
    // all four positions to the algorithm and overwrite the parameters whose sliders are not
    // loaded yet.
    slider->setValue(percent(value));
    connect(slider, &QSlider::valueChanged, this, &UltrasoundSimulationController::onParsChanged);
  }
  connect(m_ui->pushButtonSweep, &QPushButton::clicked, this, &UltrasoundSimulationController::onComputeSweep);
  m_display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
  if (m_display) {
    // The slice views that exist among the first three share one callback, although onViewUpdate()
    // reads the plane of view 0 alone.
    for (int i = 0; i < 3; ++i)
      if (ImageView2D* view = m_display->viewSlice(i))
        view->slice().signalChanged.connect(this, [this](GlSlice*) { onViewUpdate(); });
    m_view = m_display->addView2D(true, true);
    m_view->setVisible(true);
  }
  if (m_algorithm->syntheticSweepAlgorithm() && !m_sweepPanel)
    embedSweepDefinition();
  computeThroughGate(*m_algorithm);
  showResult();
}

void UltrasoundSimulationController::embedSweepDefinition() {
  // The factory may return no panel; then sweepDefinition stays empty and sweepDefinitionPanel()
  // returns null.
  m_sweepPanel.reset(FactoryRegistry::instance().createController(m_algorithm->syntheticSweepAlgorithm()));
  if (!m_sweepPanel)
    return;
  MainWindowBase* window = mainWindowBase();
  m_sweepPanel->setMainWindowBase(window);
  if (window)
    window->addController(m_sweepPanel.get(), m_ui->sweepDefinition);
  else {
    // With no window to take the panel, it is initialised and placed here. addWidget() makes it a
    // child of sweepDefinition while m_sweepPanel still owns it. This works because the member is
    // destroyed before the QWidget base deletes its children, and a widget being destroyed leaves
    // its parent.
    m_sweepPanel->init();
    m_ui->sweepDefinition->layout()->addWidget(m_sweepPanel.get());
  }
  if (auto* generic = dynamic_cast<DefaultAlgorithmController*>(m_sweepPanel.get()))
    generic->hideComputeButton(true);
  if (DefaultControllerDecorator* decorator = m_sweepPanel->decorator()) {
    decorator->setTitleOverride("Ultrasound Sweep Definition");
    decorator->setShowCloseButton(false);
  }
}

void UltrasoundSimulationController::showResult() {
  // Emptying the set first means that a run without a result blanks the view instead of leaving
  // the previous frame in it.
  m_shown.clear();
  if (SharedImage* result = m_algorithm->result())
    m_shown.add(std::shared_ptr<SharedImage>(result->clone()));
  // The view shows the simulated frame alone, filling it: as data of its own, so that the
  // display does not put its volume or sweep in the frame's place.
  if (m_view)
    m_view->setVisibleData(m_shown.size() > 0 ? DataList{&m_shown} : DataList{});
  updateDisplay();
}

void UltrasoundSimulationController::selectionChanged() {
  computeThroughGate(*m_algorithm);
  showResult();
}

void UltrasoundSimulationController::onParsChanged() {
  // The panel always hands over the default mask suppression and a gradient half kernel of 4.
  m_algorithm->setParameters(m_ui->slider_attenuation->value() / 100.0f, m_ui->slider_gain->value() / 100.0f,
                             m_ui->slider_noiseStrength->value() / 100.0f, m_ui->slider_noiseSize->value() / 100.0f,
                             0.8f, 4);
  computeThroughGate(*m_algorithm);
  showResult();
}

void UltrasoundSimulationController::onViewUpdate() {
  ImageView2D* first = m_display ? m_display->viewSlice(0) : nullptr;
  if (!first)
    return;
  // The plane has to be handed over before sliceChanged() is asked. The test saves a simulation
  // when the signal came from another view or left the plane as it was.
  m_algorithm->setSlice(first->slice().slice());
  if (m_algorithm->sliceChanged()) {
    computeThroughGate(*m_algorithm);
    showResult();
  }
}

void UltrasoundSimulationController::onComputeSweep() {
  // The view gives up m_shown before the set is emptied; showResult() hands it back at the end.
  if (m_view)
    m_view->setVisibleData({});
  m_shown.clear();
  std::unique_ptr<UltrasoundSweep> simulated;
  if (m_algorithm->sweep()) {
    // While the sweep is being simulated, a selection signal must not reach selectionChanged(),
    // which would start another simulation inside this one. Afterwards the panel follows whichever
    // sweep the algorithm then holds.
    connectSweep(nullptr);
    simulated = m_algorithm->computeSweep();
    connectSweep(m_algorithm->sweep());
  } else {
    simulated = m_algorithm->computeSweep();
  }
  if (simulated)
    if (MainWindowBase* window = mainWindowBase())
      window->addData(std::move(simulated));
  computeThroughGate(*m_algorithm);
  showResult();
}

}  // namespace Velkaron::US
