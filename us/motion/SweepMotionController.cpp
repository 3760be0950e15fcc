/*
 * Links the controls of a motion panel to a SweepMotion algorithm, in both directions.
 * onParsChanged() writes the controls into the algorithm, computes it and redraws;
 * onAlgorithmParametersChanged() brings the algorithm's values back, setting numbers silently so
 * that they start no further compute. A run over all pieces is a loop across signals:
 * onComputeAllPieces() selects the first piece and emits runOptimizer, then
 * onOptimizationComplete() adds a piece and emits again until there is no step left. Once a motion
 * estimation exists, it takes over the plot and the status line. init() must follow construction,
 * because it fills the model list and connects the controls.
 */
#include "us/motion/SweepMotionController.h"

#include "us/motion/ui_SweepMotionController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PlotView.h"
#include "sdk/gui/QtHelpers.h"
#include "us/motion/AnalyzeMotion.h"
#include "us/motion/MotionCorrelation.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QStatusBar>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Velkaron::US {

namespace {

// Positions in the model list (the model catalogue's order).
constexpr int kSimpleModel = 0;
constexpr int kParametricModel = 1;
constexpr int kEveryFrameModel = 2;
constexpr int kPiecewiseModel = 3;

/// Entries of the error component list that are angles: "RX", "RY", "RZ", "R. RMS".
bool errorComponentIsAngle(int component) {
  // The numbers are positions in comboBoxPlot, so a new order of its entries needs a change here.
  // Positions 0 to 2 and 6 yield false and get the unit mm in selectionChanged().
  return component == 3 || component == 4 || component == 5 || component == 7;
}

}  // namespace

// Sets up the widgets and listens to the sweep's selection. The model list, the connections of the
// controls and the first compute wait for init(), so nothing set here reaches the algorithm yet.
SweepMotionController::SweepMotionController(SweepMotion* algorithm)
  : AlgorithmController(algorithm), m_motion(algorithm), m_ui(std::make_unique<Ui_SweepMotionController>()) {
  m_ui->setupUi(this);
  const int streams = m_motion->sweep.numTracking();
  if (streams > 2) {
    // The spin boxes count streams from 1 and the algorithm from 0, hence the + 1 here and the - 1
    // in onParsChanged(). The maximum leaves out the last stream: with 4 streams the choice ends
    // at 3, which is index 2.
    m_ui->spinBoxStream->setMaximum(streams - 1);
    m_ui->spinBoxStream->setValue(m_motion->recordedTracking + 1);
    m_ui->spinBoxReplaceStream->setMaximum(streams - 1);
  } else {
    m_ui->groupBoxMulti->hide();
  }
  // Called directly because the check box is not connected yet; it hides the second slider and
  // sets the label for the unseparated case.
  onReplaceSeparate(false);
  m_ui->groupBoxMotionEstimation->hide();
  // The estimation's plot controls appear with the first estimation.
  for (QWidget* w : std::initializer_list<QWidget*>{m_ui->comboBoxEstimate, m_ui->checkBoxShowTracking,
                                                    m_ui->horizontalSliderEstimatePar1, m_ui->horizontalSliderEstimatePar2,
                                                    m_ui->pushButtonOptimizeWeights})
    w->hide();
  // The lambda holds this, and the sweep is only referenced by the algorithm, so the destructor
  // has to disconnect it. The key for that is the this passed as first argument.
  m_motion->sweep.signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
}

SweepMotionController::~SweepMotionController() {
  m_motion->sweep.signalSelectionChanged.disconnect(this);
  // The plot exists only after a first error plot or estimation. It is taken out of the display
  // before it is deleted, so that the display does not keep a pointer to a deleted view.
  if (PlotView* plot = m_plotView.data()) {
    if (MainWindowBase* window = mainWindowBase())
      window->display()->removePlot(plot);
    delete plot;
  }
}

// The order matters: the list is filled, the mode set and the algorithm's values shown before
// connectControls(), so none of these steps triggers onModeChanged() or onParsChanged(). That is
// also why modeChangedUpdateUI() is called by hand. The first compute therefore uses the
// algorithm's settings as they are, not values read back from the widgets.
void SweepMotionController::init() {
  for (const std::string& name : m_motion->supportedModels())
    m_ui->comboBoxMode->addItem(QString::fromStdString(name));
  m_ui->comboBoxMode->setCurrentIndex(m_motion->mode());
  modeChangedUpdateUI(m_motion->mode());
  onAlgorithmParametersChanged();
  connectControls();
  computeThroughGate(*m_motion);
}

// Controls that alter the motion or its error display share one slot, which reads all of them
// again. The slab size is left unconnected on purpose of use: it is read when a piece or the model
// is applied, so onOptimizationComplete() can flip its sign without causing a compute.
void SweepMotionController::connectControls() {
  const auto parsChanged = [this] { onParsChanged(); };
  connect(m_ui->comboBoxMode, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SweepMotionController::onModeChanged);
  for (QDoubleSpinBox* box : {m_ui->doubleSpinBoxShift, m_ui->doubleSpinBoxRotate})
    connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, parsChanged);
  for (QAbstractButton* box : std::initializer_list<QAbstractButton*>{
           m_ui->checkBoxSymmetric, m_ui->checkBoxControlOpt, m_ui->radioButtonRigid, m_ui->radioButtonShiftRot,
           m_ui->checkBoxTop, m_ui->checkBoxAdd, m_ui->checkBoxPlot, m_ui->checkBoxRef1st,
           m_ui->checkBoxLocalCoordinates, m_ui->checkBoxTrajectoryCoordinates})
    connect(box, &QAbstractButton::toggled, this, parsChanged);
  for (QSpinBox* box : {m_ui->spinBoxControlPoints, m_ui->spinBoxStream, m_ui->spinBoxReplaceStream,
                        m_ui->spinBoxAveragingTrajectory})
    connect(box, qOverload<int>(&QSpinBox::valueChanged), this, parsChanged);
  for (QSlider* slider : {m_ui->horizontalSliderReplace, m_ui->horizontalSliderReplace2})
    connect(slider, &QSlider::valueChanged, this, parsChanged);
  connect(m_ui->comboBoxPlot, qOverload<int>(&QComboBox::currentIndexChanged), this, parsChanged);
  // This slot only rearranges the sliders; the separate rotation value reaches the algorithm with
  // the next onParsChanged().
  connect(m_ui->checkBoxSeparate, &QCheckBox::toggled, this, &SweepMotionController::onReplaceSeparate);
  connect(m_ui->checkBoxReplaceStream, &QCheckBox::toggled, this, &SweepMotionController::onReplaceStream);
  connect(m_ui->pushButtonRegister, &QPushButton::clicked, this, &SweepMotionController::onRegister);
  connect(m_ui->pushButtonNextPiece, &QPushButton::clicked, this, &SweepMotionController::onNextPiece);
  connect(m_ui->pushButtonAllPieces, &QPushButton::clicked, this, &SweepMotionController::onComputeAllPieces);
  connect(m_ui->checkBoxExposeAllPieceParams, &QCheckBox::toggled, this,
          &SweepMotionController::onExposeAllPiecewiseParameters);
  connect(m_ui->pushButtonAcceptAndAddNew, &QPushButton::clicked, this, &SweepMotionController::onAcceptAndAddNew);
  connect(m_ui->pushButtonEstimate, &QPushButton::clicked, this, &SweepMotionController::onEstimate);
  connect(m_ui->comboBoxEstimate, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SweepMotionController::onEstimationPar);
  connect(m_ui->checkBoxShowTracking, &QCheckBox::toggled, this, &SweepMotionController::onEstimationPar);
  for (QSlider* slider : {m_ui->horizontalSliderEstimatePar1, m_ui->horizontalSliderEstimatePar2})
    connect(slider, &QSlider::valueChanged, this, &SweepMotionController::onEstimationPar);
  connect(m_ui->pushButtonOptimizeWeights, &QPushButton::clicked, this, &SweepMotionController::onOptimizeWeights);
}

// Shows the controls that belong to model t and hides those of the others. It changes no setting
// of the algorithm, so callers that want the model applied follow it with onParsChanged().
void SweepMotionController::modeChangedUpdateUI(int t) {
  for (QWidget* w : std::initializer_list<QWidget*>{m_ui->radioButtonRigid, m_ui->radioButtonShiftRot,
                                                    m_ui->doubleSpinBoxShift, m_ui->labelRotate,
                                                    m_ui->doubleSpinBoxRotate, m_ui->checkBoxSymmetric})
    w->setVisible(t == kSimpleModel);
  for (QWidget* w : std::initializer_list<QWidget*>{m_ui->labelControlPoints, m_ui->spinBoxControlPoints,
                                                    m_ui->checkBoxControlOpt})
    w->setVisible(t == kParametricModel);
  for (QWidget* w : std::initializer_list<QWidget*>{m_ui->checkBoxLocalCoordinates, m_ui->checkBoxTrajectoryCoordinates,
                                                    m_ui->labelAveragingTrajectory, m_ui->spinBoxAveragingTrajectory})
    w->setVisible(t == kEveryFrameModel);
  for (QWidget* w : std::initializer_list<QWidget*>{m_ui->labelSlabSize, m_ui->spinBoxSlabSize,
                                                    m_ui->checkBoxAlternatePieces, m_ui->checkBoxExposeAllPieceParams})
    w->setVisible(t == kPiecewiseModel);
  const bool stepsPieces = t == kEveryFrameModel || t == kPiecewiseModel;
  m_ui->pushButtonNextPiece->setVisible(stepsPieces);
  m_ui->pushButtonAllPieces->setVisible(stepsPieces);
  // Single steps are always possible in every-frame mode. In piecewise mode they are blocked while
  // all piece parameters are exposed, the same rule that onExposeAllPiecewiseParameters() applies
  // when the box is toggled.
  m_ui->pushButtonNextPiece->setEnabled(t == kEveryFrameModel || !m_ui->checkBoxExposeAllPieceParams->isChecked());
}

void SweepMotionController::onModeChanged(int t) {
  modeChangedUpdateUI(t);
  onParsChanged();
}

void SweepMotionController::onAlgorithmParametersChanged() {
  // An optimiser may run on a worker thread; widgets are touched on their own thread only.
  if (QThread::currentThread() != thread()) {
    // The queued call reads the algorithm when it runs on the widgets' thread, so it shows the
    // values of that moment and not those at the time of the signal.
    QMetaObject::invokeMethod(this, [this] { onAlgorithmParametersChanged(); }, Qt::QueuedConnection);
    return;
  }
  QtHelpers::setSilent(m_ui->checkBoxTop, m_motion->topShift);
  QtHelpers::setSilent(m_ui->checkBoxAdd, m_motion->addMotion);
  // The slider holds whole percent and the cast drops the rest: a replace of 0.456 shows as 45.
  // Being silent, it does not write the coarser value back to the algorithm.
  QtHelpers::setSilent(m_ui->horizontalSliderReplace, static_cast<int>(m_motion->replace * 100));
  MotionTrajectoryModel* model = m_motion->motionModel().get();
  if (auto* simple = dynamic_cast<SimpleMotionModel*>(model)) {
    // The parameter count tells the two variants apart: two parameters stand for shift and
    // rotation, any other count selects the rigid button.
    const bool two = simple->numberOfParameters() == 2;
    // With their signals: a change of the choice applies the controls again.
    m_ui->radioButtonRigid->setChecked(!two);
    m_ui->radioButtonShiftRot->setChecked(two);
    for (QWidget* w : std::initializer_list<QWidget*>{m_ui->labelRotate, m_ui->doubleSpinBoxShift, m_ui->doubleSpinBoxRotate})
      w->setEnabled(two);
    if (two) {
      QtHelpers::setSilent(m_ui->doubleSpinBoxShift, simple->shift());
      QtHelpers::setSilent(m_ui->doubleSpinBoxRotate, simple->rotation());
    }
  }
  if (auto* parametric = dynamic_cast<ParametricMotionModel*>(model))
    QtHelpers::setSilent(m_ui->spinBoxControlPoints, parametric->numberOfControlPoints());
  if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(model))
    QtHelpers::setSilent(m_ui->checkBoxExposeAllPieceParams, piecewise->exposeAllParameters());
}

// The settings go in first, then the model, then the compute, because the error plot and the
// status line below read frameErrors, errorsValid, maxError and meanError as that compute left
// them. Each call applies all controls, not just the one that changed.
void SweepMotionController::onParsChanged() {
  m_motion->setTopShift(m_ui->checkBoxTop->isChecked());
  m_motion->setAddMotion(m_ui->checkBoxAdd->isChecked());
  // Taken before applyModelControls() can put another model in place, so that
  // reportParameterCount() can tell whether the count differs afterwards.
  const int before = m_motion->numberOfParameters();
  // Percent becomes a fraction, so 40 is passed as 0.4. A rotation value of -1 says that there is
  // no separate one.
  m_motion->setReplace(m_ui->horizontalSliderReplace->value() / 100.0,
                       m_ui->checkBoxSeparate->isChecked() ? m_ui->horizontalSliderReplace2->value() / 100.0 : -1.0);
  m_motion->setUseTracking(m_ui->spinBoxStream->value() - 1, m_ui->checkBoxRef1st->isChecked());
  // Counts from 1 in the panel: stream 3 is passed as index 2. An unchecked box passes -1, the
  // algorithm's default for no other stream.
  m_motion->setOtherMotion(m_ui->checkBoxReplaceStream->isChecked() ? m_ui->spinBoxReplaceStream->value() - 1 : -1);
  applyModelControls(m_ui->comboBoxMode->currentIndex());
  m_motion->errorComponent = m_ui->comboBoxPlot->currentIndex();
  computeThroughGate(*m_motion);
  reportParameterCount(before);
  // An estimation keeps the plot and the status line to itself.
  if (!m_analysis) {
    showErrorPlot();
    if (m_motion->errorsValid)
      showStatusLine(tr("Maximum error in sweep center %1 mm, mean %2 mm")
                         .arg(m_motion->maxError, 0, 'g', -1)
                         .arg(m_motion->meanError, 0, 'g', -1));
  }
  // Draws the error curve, or the estimation's curves if there is an analysis. It comes after
  // showErrorPlot(), which creates the plot view that the drawing needs.
  selectionChanged();
  updateDisplay();
}

// Turns the visible controls into one model call on the algorithm. The final branch takes every
// index not tested before it, not just kPiecewiseModel.
void SweepMotionController::applyModelControls(int t) {
  if (t == kSimpleModel) {
    const bool shiftRotation = m_ui->radioButtonShiftRot->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_ui->labelRotate, m_ui->doubleSpinBoxShift, m_ui->doubleSpinBoxRotate})
      w->setEnabled(shiftRotation);
    if (shiftRotation)
      m_motion->setSweepMotion(m_ui->doubleSpinBoxShift->value(), m_ui->doubleSpinBoxRotate->value(),
                               m_ui->checkBoxSymmetric->isChecked());
    else
      m_motion->setRigidMotion(m_ui->checkBoxSymmetric->isChecked());
  } else if (t == kParametricModel) {
    m_motion->setParametricMotionModel(m_ui->spinBoxControlPoints->value(), m_ui->checkBoxControlOpt->isChecked());
  } else if (t == kEveryFrameModel) {
    // The two boxes are nested: without local coordinates the trajectory box has no effect on the
    // mode. The averaging interval counts only with both checked; the other two modes pass 1.
    const bool local = m_ui->checkBoxLocalCoordinates->isChecked();
    const bool trajectory = m_ui->checkBoxTrajectoryCoordinates->isChecked();
    m_ui->spinBoxAveragingTrajectory->setEnabled(trajectory);
    if (!local)
      m_motion->setEveryFrameModel(EveryFrameModel::FramePose, 1);
    else if (!trajectory)
      m_motion->setEveryFrameModel(EveryFrameModel::FrameCoordinates, 1);
    else
      m_motion->setEveryFrameModel(EveryFrameModel::TrajectoryCoordinates, m_ui->spinBoxAveragingTrajectory->value());
  } else {
    // A slab size of 1 edits frame by frame (the every-frame model).
    m_motion->setPiecewiseModel(m_ui->spinBoxSlabSize->value());
  }
}

// Returns true only when this call created the view, which lets showErrorPlot() set its title
// once. Without a main window the view is still created but not added to a display.
bool SweepMotionController::ensurePlotView() {
  if (m_plotView)
    return false;
  m_plotView = new PlotView;
  if (MainWindowBase* window = mainWindowBase())
    window->display()->addPlot(m_plotView);
  return true;
}

// The view is created on first need and afterwards only hidden, so it can come back without being
// added to the display again.
void SweepMotionController::showErrorPlot() {
  if (m_ui->checkBoxPlot->isChecked() && !m_motion->frameErrors.empty()) {
    if (ensurePlotView())
      m_plotView->setTitle(tr("Error"));
    m_plotView->show();
  } else if (m_plotView) {
    m_plotView->hide();
  }
}

void SweepMotionController::showStatusLine(const QString& text) {
  if (MainWindowBase* window = mainWindowBase())
    window->statusBar()->showMessage(text);
}

// Redraws for the current focus frame. It runs on the sweep's selection signal and at the end of
// onParsChanged(), and an existing analysis diverts it to the estimation plot.
void SweepMotionController::selectionChanged() {
  if (m_analysis) {
    onEstimationPar();
    return;
  }
  const std::vector<double>& errors = m_motion->frameErrors;
  if (!m_ui->checkBoxPlot->isChecked() || errors.empty() || !m_plotView)
    return;
  const int component = m_ui->comboBoxPlot->currentIndex();
  m_plotView->setAxisLabels(tr("frame"), QString("%1 (%2)")
                                             .arg(m_ui->comboBoxPlot->currentText())
                                             .arg(errorComponentIsAngle(component) ? "deg" : "mm"));
  m_plotView->clear();
  std::vector<double> frames(errors.size());
  // Frames are numbered from 1 on the axis: four errors are drawn at 1, 2, 3 and 4, and a focus of
  // 2 is marked at 3.
  std::iota(frames.begin(), frames.end(), 1.0);
  m_plotView->addPlot2d(frames, errors, "r-", false, true);
  const int last = static_cast<int>(errors.size()) - 1;
  // A selection without focus gives a negative index, which the clamp turns into the first frame.
  // The bounds are valid because empty errors have already returned above.
  const int focus = std::clamp(m_motion->sweep.selection().focus(), 0, last);
  m_plotView->addPlot2d({focus + 1.0}, {errors[static_cast<size_t>(focus)]}, "y*n", false, true);
}

void SweepMotionController::onReplaceSeparate(bool separate) {
  m_ui->labelReplace2->setVisible(separate);
  m_ui->horizontalSliderReplace2->setVisible(separate);
  // The second slider starts at the first one's value, so that splitting the two does not make the
  // rotation jump. It is silent to avoid a compute.
  if (separate)
    QtHelpers::setSilent(m_ui->horizontalSliderReplace2, m_ui->horizontalSliderReplace->value());
  m_ui->labelReplace->setText(separate ? tr("Replace T:") : tr("Replace:"));
}

// With another stream as source, the model list is locked and the parametric controls are shown
// whatever the list holds. onParsChanged() still applies the model at the list's own index.
void SweepMotionController::onReplaceStream() {
  const bool mixing = m_ui->checkBoxReplaceStream->isChecked();
  m_ui->labelModel->setEnabled(!mixing);
  m_ui->comboBoxMode->setEnabled(!mixing);
  modeChangedUpdateUI(mixing ? kParametricModel : m_ui->comboBoxMode->currentIndex());
  onParsChanged();
}

void SweepMotionController::onRegister() {
  m_motion->registerFocus();
  // Applies the controls and computes again, so that motion and errors follow the newly aligned
  // streams.
  onParsChanged();
}

void SweepMotionController::onAcceptAndAddNew() { m_motion->acceptMotionAndAddNew(); }

// Stepping and exposing all parameters exclude each other, hence the button. The new count is
// emitted without comparing it with the old one, unlike in reportParameterCount().
void SweepMotionController::onExposeAllPiecewiseParameters(bool on) {
  m_ui->pushButtonNextPiece->setEnabled(!on);
  if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(m_motion->motionModel().get())) {
    piecewise->setExposeAllParameters(on);
    Q_EMIT numParsChanged(m_motion->numberOfParameters());
  }
}

// Emits only on a difference, so listeners are not told of a new parameter vector size after each
// edit of a control.
void SweepMotionController::reportParameterCount(int before) {
  const int now = m_motion->numberOfParameters();
  if (now != before)
    Q_EMIT numParsChanged(now);
}

void SweepMotionController::onNextPiece() {
  // Ends a run over all pieces: with the flag cleared, the next onOptimizationComplete() returns
  // without adding a piece. The single step works on the whole sweep, not on the selection saved
  // for such a run.
  m_stepping = false;
  const Selection all = Selection::fromAll(m_motion->sweep.size());
  const int before = m_motion->numberOfParameters();
  m_motion->addNewPiece(all, m_ui->spinBoxSlabSize->value());
  reportParameterCount(before);
}

// Selects the frames with which a run over all pieces begins. It relies on m_pieceSelection having
// been saved by the caller and on slab not being negative.
void SweepMotionController::selectFirstPiece(int slab) {
  const int frames = m_motion->sweep.size();
  // A selection without frames stands for the whole sweep, one without focus for its start.
  Selection base = m_pieceSelection.isNone() ? Selection::fromAll(frames) : m_pieceSelection;
  const int firstSelected = base.firstSelected();
  const int focus = m_pieceSelection.focus() >= 0 ? m_pieceSelection.focus() : firstSelected;
  Selection piece;
  // Slabs of 0 and 1 mean frame by frame: the run begins with the first selected frame alone, and
  // the control points stay untouched.
  if (slab < 2) {
    piece.setSingle(firstSelected);
    m_motion->sweep.setSelection(piece);
    return;
  }
  // The window starts half a slab before the focus and holds |slab| frames from there, so it
  // is never empty wherever the focus lies.
  const int first = std::clamp(focus - slab / 2, 0, std::max(frames - 1, 0));
  // With 100 frames and a slab of 10, focus 50 gives frames 45 to 54. Focus 2 is moved to start at
  // 0 and gives 0 to 9, while focus 98 starts at 93 and is cut at 99, leaving seven frames.
  const int last = std::min(first + slab - 1, frames - 1);
  piece.setFirstLastSkip(first, last, 0);
  piece.setFocus(focus);
  m_motion->sweep.setSelection(piece);
  m_motion->clearPiecewiseModelControlPoints();
}

// The user's selection is saved before it is replaced by the first piece, since it limits the
// later pieces and is restored at the end.
void SweepMotionController::onComputeAllPieces() {
  if (m_motion->sweep.size() == 0)
    return;
  m_pieceSelection = m_motion->sweep.selection();
  // The sign of the slab size only serves the alternation between pieces, so the first window uses
  // its magnitude.
  selectFirstPiece(std::abs(m_ui->spinBoxSlabSize->value()));
  // Must follow the selection of the first piece, because the piecewise model is set up on the
  // sweep's current selection.
  onParsChanged();
  // Set before the signal goes out: onOptimizationComplete() ignores a finished run while the flag
  // is false.
  m_stepping = true;
  Q_EMIT runOptimizer(true);
}

// Continues the loop started by onComputeAllPieces(). Optimiser runs started in other ways also
// end here and are told apart by m_stepping.
void SweepMotionController::onOptimizationComplete() {
  if (!m_stepping)
    return;
  const int slab = m_ui->spinBoxSlabSize->value();
  const int before = m_motion->numberOfParameters();
  if (m_motion->addNewPiece(m_pieceSelection, slab)) {
    reportParameterCount(before);
    // The sign flips after the piece was added with the old value, so it affects the next one: 8,
    // then -8, then 8 again.
    if (m_ui->checkBoxAlternatePieces->isChecked())
      m_ui->spinBoxSlabSize->setValue(-slab);
    Q_EMIT runOptimizer(true);
    return;
  }
  Log::info("", "Optimization complete!");
  m_stepping = false;
  // Gives back the selection that the user had before the pieces replaced it.
  m_motion->sweep.setSelection(m_pieceSelection);
}

// -- motion estimation ---------------------------------------------------------------------

void SweepMotionController::onEstimate() {
  // From here on the analysis directs selectionChanged() to the estimation plot and keeps
  // onParsChanged() from showing errors. A further estimation replaces it with a new one.
  m_analysis = std::make_unique<AnalyzeMotion>(m_motion->sweep);
  m_analysis->mode = m_ui->comboBoxEstimatorMode->currentIndex();
  m_analysis->setOutput(m_ui->checkBoxExportAnalysisResults->isChecked());
  MainWindowBase* window = mainWindowBase();
  // Without a main window the estimation runs with no progress display, and its result images are
  // not taken out of the analysis.
  m_analysis->setProgress(window ? &window->progress() : nullptr);
  computeThroughGate(*m_analysis);
  // The result images come named ("Image Difference", "Optical Flow").
  if (window)
    for (std::unique_ptr<Data>& image : m_analysis->takeOutput().release())
      window->addData(std::move(image));
  m_ui->comboBoxEstimate->show();
  m_ui->checkBoxShowTracking->show();
  ensurePlotView();
  m_plotView->show();
  m_plotView->setTitle(tr("Motion Estimation"));
  onEstimationPar();
}

// Also reached through selectionChanged(). The plot is cleared before the columns are checked, so
// an empty table leaves an empty plot and not the curves of an earlier setting.
void SweepMotionController::onEstimationPar() {
  if (!m_analysis || !m_plotView)
    return;
  m_plotView->clear();
  const std::vector<std::vector<double>> columns = m_analysis->table().numColumns();
  if (!columns.empty())
    showEstimatedComponent(columns, MotionCorrelation::component(m_ui->comboBoxEstimate->currentIndex(), columns.size()));
  updateDisplay();
}

void SweepMotionController::showEstimatedComponent(const std::vector<std::vector<double>>& columns, int component) {
  // Only component 2 offers the two weight sliders and their optimisation; for the others they are
  // hidden, though their values are still passed on.
  const bool motionZ = component == 2;
  for (QWidget* w : std::initializer_list<QWidget*>{m_ui->horizontalSliderEstimatePar1, m_ui->horizontalSliderEstimatePar2,
                                                    m_ui->pushButtonOptimizeWeights})
    w->setVisible(motionZ);
  const std::vector<double> estimated = MotionCorrelation::estimatedSeries(
      columns, component, m_ui->horizontalSliderEstimatePar1->value(), m_ui->horizontalSliderEstimatePar2->value());
  m_plotView->addPlot2d(estimated, "r-", false, true);
  // No marker means that there is no position to mark. Here it is drawn at its index without
  // adding 1, because these curves are added without frame numbers of their own.
  const std::optional<size_t> marker =
      MotionCorrelation::markerPosition(m_motion->sweep.selection().focus(), estimated.size());
  const bool showTracking = m_ui->checkBoxShowTracking->isChecked();
  std::vector<double> tracked;
  if (showTracking) {
    tracked = m_analysis->matrixMotion(component);
    m_plotView->addPlot2d(tracked, "g-", false, true);
    // The marker was checked against the length of the estimated series only, so the tracked one
    // needs its own check before it is indexed.
    if (marker && *marker < tracked.size())
      m_plotView->addPlot2d({static_cast<double>(*marker)}, {tracked[*marker]}, "y*n", false, true);
  }
  if (marker)
    m_plotView->addPlot2d({static_cast<double>(*marker)}, {estimated[*marker]}, "y*n", false, true);
  m_plotView->setAxisLabels(tr("frame"), m_ui->comboBoxEstimate->currentText());
  if (!showTracking)
    return;
  // Without an average error, the status line and the title keep their previous text.
  if (const std::optional<double> error = MotionCorrelation::averageError(estimated, tracked)) {
    showStatusLine(tr("Average error per frame %1").arg(*error, 0, 'g', -1));
    m_plotView->setTitle(QString("Motion Estimation (Corr. = %1 / Spearman Corr. = %2)")
                             .arg(correlation(tracked, estimated))
                             .arg(spearmanCorrelation(tracked, estimated)));
  }
}

void SweepMotionController::onOptimizeWeights() {
  if (!m_analysis)
    return;
  const std::vector<std::vector<double>> columns = m_analysis->table().numColumns();
  const int component = MotionCorrelation::component(m_ui->comboBoxEstimate->currentIndex(), columns.size());
  QSlider* first = m_ui->horizontalSliderEstimatePar1;
  QSlider* second = m_ui->horizontalSliderEstimatePar2;
  // The search is given the ranges of the two sliders as its limits, and the motion from the
  // tracking matrices as the series to match.
  const std::optional<MotionCorrelation::Weights> weights =
      MotionCorrelation::searchWeights(m_analysis->matrixMotion(component), columns,
                                       {first->minimum(), first->maximum()}, {second->minimum(), second->maximum()});
  // No result leaves both sliders, and so the plot, as they were.
  if (!weights)
    return;
  // With their signals: the plot follows.
  first->setValue(weights->weight1);
  second->setValue(weights->weight2);
}

// This and spearmanCorrelation() hand over to MotionCorrelation unchanged; both values appear in
// the title of the estimation plot.
double SweepMotionController::correlation(const std::vector<double>& a, const std::vector<double>& b) {
  return MotionCorrelation::correlation(a, b);
}

double SweepMotionController::spearmanCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
  return MotionCorrelation::spearmanCorrelation(a, b);
}

}  // namespace Velkaron::US
