/*
 * Drives an image-based calibration of ultrasound sweeps from a panel: widget changes become
 * settings of the algorithm, and the run, reset, flip and evaluate handlers call it and then
 * update the preview, the status bar or the tracking panels. init() wires everything in a fixed
 * order, because the optimisation dialog has to exist before motions are coupled or controls
 * connected. Edits made in the host's tracking panels arrive at onCalibrationChanged(), which
 * copies them to the other sweeps and then emits calibrationChanged(). The flag m_changingSweeps
 * separates those edits from changes the panel makes itself, and m_updatingPreview does the same
 * for selection changes. The preview follows m_lastSweep and m_lastFocus, and shows two image sets
 * that are members of the panel but do not own their images.
 */
#include "us/calibration/UltrasoundCalibrationController.h"

#include "us/calibration/ui_UltrasoundCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/core/Timer.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/Optimizer.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/sweep/SweepTrackingProperties.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QDockWidget>
#include <QStatusBar>

#include <typeinfo>

namespace Velkaron::US {

namespace {

constexpr const char* kPanelCategory = "UltrasoundCalibrationController";

/// Sets a flag for as long as it lives and restores the previous value.
class PanelFlagGuard {
public:
  // Keeping the old value instead of clearing to false is what lets guards nest. During onRun()
  // the flag is already true when a progress step calls updateMPR(); the inner guard saves true
  // and puts true back, so the rest of the run stays protected.
  explicit PanelFlagGuard(bool& flag) : m_flag(flag), m_previous(flag) { m_flag = true; }
  ~PanelFlagGuard() { m_flag = m_previous; }
  PanelFlagGuard(const PanelFlagGuard&) = delete;
  PanelFlagGuard& operator=(const PanelFlagGuard&) = delete;

private:
  bool& m_flag;
  bool m_previous;
};

/// An image held by a set without being owned by it.
std::shared_ptr<SharedImage> unownedImage(SharedImage* image) {
  // The empty deleter means that dropping the pointer frees nothing. The image therefore has to
  // stay alive for as long as a set holds it, which is why updateMPR() empties both sets before it
  // asks for a new reslice.
  return std::shared_ptr<SharedImage>(image, [](SharedImage*) {});
}

}  // namespace

// Builds the widgets and names the preview sets; connections, dialog and preview view wait for
// init(). The algorithm is kept as a plain pointer that the destructor does not delete.
UltrasoundCalibrationController::UltrasoundCalibrationController(UltrasoundCalibration* algorithm)
  : AlgorithmController(algorithm), m_algorithm(algorithm), m_ui(std::make_unique<Ui_UltrasoundCalibrationController>()) {
  m_ui->setupUi(this);
  m_previewSet.setName("Calibration preview");
  m_frameSet.setName("Calibration frame");
}

UltrasoundCalibrationController::~UltrasoundCalibrationController() {
  disconnectAll();
  // Null when the display was destroyed before this panel, since m_display is a QPointer. The
  // steps below test for that.
  DisplayWidgetMulti* display = m_display.data();
  if (m_previewView) {
    // The view refers to m_previewSet and m_frameSet, which are members about to be destroyed, so
    // it has to let go of them first.
    m_previewView->setVisibleData({});
    // A direct delete happens when the display is gone or reports that it did not remove the view.
    // Deleting after a successful removal could free the view twice.
    if (!display || !display->removeView(m_previewView))
      delete m_previewView.data();
  }
  // The QPointer yields null if the dialog was already destroyed, for example along with its
  // parent window, and deleting null does nothing.
  delete m_optimizationDialog.data();
  // Null entries are panels the user closed earlier, or ones the factory did not provide. The
  // controllerClosing handler overwrites an entry without resizing the vector, so this loop's
  // iterators stay valid even if it runs during the closing.
  if (MainWindowBase* window = mainWindowBase())
    for (TrackedSharedImageSetPropertiesAlgorithm* properties : m_propertiesAlgorithms)
      if (properties)
        window->closeAlgorithm(properties);
  // Other views of the display may show the two sets as well, so they are hidden before the
  // members go away.
  if (display) {
    display->hideData(&m_previewSet);
    display->hideData(&m_frameSet);
  }
}

ImageView2D* UltrasoundCalibrationController::previewView() const { return m_previewView.data(); }

OptimizationDialog* UltrasoundCalibrationController::optimizationDialog() const { return m_optimizationDialog.data(); }

// -- opening ---------------------------------------------------------------------------------

void UltrasoundCalibrationController::init() {
  // The sweeps are connected first; the dialog comes next because coupleMotions() fills its
  // parameter list and connectControls() connects to its run signal.
  connectSweeps();
  m_optimizationDialog = new OptimizationDialog(mainWindowBase());
  // Pairing modes are offered when the number of sweeps is not two, and motion coupling is tried
  // for exactly two.
  if (m_algorithm->numSweeps() == 2) {
    m_ui->labelMultiMode->hide();
    m_ui->comboBoxMultiMode->hide();
    coupleMotions();
  }
  m_ui->spinBoxPatchSize->hide();
  connectControls();
  showSolvability();
  // With coupled motions the parameter list was already filled by onNumMotionParsChanged(), so the
  // calibration entries would be added to the wrong kind of optimisation.
  if (!m_motionCoupled)
    addCalibrationParameters();
  m_optimizationDialog->show();
  // Shifts the dialog 400 pixels left of the position it has once shown.
  m_optimizationDialog->move(m_optimizationDialog->pos() - QPoint(400, 0));
  addPreviewView();
  if (MainWindowBase* window = mainWindowBase())
    window->setSelectedData(DataList{m_algorithm->sweep(0)});
  // Has to come before the tracking panels open. A size edit arriving while m_previousSizes is
  // empty would skip the probe tip correction in onCalibrationChanged().
  definePreviousSizes();
  if (!m_motionCoupled)
    openPropertiesPanels();
  if (showTicked())
    refreshPreview();
  // Emitted last, so that tracking panels connected in openPropertiesPanel() receive it and show
  // the starting calibration.
  Q_EMIT calibrationChanged();
}

void UltrasoundCalibrationController::connectSweeps() {
  for (int i = 0; i < m_algorithm->numSweeps(); ++i) {
    UltrasoundSweep* sweep = m_algorithm->sweep(i);
    // The lambda captures the sweep and ignores the signal's argument, so the handler knows which
    // sweep changed without a cast.
    sweep->signalSelectionChanged.connect(this, [this, sweep](Data*) { selectionChanged(sweep); });
  }
}

void UltrasoundCalibrationController::coupleMotions() {
  MainWindowBase* window = mainWindowBase();
  if (!window)
    return;
  // Collected in sweep order, so a motion on sweep 0 comes before one on sweep 1. Any total other
  // than two leaves the panel in plain calibration mode.
  std::vector<SweepMotion*> motions;
  for (int i = 0; i < 2; ++i)
    for (Algorithm* open : window->algorithmsOn(m_algorithm->sweep(i)))
      if (auto* motion = dynamic_cast<SweepMotion*>(open))
        motions.push_back(motion);
  if (motions.size() != 2)
    return;
  m_algorithm->setMotion(motions[0]);
  m_algorithm->secondMotion = motions[1];
  for (SweepMotion* motion : motions)
    if (auto* panel = dynamic_cast<SweepMotionController*>(window->controllerOf(motion)))
      connect(panel, &SweepMotionController::numParsChanged, this, [this](int) { onNumMotionParsChanged(); });
  // init() reads this afterwards to leave out the calibration parameters and the tracking panels.
  m_motionCoupled = true;
  onNumMotionParsChanged();
}

void UltrasoundCalibrationController::connectControls() {
  auto* ui = m_ui.get();
  connect(m_optimizationDialog, &OptimizationDialog::run, this, &UltrasoundCalibrationController::onRun);
  connect(ui->comboBoxSim, qOverload<int>(&QComboBox::currentIndexChanged), this, &UltrasoundCalibrationController::onSetSM);
  connect(ui->spinBoxPatchSize, qOverload<int>(&QSpinBox::valueChanged), this, &UltrasoundCalibrationController::onSetPatchSize);
  connect(ui->spinBoxOverlap, qOverload<int>(&QSpinBox::valueChanged), this, &UltrasoundCalibrationController::onSetMinOverlap);
  connect(ui->comboBoxUseSweeps, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &UltrasoundCalibrationController::onSetUseSweeps);
  connect(ui->comboBoxMultiMode, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &UltrasoundCalibrationController::onSetMultiMode);
  connect(ui->checkBoxMask, &QCheckBox::toggled, this, &UltrasoundCalibrationController::onSetMask);
  connect(ui->checkBoxShow, &QCheckBox::toggled, this, &UltrasoundCalibrationController::onSetShow);
  // A checkable button acts as a switch here: a click starts nothing, but onRun() looks at its
  // state and uses mode -2 while it is down.
  ui->pushButtonInit->setCheckable(true);
  connect(ui->pushButtonReset, &QPushButton::clicked, this, &UltrasoundCalibrationController::onReset);
  connect(ui->pushButtonEval, &QPushButton::clicked, this, &UltrasoundCalibrationController::onEval);
  connect(ui->flipButton, &QPushButton::clicked, this, &UltrasoundCalibrationController::onFlip);
  connect(ui->checkBoxBackwardCompounding, &QCheckBox::toggled, this,
          [this](bool on) { m_algorithm->backwardCompounding = on; });
  // Set before the connection below, so that showing the algorithm's current value does not write
  // it back or trigger a refresh.
  ui->checkBoxOptRelativeToProbeTip->setChecked(m_algorithm->optRelativeToProbeTip());
  connect(ui->checkBoxOptRelativeToProbeTip, &QCheckBox::toggled, this, [this](bool on) {
    m_algorithm->setOptRelativeToProbeTip(on);
    if (showTicked())
      refreshPreview();
    Q_EMIT calibrationChanged();
  });
}

void UltrasoundCalibrationController::showSolvability() {
  // A result of 0 hides both label and button. 1 shows the warning together with the flip button,
  // while 2 shows the label alone, as flipping would not cure an ill-posed problem.
  const int solvability = m_algorithm->solvability(0.12, 20);
  m_ui->flipLabel->setVisible(solvability != 0);
  m_ui->flipButton->setVisible(solvability == 1);
  if (solvability == 1)
    m_ui->flipLabel->setText(tr("The computed calibration might be flipped"));
  else if (solvability == 2)
    m_ui->flipLabel->setText(tr("The calibration problem is ill posed, consider taking new sweeps"));
}

void UltrasoundCalibrationController::addCalibrationParameters() {
  m_optimizationDialog->addRigidParameters(false);
  m_optimizationDialog->addParameter("Temporal Offset", false, false);
  m_optimizationDialog->addParameter("Image Size X", false, false);
  m_optimizationDialog->addParameter("Image Size Y", false, false);
}

void UltrasoundCalibrationController::addPreviewView() {
  DisplayWidgetMulti* display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
  // Without a display m_previewView stays null, which every later use in this class checks for.
  if (!display)
    return;
  m_display = display;
  m_previewView = display->addView2D(false, true);
  m_previewView->setDisplayOptionsSource(0);
  // Takes over the flip of the first main view, so that both show the image the same way round.
  if (ImageView2D* first = display->view2D(0))
    m_previewView->setFlip(first->flip());
  m_previewView->setVisible(true);
}

// -- the host's tracking panels --------------------------------------------------------------

bool UltrasoundCalibrationController::calibrationLinked() const {
  // Decides whether one tracking panel can serve both sweeps: their first images must agree in
  // buffer layout, pixel type and spacing, and their frame geometries in type. Spacing is compared
  // exactly, so 0.1 against 0.1001 already gives two separate panels.
  if (m_algorithm->numSweeps() != 2)
    return false;
  const UltrasoundSweep* a = m_algorithm->sweep(0);
  const UltrasoundSweep* b = m_algorithm->sweep(1);
  const SharedImage* imageA = a->get(0);
  const SharedImage* imageB = b->get(0);
  if (!imageA || !imageB)
    return false;
  const ImageDescriptor& da = imageA->descriptor();
  const ImageDescriptor& db = imageB->descriptor();
  return da.isPixelBufferCompatible(db) && da.pixelType() == db.pixelType() && da.spacing() == db.spacing() &&
         typeid(a->frameGeometry()) == typeid(b->frameGeometry());
}

void UltrasoundCalibrationController::openPropertiesPanels() {
  if (calibrationLinked())
    openPropertiesPanel({0, 1}, true);
  else if (m_algorithm->numSweeps() == 2) {
    // Two sweeps that differ in format get a panel each. With any other number of sweeps a single
    // panel on sweep 0 is opened, and its edits reach the rest through onCalibrationChanged().
    openPropertiesPanel({0}, false);
    openPropertiesPanel({1}, false);
  } else
    openPropertiesPanel({0}, false);
}

void UltrasoundCalibrationController::openPropertiesPanel(const std::vector<int>& sweepIndices, bool linked) {
  MainWindowBase* window = mainWindowBase();
  if (!window)
    return;
  DataList list;
  for (int i : sweepIndices)
    list.add(m_algorithm->sweep(i));
  std::unique_ptr<Algorithm> made = FactoryRegistry::instance().instantiateAlgorithm("Base.TrackedSharedImageSetProperties", list);
  auto* properties = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(made.get());
  // Stored before the null check and before ownership moves on, so each call adds exactly one
  // entry, null if the factory made nothing or another type. The pointer is an observer; the
  // window receives the algorithm below.
  m_propertiesAlgorithms.push_back(properties);
  if (!made)
    return;  // no host panel for tracking: nothing to open
  AlgorithmController* opened = window->openAlgorithm(std::move(made));
  // The user may close the properties panel first; the panel then forgets its algorithm.
  const size_t entry = m_propertiesAlgorithms.size() - 1;
  // The entry is captured by index, because a later push_back may reallocate the vector and would
  // invalidate a pointer or reference to the element.
  connect(window, &MainWindowBase::controllerClosing, this, [this, entry, properties](Controller* closing) {
    auto* algorithmPanel = dynamic_cast<AlgorithmController*>(closing);
    if (algorithmPanel && algorithmPanel->algorithm() == properties)
      m_propertiesAlgorithms[entry] = nullptr;
  });
  // A controller of another type still stays open, but gets none of the connections and titles
  // below.
  auto* panel = dynamic_cast<SweepTrackingProperties*>(opened);
  if (!properties || !panel)
    return;
  // A linked panel covers both sweeps, so an edit to either comes back to onCalibrationChanged().
  for (TrackedSharedImageSet* set : properties->images())
    set->signalTransformationChanged.connect(this, [this](Data* data) { onCalibrationChanged(data); });
  connect(this, &UltrasoundCalibrationController::calibrationChanged, panel, &SweepTrackingProperties::updateGUI);
  connect(m_optimizationDialog, &OptimizationDialog::addResult, panel, &SweepTrackingProperties::addResult);
  connect(m_optimizationDialog, &OptimizationDialog::clearResults, panel, &SweepTrackingProperties::clearResult);
  connect(m_optimizationDialog, &OptimizationDialog::selectResult, panel, &SweepTrackingProperties::setResultNumber);

  // For a pair of sweeps, 1 - i below names the partner: i = 1 gives sweep 0, and i = 0 gives
  // sweep 1.
  const int i = sweepIndices.front();
  const QString name = QString::fromStdString(m_algorithm->sweep(i)->name());
  QString title;
  if (linked)
    title = tr("Properties of %1 and %2").arg(name, QString::fromStdString(m_algorithm->sweep(1)->name()));
  else if (m_algorithm->numSweeps() == 2)
    title = tr("Properties of %1 (calibration linked with %2)")
              .arg(name, QString::fromStdString(m_algorithm->sweep(1 - i)->name()));
  else
    title = tr("Properties of %1 (calibration linked with other sweeps)").arg(name);
  panel->setTitle(title);
  panel->setWindowTitle(title);
  // The main window shows the panel in a dock titled when it was opened.
  QWidget* frame = panel->parentWidget();
  // Climbs the parents until a dock or the top is reached. If the panel is not docked, frame ends
  // up null and the cast below yields null too.
  while (frame && !qobject_cast<QDockWidget*>(frame))
    frame = frame->parentWidget();
  if (auto* dock = qobject_cast<QDockWidget*>(frame)) {
    dock->setWindowTitle(title);
    // Keeps two floating panels from covering each other: sweep 0 moves by 400 * 0 = 0 pixels,
    // sweep 1 by 400. Docked panels stay where the window's layout put them.
    if (!linked && m_algorithm->numSweeps() == 2 && dock->isFloating())
      dock->move(dock->pos() + QPoint(400 * i, 0));
  }
}

// -- motion coupling --------------------------------------------------------------------------

void UltrasoundCalibrationController::onNumMotionParsChanged() {
  m_optimizationDialog->addRigidParameters(true);
  // Sweeps count from 0 in the algorithm but from 1 in the labels. With two motion parameters on
  // the first sweep, the entries are "Sweep 1 Motion 1" and "Sweep 1 Motion 2".
  for (int which = 0; which < 2; ++which)
    for (int i = 1; i <= m_algorithm->numMotionPars(which); ++i)
      m_optimizationDialog->addParameter(tr("Sweep %1 Motion %2").arg(which + 1).arg(i), false, true);
  UltrasoundSweep* second = m_algorithm->sweep(1);
  // Deformation parameters are offered for the second sweep alone. A missing or non-parametric
  // deformation makes the cast null and adds no entries.
  if (auto deformation = std::dynamic_pointer_cast<ParametricDeformation>(second ? second->deformation(-1) : nullptr)) {
    std::vector<double> parameters;
    deformation->parameters(parameters);
    for (size_t i = 1; i <= parameters.size(); ++i)
      m_optimizationDialog->addParameter(tr("Deformation %1").arg(i), false, true);
  }
}

// -- runs ------------------------------------------------------------------------------------

void UltrasoundCalibrationController::onRun() {
  // Held to the end of the function, so notifications raised by the final refresh and signal are
  // not taken for user edits either.
  const PanelFlagGuard busy(m_changingSweeps);
  MainWindowBase* window = mainWindowBase();
  NestedProgress progress(window ? &window->progress() : nullptr);
  // Each progress report redraws the reslice, which lets the user watch the optimiser. The nested
  // guards in updateMPR() leave the busy flag set.
  progress.signalTaskProgress().connect(this, [this](int, int) {
    if (showTicked())
      updateMPR();
  });
  std::shared_ptr<Optimizer> optimizer = m_optimizationDialog->createOptimizer(true);
  if (optimizer)
    optimizer->setProgress(&progress, "Computing calibration...");
  // The combo box index is shifted by one: the first entry gives mode -1, the second 0, the third
  // 1. A pressed init button overrides the choice with -2.
  m_algorithm->setMode(m_ui->pushButtonInit->isChecked() ? -2 : m_ui->comboBoxUseSweeps->currentIndex() - 1);
  m_algorithm->setMaxFrames(m_ui->spinBoxMaxFrames->value());
  m_algorithm->setOptimizer(optimizer);
  computeThroughGate(*m_algorithm);
  // The optimiser stays with the algorithm; the progress it reported to does not.
  if (const std::shared_ptr<Optimizer>& used = m_algorithm->optimizer())
    used->setProgress(nullptr);
  afterCalibrationChange(true);
}

// Runs mode -2 whatever the init button's state, and without a progress object or a new frame
// limit. The inner scope drops the busy flag before the refresh and signal.
void UltrasoundCalibrationController::onInit() {
  {
    const PanelFlagGuard busy(m_changingSweeps);
    m_algorithm->setMode(-2);
    m_algorithm->setOptimizer(m_optimizationDialog->createOptimizer(true));
    computeThroughGate(*m_algorithm);
  }
  afterCalibrationChange(true);
}

void UltrasoundCalibrationController::onReset() {
  {
    const PanelFlagGuard busy(m_changingSweeps);
    m_algorithm->resetToOriginalState();
  }
  // Sizes are recorded again because the reset may have changed them; the next size edit has to be
  // measured from the restored state.
  afterCalibrationChange(true);
}

void UltrasoundCalibrationController::onFlip() {
  {
    const PanelFlagGuard busy(m_changingSweeps);
    m_algorithm->flip(20);
  }
  // The flip button is a direct request, so the preview is recomputed here without asking whether
  // "show" is ticked.
  Q_EMIT calibrationChanged();
  updateMPR();
  updateDisplay();
}

void UltrasoundCalibrationController::onEval() {
  // Evaluation takes its mode from the combo box alone; the init button plays no part.
  m_algorithm->setMode(m_ui->comboBoxUseSweeps->currentIndex() - 1);
  m_algorithm->setMaxFrames(m_ui->spinBoxMaxFrames->value());
  const Timer timer;
  // Stays 0 when the evaluation throws. The error is logged, and the status line and preview
  // refresh below still follow.
  double similarity = 0.0;
  {
    const PanelFlagGuard busy(m_changingSweeps);
    try {
      similarity = m_algorithm->evaluate(0, nullptr, nullptr);
    } catch (const std::exception& e) {
      Log::error(kPanelCategory, std::string("The evaluation failed: ") + e.what());
    }
  }
  // The overlap is a fraction turned into a percentage with three significant digits: 0.4567
  // becomes 45.67 and is shown as 45.7.
  const QString text = tr("Similarity %1, overlap %2 %, %3 frames, %4 ms")
                         .arg(similarity)
                         .arg(m_algorithm->averageOverlap * 100.0, 0, 'g', 3)
                         .arg(m_algorithm->frameCount())
                         .arg(timer.elapsedMilliseconds(), 0, 'g', 3);
  if (MainWindowBase* window = mainWindowBase())
    window->statusBar()->showMessage(text);
  if (showTicked())
    refreshPreview();
}

void UltrasoundCalibrationController::afterCalibrationChange(bool recordSizes) {
  // Shared ending of run, initialisation and reset. Sizes are recorded before the signal goes out,
  // so a slot that edits a sweep in response is measured against the new state.
  if (recordSizes)
    definePreviousSizes();
  if (showTicked())
    refreshPreview();
  Q_EMIT calibrationChanged();
}

// -- settings --------------------------------------------------------------------------------

void UltrasoundCalibrationController::onSetSM(int index) {
  // The patch size applies to entry 3 of the measures, so its spin box is hidden for the others.
  // Changing the measure passes 0 as the size; onSetPatchSize() passes the chosen value with the
  // current measure.
  m_ui->spinBoxPatchSize->setVisible(index == 3);
  m_algorithm->setSimilarityMeasure(index, 0);
}

void UltrasoundCalibrationController::onSetPatchSize(int value) {
  m_algorithm->setSimilarityMeasure(m_ui->comboBoxSim->currentIndex(), value);
}

void UltrasoundCalibrationController::onSetMinOverlap(int percent) { m_algorithm->setMinOverlap(percent); }

void UltrasoundCalibrationController::onSetUseSweeps(int which) { m_algorithm->setMode(which - 1); }

void UltrasoundCalibrationController::onSetMultiMode(int index) {
  m_algorithm->setMultiMode(index);
  if (showTicked())
    refreshPreview();
}

void UltrasoundCalibrationController::onSetMask(bool on) {
  m_algorithm->setZeroMask(on);
  if (showTicked())
    refreshPreview();
}

void UltrasoundCalibrationController::onSetShow(bool on) {
  // Hiding the view also stops the reslicing, since the refreshes of the other handlers depend on
  // the same check box. Ticking it again brings the preview up to date at once.
  if (m_previewView)
    m_previewView->setVisible(on);
  if (showTicked())
    refreshPreview();
}

bool UltrasoundCalibrationController::showTicked() const { return m_ui->checkBoxShow->isChecked(); }

// -- edits in the tracking panels ------------------------------------------------------------

void UltrasoundCalibrationController::onCalibrationChanged(const Data* data) {
  // The copy below changes the other sweeps, whose notifications come back here; so do the
  // panel's own runs. Only an edit from outside is copied.
  if (m_changingSweeps)
    return;
  // Data that is not a sweep casts to null, for which whichSweep() returns -1, so foreign
  // notifications end here.
  const int i = whichSweep(dynamic_cast<const UltrasoundSweep*>(data));
  if (i < 0)
    return;
  {
    const PanelFlagGuard busy(m_changingSweeps);
    // A sweep that lost its frames has no geometry in image millimetres to copy through; the
    // edit is then not copied, and the notifier (a data change) is not thrown at.
    try {
      // The correction needs the size from before the edit, which m_previousSizes still holds at
      // this point. It runs before the transfer so that the other sweeps receive the corrected
      // calibration. The index test covers sweeps whose size was not recorded.
      if (m_algorithm->optRelativeToProbeTip() && static_cast<size_t>(i) < m_previousSizes.size())
        SweepOptimization::restorePositionOfProbeTipAfterSizeChange(m_algorithm->sweep(i),
                                                                    m_previousSizes[static_cast<size_t>(i)]);
      m_algorithm->transferCalibrationToOtherSweeps(i, true, true);
    } catch (const std::exception& e) {
      Log::warning(kPanelCategory, std::string("The calibration edit was not copied to the other sweeps: ") + e.what());
    }
  }
  // Done even if the copy failed, so that the next edit is compared with the present sizes and
  // this change is not counted twice.
  definePreviousSizes();
  Q_EMIT calibrationChanged();
}

void UltrasoundCalibrationController::definePreviousSizes() {
  // Rebuilt in the algorithm's sweep order, so the index from whichSweep() can be used directly on
  // this vector.
  m_previousSizes.clear();
  for (int i = 0; i < m_algorithm->numSweeps(); ++i)
    m_previousSizes.push_back(sizeOf(i));
}

Eigen::Vector2d UltrasoundCalibrationController::sizeOf(int sweepIndex) const {
  const UltrasoundSweep* sweep = m_algorithm->sweep(sweepIndex);
  return Eigen::Vector2d(sweep->sizeX(), sweep->sizeY());
}

// -- preview ---------------------------------------------------------------------------------

void UltrasoundCalibrationController::refreshPreview() {
  updateMPR();
  updateDisplay();
  if (m_previewView)
    m_previewView->update();
}

void UltrasoundCalibrationController::updateMPR() {
  if (m_lastSweep < 0)
    return;
  // Changing the visible data may report a new selection; this flag makes onSelectedDataChanged()
  // ignore it, which prevents the preview from refreshing itself in a loop.
  const PanelFlagGuard updating(m_updatingPreview);
  const PanelFlagGuard busy(m_changingSweeps);
  // The sets hold images without owning them, so they are emptied before the call below, which may
  // replace the previous reslice.
  m_previewSet.clear();
  m_frameSet.clear();
  SharedImage* reslice = m_algorithm->previewImage(m_lastSweep);
  if (!m_previewView)
    return;
  // Without a reslice (no render target yet) the preview stays empty rather than showing
  // the frame alone as if it were compared with something.
  if (!reslice) {
    m_previewView->setVisibleData({});
    return;
  }
  m_previewSet.add(unownedImage(reslice));
  UltrasoundSweep* sweep = m_algorithm->sweep(m_lastSweep);
  if (SharedImage* frame = sweep ? sweep->get(-1) : nullptr) {
    m_frameSet.add(unownedImage(frame));
    // The view gets the addresses of the member sets, not of temporaries, so they stay valid after
    // this function returns. The destructor clears them from the view.
    m_previewView->setVisibleData(DataList{&m_previewSet, &m_frameSet});
  } else {
    m_previewView->setVisibleData(DataList{&m_previewSet});
  }
}

void UltrasoundCalibrationController::selectionChanged(const SharedImageSet* set) {
  const int i = whichSweep(dynamic_cast<const UltrasoundSweep*>(set));
  if (i < 0)
    return;
  // Filters repeated reports. With sweep 0 and focus 5 stored, another report of 5 on sweep 0
  // returns early, while focus 5 on sweep 1 is compared with -1 and refreshes.
  int known = -1;
  if (i == m_lastSweep)
    known = m_lastFocus;
  else {
    m_lastSweep = i;
    m_lastFocus = -1;
  }
  const int focus = set->focusFrame();
  if (focus == known)
    return;
  // Remembered even while the preview is off; onSetShow() then reslices for the right sweep as
  // soon as the box is ticked.
  m_lastFocus = focus;
  if (showTicked())
    refreshPreview();
}

void UltrasoundCalibrationController::onSelectedDataChanged(const DataList& selected) {
  // A selection of several data sets does not say which sweep the user is looking at, so the
  // preview keeps its current one.
  if (m_updatingPreview || selected.size() != 1)
    return;
  if (auto* sweep = dynamic_cast<UltrasoundSweep*>(selected[0]); sweep && whichSweep(sweep) >= 0)
    selectionChanged(sweep);
}

int UltrasoundCalibrationController::whichSweep(const UltrasoundSweep* sweep) const {
  if (!sweep)
    return -1;
  // Sweeps are compared by address, so a different object with equal content does not match.
  for (int i = 0; i < m_algorithm->numSweeps(); ++i)
    if (m_algorithm->sweep(i) == sweep)
      return i;
  return -1;
}

}  // namespace Velkaron::US
