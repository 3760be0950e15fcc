/*
 * Ties a check box, a mode list and three sliders to the deformation of a volume in both
 * directions. User input runs through onEnable() and onUpdatePars() into the algorithm and its
 * deformation, while changes made elsewhere arrive as signals and move the widgets silently.
 * m_updating marks the panel's own changes, so that their signals are not taken for outside ones.
 * The status bar figures are computed afresh from the algorithm whenever updateStatistics() runs.
 */
#include "us/registration/ProbeDeformationController.h"

#include "sdk/core/QtHelpers.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepGlobalInitController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QStatusBar>
#include <QVBoxLayout>

#include <cmath>

namespace Velkaron::US {

ProbeDeformationController::ProbeDeformationController(ProbeDeformationAlgorithm* algorithm)
    : AlgorithmController(algorithm), m_probeAlgorithm(algorithm) {}

ProbeDeformationController::~ProbeDeformationController() = default;

void ProbeDeformationController::init() {
  auto* top = new QHBoxLayout;
  m_enable = new QCheckBox("Enable", this);
  m_mode = new QComboBox(this);
  // The index of an entry is passed on as the mode number, so the order of the names matters.
  m_mode->addItems({"Spherical", "Ellipsoid", "Manual", "Distance Volume"});
  m_mode->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
  top->addWidget(m_enable);
  top->addWidget(new QLabel("Mode:", this));
  top->addWidget(m_mode);

  auto* grid = new QGridLayout;
  struct Row {
    const char* name;
    int min;
    int max;
  };
  // The row order is also the order of the values in the parameter vector, both when writing and
  // when reading.
  const Row rows[] = {{"Amplitude", 0, 100}, {"Propagation", -50, 50}, {"Elevation", 0, 100}};
  for (int i = 0; i < 3; ++i) {
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setRange(rows[i].min, rows[i].max);
    // Set before the connections below, so building the panel does not write parameters.
    slider->setValue(0);
    auto* value = new QLabel("0", this);
    grid->addWidget(new QLabel(rows[i].name, this), i, 0);
    grid->addWidget(slider, i, 1);
    grid->addWidget(value, i, 2);
    connect(slider, &QSlider::valueChanged, value, qOverload<int>(&QLabel::setNum));
    connect(slider, &QSlider::valueChanged, this, &ProbeDeformationController::onUpdatePars);
    m_sliders.push_back(slider);
    m_values.push_back(value);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(grid);
  layout->addStretch();

  // A deformation already on the volume is adopted: the widgets take over its state before toggled
  // is connected, so opening the panel does not run onEnable().
  if (m_probeAlgorithm->deformation()) {
    followDeformation();
    QtHelpers::setSilent(m_enable, [this] { m_enable->setChecked(true); });
    showParameters();
  }
  connect(m_enable, &QCheckBox::toggled, this, &ProbeDeformationController::onEnable);
  connect(m_mode, qOverload<int>(&QComboBox::currentIndexChanged), this, &ProbeDeformationController::onModeChanged);
  if (SharedImageSet* volume = m_probeAlgorithm->volume())
    volume->signalDeformationChanged.connect(this, &ProbeDeformationController::deformationChanged);
  // Once the algorithm is lent, the transformation signals stay unconnected, and within this class
  // only onEnable() refreshes the status bar.
  if (lendToGlobalInitialisations())
    return;
  // The status bar follows the probe as the volume or the sweep moves.
  if (SharedImageSet* volume = m_probeAlgorithm->volume())
    volume->signalTransformationChanged.connect(this, [this](Data*) { updateStatistics(); });
  if (UltrasoundSweep* sweep = m_probeAlgorithm->sweep())
    sweep->signalTransformationChanged.connect(this, [this](Data*) { updateStatistics(); });
}

// Goes through all algorithms on the sweep without stopping at the first match, so several
// initialisations can share this one. Without a main window or a sweep nothing is lent.
bool ProbeDeformationController::lendToGlobalInitialisations() {
  MainWindowBase* window = mainWindowBase();
  UltrasoundSweep* sweep = m_probeAlgorithm->sweep();
  if (!window || !sweep)
    return false;
  bool lent = false;
  for (Algorithm* algorithm : window->algorithmsOn(sweep)) {
    auto* globalInit = dynamic_cast<SweepGlobalInitAlgorithm*>(algorithm);
    if (!globalInit)
      continue;
    // Its skin penalties use this panel's probe deformation; the algorithm forgets it when the
    // probe deformation goes, and an open panel of it when this panel goes.
    globalInit->setProbeDeformationAlgorithm(m_probeAlgorithm);
    if (auto* panel = dynamic_cast<SweepGlobalInitController*>(window->controllerOf(globalInit)))
      connect(this, &QObject::destroyed, panel, &SweepGlobalInitController::onDefDeleted);
    lent = true;
  }
  return lent;
}

void ProbeDeformationController::followDeformation() {
  ParametricDeformation* deformation = m_probeAlgorithm->deformation();
  // The last followed address is remembered only for this comparison and is not dereferenced.
  // Connecting the same deformation twice would handle each of its events twice.
  if (!deformation || deformation == m_followed)
    return;
  deformation->signalChanged.connect(this, [this](DeformationEvent event) { onDeformationEvent(event); });
  m_followed = deformation;
}

void ProbeDeformationController::onEnable(bool on) {
  // While the flag is set, deformationChanged() ignores signals raised by the panel's own switch.
  m_updating = true;
  m_probeAlgorithm->setEnabled(on, m_mode->currentIndex());
  m_updating = false;
  if (on) {
    // Writes the slider values into the deformation, which may be new, before its events are
    // followed. This also updates the display, which the other branch has to do itself.
    onUpdatePars();
    followDeformation();
  } else {
    updateDisplay();
  }
  updateStatistics();
}

// Enabling again passes the new index to the algorithm. While the box is unchecked nothing
// happens, as onEnable() reads the index later anyway.
void ProbeDeformationController::onModeChanged() {
  if (m_enable->isChecked())
    onEnable(true);
}

void ProbeDeformationController::onUpdatePars() {
  ParametricDeformation* deformation = m_probeAlgorithm->deformation();
  if (!deformation)
    return;
  m_updating = true;
  std::vector<double> p;
  // All three values are sent even if one slider moved, as plain slider integers: positions 40,
  // -10 and 0 become {40, -10, 0}.
  for (QSlider* slider : m_sliders)
    p.push_back(slider->value());
  deformation->setParameters(p);
  m_updating = false;
  updateDisplay();
}

void ProbeDeformationController::showParameters() {
  const auto* deformation = m_probeAlgorithm->deformation();
  if (!deformation)
    return;
  std::vector<double> p;
  deformation->parameters(p);
  // A deformation with fewer than three parameters leaves the remaining sliders as they are.
  for (size_t i = 0; i < std::min<size_t>(3, p.size()); ++i) {
    // Rounded to the nearest step, so 39.6 shows as 40. A slider limits the value to its range,
    // whereas its label shows the rounded number itself.
    const int value = static_cast<int>(std::lround(p[i]));
    // A signal from here would send the rounded value back through onUpdatePars() and change the
    // deformation. The label's own connection is silenced as well, so it is set by hand.
    QtHelpers::setSilent(m_sliders[i], [&] { m_sliders[i]->setValue(value); });
    m_values[i]->setNum(value);
  }
}

void ProbeDeformationController::onDeformationEvent(const DeformationEvent& event) {
  if (m_updating || !dynamic_cast<const ParametricDeformation*>(event.deformation))
    return;
  showParameters();
}

void ProbeDeformationController::deformationChanged(const SharedImage*) {
  if (m_updating)
    return;
  // The volume may now carry another deformation object, whose events have to be followed as well.
  if (m_probeAlgorithm->deformation()) {
    followDeformation();
    showParameters();
  }
  const bool present = m_probeAlgorithm->deformation() != nullptr;
  // The box only mirrors the state here; a toggled signal would call setEnabled() again.
  QtHelpers::setSilent(m_enable, [&] { m_enable->setChecked(present); });
}

void ProbeDeformationController::updateStatistics() {
  const std::vector<double> r = m_probeAlgorithm->computeStatistics(nullptr, false);
  const std::optional<double> reference = m_probeAlgorithm->skinDistanceReference();
  // An empty result means there is no distance volume yet, so no message is shown before one
  // exists.
  if (r.size() != 2 || !reference || !mainWindowBase())
    return;
  // The figures the skin penalties of a global initialisation judge, each named with its unit.
  mainWindowBase()->statusBar()->showMessage(
      QString("Skin distance off its %1 mm reference: %2 mm at most; Y angle to the skin normal: %3 degrees on average")
          .arg(*reference)
          .arg(r[0], 0, 'f', 2)
          .arg(r[1], 0, 'f', 2));
}

}  // namespace Velkaron::US
