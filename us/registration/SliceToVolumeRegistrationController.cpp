/*
 * Connects the widgets of a registration panel to a slice-to-volume algorithm: handlers pass a
 * control's value on, and many then score the result at once through compute(). init() needs its
 * order: linkOpenPanels() delivers the motion parameter count that fills the dialog, and
 * connectControls() looks up the display on which addViews() places the result view and the plot.
 * A run takes its optimizer from the dialog, goes through computeThroughGate() and extends the
 * plot whenever progress is reported. Values that come back from the algorithm or from a
 * deformation are written with setSilent, so that showing them does not start another scoring.
 */
#include "us/registration/SliceToVolumeRegistrationController.h"

#include "us/registration/ui_SliceToVolumeRegistrationController.h"

#include "sdk/core/BusyIndicator.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PlotView.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/RegistrationReportLabel.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/Optimizer.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/SweepTrackingProperties.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCoreApplication>
#include <QStatusBar>

namespace Velkaron::US {

namespace {

// Index in the similarity combo box at which the model path controls appear and configuration()
// saves the path. It is compared with the index itself, so it has to follow the order of the
// entries in the form.
constexpr int kMlMeasure = 7;
using QtHelpers::setSilent;

}  // namespace

// Builds widgets only. Everything that needs the main window, the display or the sweep waits for
// init().
SliceToVolumeRegistrationController::SliceToVolumeRegistrationController(SliceToVolumeRegistrationAlgorithm* algorithm)
    : AlgorithmController(algorithm), m_ui(std::make_unique<Ui_SliceToVolumeRegistrationController>()),
      m_algorithm(algorithm) {
  m_ui->setupUi(this);
  m_shown.setName("Slice to volume registration");
  // The labels follow valueChanged, so a slider set silently leaves its label behind.
  // onAlgorithmParametersChanged() and onDeformationEvent() therefore write the label themselves.
  const std::pair<QSlider*, QLabel*> rows[] = {{m_ui->sliderAttenuation, m_ui->valueAttenuation},
                                               {m_ui->sliderGain, m_ui->valueGain},
                                               {m_ui->sliderDeformation, m_ui->valueDeformation},
                                               {m_ui->sliderCompression, m_ui->valueCompression}};
  for (const auto& [slider, label] : rows)
    connect(slider, &QSlider::valueChanged, label, qOverload<int>(&QLabel::setNum));
  // The last run's report below the controls, which stay together at the top however tall
  // the dock makes the panel.
  m_report = new RegistrationReportLabel(this);
  // Read before the report is added, because adding it makes the grid grow. With 9 rows (0 to 8)
  // the report goes into row 9, and the empty row 10 takes the spare height.
  const int below = m_ui->gridLayout->rowCount();
  m_ui->gridLayout->addWidget(m_report, below, 0, 1, m_ui->gridLayout->columnCount());
  m_ui->gridLayout->setRowStretch(below + 1, 1);
}

// The sweep, the deformation and the slices can outlive this panel, and their callbacks capture
// this, so each connection is cut here before the panel's widgets go.
SliceToVolumeRegistrationController::~SliceToVolumeRegistrationController() {
  if (m_algorithm->sweep)
    m_algorithm->sweep->signalSelectionChanged.disconnect(this);
  // The remembered pointer is only compared and not dereferenced, since the algorithm may have
  // replaced that deformation in the meantime.
  if (ParametricDeformation* d = m_algorithm->defInstance(); d && d == m_connectedDeformation)
    d->signalChanged.disconnect(this);
  // The QPointer is null if the dialog is already gone, for instance deleted with its parent, and
  // deleting null does nothing.
  delete m_dialog.data();
  if (m_display) {
    for (int i = 0; i < 3; ++i)
      if (ImageView2D* view = m_display->viewSlice(i))
        view->slice().signalChanged.disconnect(this);
    // The view, like the plot below, is deleted here only when the display confirms that it has
    // let go of it.
    if (m_resultView && m_display->removeView(m_resultView.data()))
      delete m_resultView.data();
    if (m_plot && m_display->removePlot(m_plot.data()))
      delete m_plot.data();
  }
}

OptimizationDialog* SliceToVolumeRegistrationController::optimizationDialog() const { return m_dialog.data(); }
ImageView2D* SliceToVolumeRegistrationController::resultView() const { return m_resultView.data(); }
PlotView* SliceToVolumeRegistrationController::plotView() const { return m_plot.data(); }

// -- opening -----------------------------------------------------------------------------------

void SliceToVolumeRegistrationController::init() {
  if (m_algorithm->factoryInfo().data.size() != 3) {
    m_ui->pushButtonReslice->hide();
    m_ui->checkBoxResliceInvert->hide();
  }
  // Set separately because onAlgorithmParametersChanged() does not cover this box.
  setSilent(m_ui->checkBoxDeformable, m_algorithm->isDeformable());
  onAlgorithmParametersChanged();
  // The argument is ignored: selectionChanged() reads the focus frame from the sweep itself.
  if (m_algorithm->sweep)
    m_algorithm->sweep->signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
  showMlControls(false);
  // Stays 0 when no sweep motion is open on the sweep; the dialog then gets no motion entries.
  int motionParameters = 0;
  linkOpenPanels(motionParameters);
  m_dialog = new OptimizationDialog(mainWindowBase());
  onNumMotionParsChanged(motionParameters);
  m_dialog->show();
  connect(m_dialog, &OptimizationDialog::run, this, &SliceToVolumeRegistrationController::onRunUltrasoundReg);
  // Comes after the panel has been filled, and before addViews(), which uses the display found in
  // there.
  connectControls();
  // The panel may have been found by linkOpenPanels() or set earlier through
  // setSweepTrackingProperties(); the result signals go to the one known at this point.
  if (m_trackingProperties) {
    connect(m_dialog, &OptimizationDialog::addResult, m_trackingProperties, &SweepTrackingProperties::addResult);
    connect(m_dialog, &OptimizationDialog::clearResults, m_trackingProperties, &SweepTrackingProperties::clearResult);
    connect(m_dialog, &OptimizationDialog::selectResult, m_trackingProperties,
            &SweepTrackingProperties::setResultNumber);
  }
  connectDeformation();
  addViews();
  selectionChanged();
}

// Searches the algorithms open on the same sweep. The count is written only when a sweep motion is
// found, so the caller has to initialise it. Should several motions be open, the last one
// determines both the count and the algorithm's motion, whereas for the tracking panel the first
// one stays.
void SliceToVolumeRegistrationController::linkOpenPanels(int& motionParameters) {
  MainWindowBase* window = mainWindowBase();
  if (!window || !m_algorithm->sweep)
    return;
  for (Algorithm* open : window->algorithmsOn(m_algorithm->sweep)) {
    AlgorithmController* panel = window->controllerOf(open);
    if (auto* properties = dynamic_cast<SweepTrackingProperties*>(panel); properties && !m_trackingProperties)
      m_trackingProperties = properties;
    if (auto* motion = dynamic_cast<SweepMotion*>(open)) {
      motionParameters = motion->numberOfParameters();
      m_algorithm->setMotion(motion);
      if (auto* motionPanel = dynamic_cast<SweepMotionController*>(panel)) {
        connect(motionPanel, &SweepMotionController::numParsChanged, this,
                &SliceToVolumeRegistrationController::onNumMotionParsChanged);
        // Together with the next connection this closes a loop: the motion panel asks for a run,
        // onRunOptimization() performs it, and registrationFinished() reports back to the panel.
        connect(motionPanel, &SweepMotionController::runOptimizer, this,
                &SliceToVolumeRegistrationController::onRunOptimization);
        connect(this, &SliceToVolumeRegistrationController::registrationFinished, motionPanel,
                &SweepMotionController::onOptimizationComplete);
      }
    }
  }
}

void SliceToVolumeRegistrationController::connectControls() {
  auto* ui = m_ui.get();
  using Self = SliceToVolumeRegistrationController;
  connect(ui->comboBoxSimilarity, qOverload<int>(&QComboBox::currentIndexChanged), this, &Self::onUSRegSimilarityMeasure);
  connect(ui->checkBoxGPU, &QCheckBox::toggled, this, &Self::onUSRegSimGPU);
  connect(ui->spinBoxPatchSize, qOverload<int>(&QSpinBox::valueChanged), this, &Self::onUSRegLC2PatchSize);
  connect(ui->checkBoxShowLC2, &QCheckBox::toggled, this, &Self::onUSRegLC2DebugOut);
  connect(ui->spinBoxDownsampling, qOverload<int>(&QSpinBox::valueChanged), this, &Self::onUSRegDownsampling);
  connect(ui->checkBoxSingleFrame, &QCheckBox::toggled, this, &Self::onUSRegSingleFrame);
  connect(ui->sliderAttenuation, &QSlider::valueChanged, this, &Self::onUSRegAttenuation);
  connect(ui->sliderGain, &QSlider::valueChanged, this, &Self::onUSRegGain);
  connect(ui->sliderDeformation, &QSlider::valueChanged, this, &Self::onUSRegDeformation);
  connect(ui->sliderCompression, &QSlider::valueChanged, this, &Self::onUSRegCompression);
  connect(ui->checkBoxDeformable, &QCheckBox::toggled, this, &Self::onUSRegDeformable);
  connect(ui->checkBoxMoveVolume, &QCheckBox::toggled, this, &Self::onUSRegMoveVolume);
  connect(ui->checkBoxDefOrig, &QCheckBox::toggled, this, &Self::onUSRegDefOrigin);
  connect(ui->checkBoxSim, &QCheckBox::toggled, this, &Self::onUSRegShowSim);
  connect(ui->pushButtonReslice, &QPushButton::clicked, this, &Self::onReslice);
  connect(ui->lineEditMLModelPath, &QLineEdit::textChanged, this, &Self::onMLModelFilePath);
  // Null without a main window; addViews() and onAlgorithmOutputChanged() then return early.
  m_display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
  if (m_display)
    for (int i = 0; i < 3; ++i)
      if (ImageView2D* view = m_display->viewSlice(i))
        view->slice().signalChanged.connect(this, [this](GlSlice*) { onInteractiveUpdate(); });
}

// Runs at init() and again after the deformable switch, because the instance may exist only from
// then on. The comparison prevents a second connection to the same instance, which would deliver
// each of its events twice.
void SliceToVolumeRegistrationController::connectDeformation() {
  ParametricDeformation* d = m_algorithm->defInstance();
  if (!d || d == m_connectedDeformation)
    return;
  d->signalChanged.connect(this, [this](const DeformationEvent& event) { onDeformationEvent(event); });
  m_connectedDeformation = d;
}

void SliceToVolumeRegistrationController::addViews() {
  if (!m_display)
    return;
  m_resultView = m_display->addView2D(true, true);
  // Takes over the flip of the first 2D view, so that both show the image in the same orientation.
  if (ImageView2D* first = m_display->view2D(0))
    m_resultView->setFlip(first->flip());
  m_resultView->setVisible(m_algorithm->singleFrame());
  m_plot = new PlotView;
  m_plot->setAxisLabels("evaluation", "similarity");
  m_plot->addPlot2d(std::vector<double>{}, "g-", false, false);
  m_plot->addPlot2d(std::vector<double>{}, "r-", false, false);
  m_display->addPlot(m_plot);
}

// -- showing the state ------------------------------------------------------------------------------

void SliceToVolumeRegistrationController::onAlgorithmParametersChanged() {
  auto* ui = m_ui.get();
  setSilent(ui->comboBoxSimilarity, m_algorithm->similarityMeasure());
  setSilent(ui->checkBoxGPU, m_algorithm->simGPU());
  setSilent(ui->spinBoxPatchSize, m_algorithm->LC2PatchSize());
  setSilent(ui->spinBoxDownsampling, m_algorithm->downsampling());
  setSilent(ui->checkBoxShowLC2, m_algorithm->LC2DebugOut());
  setSilent(ui->checkBoxSingleFrame, m_algorithm->singleFrame());
  const std::pair<QSlider*, QLabel*> rows[] = {{ui->sliderAttenuation, ui->valueAttenuation},
                                               {ui->sliderGain, ui->valueGain},
                                               {ui->sliderDeformation, ui->valueDeformation},
                                               {ui->sliderCompression, ui->valueCompression}};
  // Runs parallel to rows: index i must mean the same parameter in both. A new slider needs an
  // entry in each array and a higher loop bound.
  const int values[] = {m_algorithm->attenuation(), m_algorithm->gain(), m_algorithm->deformation(),
                        m_algorithm->compression()};
  for (int i = 0; i < 4; ++i) {
    setSilent(rows[i].first, values[i]);
    rows[i].second->setNum(values[i]);
  }
}

void SliceToVolumeRegistrationController::onAlgorithmOutputChanged() {
  if (!m_display)
    return;
  // The set is rebuilt each time, so it holds one image at most.
  m_shown.clear();
  // m_shown takes ownership through a shared_ptr, while the algorithm keeps its own result;
  // wrapping that pointer directly would have it deleted twice.
  if (SharedImage* result = m_algorithm->resultImage())
    m_shown.add(std::shared_ptr<SharedImage>(result->clone()));
  // Without a result the view gets null and not an empty set.
  if (m_resultView)
    m_resultView->setImageSet(m_shown.size() > 0 ? &m_shown : nullptr);
  updateDisplay();
}

void SliceToVolumeRegistrationController::compute() {
  m_algorithm->evaluate();
  // Scoring works without a window; only the message needs one.
  if (MainWindowBase* window = mainWindowBase())
    window->statusBar()->showMessage(QString::fromStdString(m_algorithm->simulation().statusText()));
}

void SliceToVolumeRegistrationController::selectionChanged() {
  // Without a sweep the focus is -1, the same as the initial m_lastFocusFrame, so multi-frame mode
  // scores and single-frame mode does not. With the focus going from -1 to 12, single-frame mode
  // scores and 12 is remembered; a second signal with 12 then scores only in multi-frame mode.
  const int focus = m_algorithm->sweep ? m_algorithm->sweep->focusFrame() : -1;
  if (focus != m_lastFocusFrame) {
    if (m_algorithm->singleFrame())
      compute();
    m_lastFocusFrame = focus;
  } else if (!m_algorithm->singleFrame()) {
    compute();
  }
}

// Parameter 0 is the compression and parameter 1 the deformation, both in percent. Other kinds of
// deformation, or fewer than two parameters, are ignored. Nothing is scored here.
void SliceToVolumeRegistrationController::onDeformationEvent(const DeformationEvent& event) {
  const auto* probe = dynamic_cast<const GlProbeDeformation*>(event.deformation);
  if (!probe || probe->numberOfParameters() < 2)
    return;
  std::vector<double> p;
  probe->parameters(p);
  // Adding 0.5 before the cast rounds to the nearest integer: 12.6 becomes 13.1 and then 13. The
  // write is silent because onUSRegCompression() would otherwise send the rounded 13 back to the
  // algorithm.
  setSilent(m_ui->sliderCompression, static_cast<int>(p[0] + 0.5));
  m_ui->valueCompression->setNum(static_cast<int>(p[0] + 0.5));
  setSilent(m_ui->sliderDeformation, static_cast<int>(p[1] + 0.5));
  m_ui->valueDeformation->setNum(static_cast<int>(p[1] + 0.5));
  // The simulation works with fractions and gets the unrounded value: 12.6 percent becomes 0.126.
  m_algorithm->simulation().compression = static_cast<float>(p[0] * 0.01);
  m_algorithm->simulation().deformation = static_cast<float>(p[1] * 0.01);
}

// A panel set before init() takes precedence, as linkOpenPanels() fills the pointer only while it
// is null.
void SliceToVolumeRegistrationController::setSweepTrackingProperties(SweepTrackingProperties* panel) {
  m_trackingProperties = panel;
}

void SliceToVolumeRegistrationController::configure(const Properties* p) {
  std::string path;
  if (!p || !p->getParam("mLModelFilePath", path))
    return;
  m_ui->lineEditMLModelPath->setText(QString::fromStdString(path));
  // Needed although setText() can trigger onMLModelFilePath(): before init() has connected the
  // line edit, nobody listens to it.
  m_algorithm->setMLModelFilePath(path);
  showMlControls(true);
}

void SliceToVolumeRegistrationController::configuration(Properties* p) const {
  if (p && m_ui->comboBoxSimilarity->currentIndex() == kMlMeasure)
    p->setParam("mLModelFilePath", m_algorithm->mLModelFilePath());
}

void SliceToVolumeRegistrationController::showMlControls(bool shown) {
  m_ui->label_5->setVisible(shown);
  m_ui->lineEditMLModelPath->setVisible(shown);
}

// -- the controls -----------------------------------------------------------------------------------

void SliceToVolumeRegistrationController::onUSRegSimilarityMeasure(int measure) {
  // Empties the view first, so that the image of the previous measure does not remain beside the
  // new one. onAlgorithmOutputChanged() fills it again.
  if (m_resultView)
    m_resultView->setImageSet(nullptr);
  m_algorithm->setSimilarityMeasure(measure);
  showMlControls(measure == kMlMeasure);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegSimGPU(bool gpu) {
  m_algorithm->setSimGPU(gpu);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegLC2PatchSize(int size) {
  m_algorithm->setLC2PatchSize(size);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegDownsampling(int factor) {
  m_algorithm->setDownsampling(factor);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegLC2DebugOut(bool on) {
  m_algorithm->setLC2DebugOut(on);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegSingleFrame(bool single) {
  m_algorithm->setSingleFrame(single);
  // A view squeezed to zero width or height is brought back when single-frame mode is switched on.
  // Switching it off leaves the view as it is.
  if (single && m_resultView && (m_resultView->width() < 1 || m_resultView->height() < 1))
    m_resultView->setVisible(true);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegAttenuation(int percent) {
  m_algorithm->setAttenuation(percent);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegGain(int percent) {
  m_algorithm->setGain(percent);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegDeformation(int percent) {
  m_algorithm->setDeformation(percent);
  compute();
}

void SliceToVolumeRegistrationController::onUSRegCompression(int percent) {
  m_algorithm->setCompression(percent);
  compute();
}

// Acts only on a volume that carries a probe deformation; otherwise the switch has no effect. It
// changes how the deformation behaves and does not score.
void SliceToVolumeRegistrationController::onUSRegDefOrigin(bool modify) {
  SharedImageSet* volume = m_algorithm->volume();
  if (auto* probe = dynamic_cast<GlProbeDeformation*>(volume ? volume->deformation(-1).get() : nullptr))
    probe->setModifyProbeParameters(modify);
}

// Unlike onAlgorithmParametersChanged(), this sets the widgets with their signals live. Qt emits
// only for a value that differs, and each such change runs its handler, so three differing sliders
// lead to three scorings.
void SliceToVolumeRegistrationController::onUSRegUpdateGUI() {
  auto* ui = m_ui.get();
  ui->spinBoxPatchSize->setValue(m_algorithm->LC2PatchSize());
  ui->spinBoxDownsampling->setValue(m_algorithm->downsampling());
  ui->checkBoxShowLC2->setChecked(m_algorithm->LC2DebugOut());
  ui->checkBoxSingleFrame->setChecked(m_algorithm->singleFrame());
  ui->sliderAttenuation->setValue(m_algorithm->attenuation());
  ui->sliderGain->setValue(m_algorithm->gain());
  ui->sliderDeformation->setValue(m_algorithm->deformation());
}

void SliceToVolumeRegistrationController::onUSRegDeformable(bool on) {
  m_algorithm->setDeformable(on);
  // Only now may a deformation instance exist to connect to; without one the call returns at once.
  connectDeformation();
  updateDisplay();
}

void SliceToVolumeRegistrationController::onUSRegMoveVolume(bool move) { m_algorithm->setMoveVolume(move); }

void SliceToVolumeRegistrationController::onUSRegShowSim(bool on) {
  m_algorithm->setSimulationMode(on);
  compute();
}

// Called for each change signal of the three slice views. The check of volMatChanged() keeps
// changes that leave the volume where it is from costing a scoring.
void SliceToVolumeRegistrationController::onInteractiveUpdate() {
  if (m_algorithm->singleFrame() && m_algorithm->volMatChanged())
    compute();
}

// Stores the path without scoring, because textChanged arrives with each keystroke and the path
// may be only half typed.
void SliceToVolumeRegistrationController::onMLModelFilePath() {
  m_algorithm->setMLModelFilePath(m_ui->lineEditMLModelPath->text().toUtf8().toStdString());
}

void SliceToVolumeRegistrationController::onReslice() {
  std::unique_ptr<SharedImageSet> resliced = m_algorithm->simulation().reslice(m_ui->checkBoxResliceInvert->isChecked());
  if (!resliced)
    return;
  resliced->setName("");
  // The window takes ownership of the new set. Without a window it is destroyed on return.
  if (MainWindowBase* window = mainWindowBase())
    window->addData(std::move(resliced));
}

// -- runs ----------------------------------------------------------------------------------------------

void SliceToVolumeRegistrationController::onNumMotionParsChanged(int motionParameters) {
  if (!m_dialog)
    return;
  m_dialog->addAffineParameters(true);
  for (const char* name : {"Cal. Trans. X", "Cal. Trans. Y", "Cal. Trans. Z", "Cal. Rot. X", "Cal. Rot. Y", "Cal. Rot. Z",
                           "Cal. Temporal", "Cal. Size X", "Cal. Size Y"})
    m_dialog->addParameter(name, false, false);
  for (int i = 1; i <= motionParameters; ++i)
    m_dialog->addParameter(QString("Sweep Motion %1").arg(i), false, true);
  for (const char* name : {"Deformation", "Compression", "Gating Offset"})
    m_dialog->addParameter(name, false, false);
}

void SliceToVolumeRegistrationController::onRunOptimization(bool motionOnly) {
  if (m_dialog)
    for (int i = 0; i < 6; ++i)
      m_dialog->setParameterChecked(i, !motionOnly);
  // Lets pending events, such as repainting the changed check boxes, be handled before the run
  // occupies this thread.
  QCoreApplication::processEvents();
  onRunUltrasoundReg();
}

void SliceToVolumeRegistrationController::onRunUltrasoundReg() {
  MainWindowBase* window = mainWindowBase();
  // Lives on this stack frame while the optimizer keeps its address. Each path that leaves after
  // setProgress() below must first reset the optimizer's progress to null.
  NestedProgress progress(window ? &window->progress() : nullptr);
  progress.signalTaskProgress().connect(this, [this](int, int) { updatePlot(); });
  const BusyIndicator busy(window ? &window->progress() : nullptr, "", false);
  // Without a dialog the algorithm gets a null optimizer, and the run still goes ahead.
  std::shared_ptr<Optimizer> optimizer = m_dialog ? m_dialog->createOptimizer(true) : nullptr;
  if (optimizer) {
    optimizer->setProgress(&progress, "Registering...");
    if (optimizer->plotting() && m_plot) {
      m_plot->clearCurve(0);
      m_plot->clearCurve(1);
    }
    // Otherwise the first evaluations of this run would count lower than the last one plotted, and
    // updatePlot() would take that for a restart.
    m_lastPlottedEvaluation = 0;
  }
  m_algorithm->setOptimizer(optimizer);
  // Clears the previous report first, so that it is not on show while the new run is working.
  m_report->showRegistration(nullptr);
  computeThroughGate(*m_algorithm);
  m_report->showRegistration(m_algorithm->lastRegistration());
  // The optimiser stays with the algorithm; the progress it reported to does not.
  if (Optimizer* used = m_algorithm->optimizer())
    used->setProgress(nullptr);
  // The run may have changed simulation parameters, so the sliders catch up with the algorithm.
  onAlgorithmParametersChanged();
  // Depends only on cancellation: a run that failed without being cancelled still emits the
  // signal, and the warning below follows.
  if (!busy.wasCanceled())
    Q_EMIT registrationFinished();
  if (m_algorithm->status() != 0)
    Dialogs::warning(this, QString::fromStdString(m_algorithm->factoryInfo().name), tr("Could not compute registration!"));
}

void SliceToVolumeRegistrationController::updatePlot() {
  Optimizer* optimizer = m_algorithm->optimizer();
  if (!optimizer || !optimizer->plotting() || !m_plot)
    return;
  const int k = optimizer->numberOfEvaluations();
  // A falling count means that the optimizer has begun counting again. If 120 was plotted last and
  // 3 arrives, both curves are cleared and curve 0 begins anew at 3.
  if (k < m_lastPlottedEvaluation) {
    m_plot->clearCurve(0);
    m_plot->clearCurve(1);
  }
  m_lastPlottedEvaluation = k;
  m_plot->addPoint(0, k, m_algorithm->lastValue);
}

}  // namespace Velkaron::US
