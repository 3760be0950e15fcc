/*
 * Connects a registration panel to an algorithm that aligns an ultrasound sweep or volume with a
 * tomographic volume. Opening the panel copies the algorithm's settings into the controls before
 * most signals are connected. From then on some controls write straight to the algorithm, while
 * the rest are collected by updatePars just before a run or before advanced mode. A run goes
 * either through the whole algorithm or, in advanced mode, through one prepared registration whose
 * placement can be undone. Results flow to the report label and to the open results lists. Probe
 * compression works both ways: sliders set the deformation's parameters, and the deformation's
 * change signal moves the sliders without triggering them.
 */
#include "us/registration/UltrasoundRegistrationController.h"

#include "us/registration/ui_UltrasoundRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/RegistrationReportLabel.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageRegistration.h"
#include "sdk/reg/Optimizer.h"
#include "sdk/reg/RegistrationResultsAlgorithm.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SliceToVolumeRegistrationController.h"
#include "us/registration/SweepRegPenaltyWidget.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QStatusBar>
#include <QElapsedTimer>
#include <QListWidget>
#include <QScrollBar>
#include <QTabWidget>

#include <cmath>

namespace Velkaron::US {

namespace {

using QtHelpers::setSilent;

constexpr const char* logCategory = "US.UltrasoundRegistrationController";
constexpr const char* pointCorrespondencePluginId = "GL.PointCorr";
// The index is both the row in the pass list and the bit in transformationMode, so addPassItems,
// updatePars and advancedPass all depend on this order.
const char* const passNames[] = {"Translation Search", "Local Rigid", "Local Affine"};
// Given to setUsedParameters as a parameter name, so it has to match the name the probe
// deformation uses.
const char* const radialAmplitude = "Radial amplitude";
// Why "Compute" is greyed out.
const char* const noPassChosen = "Tick a pass under Mode (or Output Pre-processed Volumes) to compute.";
const char* const optimizerRuns = "Advanced: the optimizer settings' Run computes the registration.";
const char* const embeddedPanelRuns = "Advanced: the advanced settings panel computes.";
// What advanced mode computes: the registration of the "Local Rigid" pass.
constexpr int advancedPass = 1;

// The first tab named `name` is shown or hidden; a missing one is only worth a word when it
// was to be shown.
void setTabVisibility(QTabWidget* tabs, const QString& name, bool visible) {
  // Tabs are found by their visible text, so the names passed in must equal the titles given in
  // addWeightingItem. Renaming or translating one side alone ends in the warning below.
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->tabText(i) == name) {
      tabs->setTabVisible(i, visible);
      return;
    }
  if (visible)
    Log::warning(logCategory, "Tab '" + name.toStdString() + "' not found");
}

bool anyTabVisible(const QTabWidget* tabs) {
  // Asks for the per-tab flag rather than widget visibility, so the answer holds even while the
  // surrounding group box is hidden.
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->isTabVisible(i))
      return true;
  return false;
}

// Nearest integer, halves upward (-2.5 gives -2).
int roundHalfUp(double value) { return static_cast<int>(std::floor(value + 0.5)); }

// Takes a snapshot of a configuration as properties; later changes to the returned block do not
// reach the object until it is configured with them.
Properties blockOf(const Configurable& configuration) {
  Properties block;
  configuration.configuration(&block);
  return block;
}

// Keeps only annotations whose object is a GlPoint, in the order the model returns them. The
// result is a separate vector, so a caller may add to or remove from the model while looping over
// it.
std::vector<InteractiveObject*> pointAnnotationsOf(const AnnotationModel& model, const Data* parent) {
  std::vector<InteractiveObject*> points;
  for (InteractiveObject* annotation : model.getAnnotations(parent))
    if (dynamic_cast<const GlPoint*>(annotation->object()))
      points.push_back(annotation);
  return points;
}

/// A list as tall as its items, without a scroll bar: short lists of options take no more room.
void fitListToItems(QListWidget& list) {
  // An empty list has no first row to measure, so it keeps its height and scroll bar policy.
  if (list.count() == 0)
    return;
  // The first row's height stands for all rows: three rows of 18 pixels with a frame of 1 give 3 *
  // 18 + 2 * 1 = 56. Items added later need another call, because the scroll bar is switched off.
  list.setFixedHeight(list.count() * list.sizeHintForRow(0) + 2 * list.frameWidth());
  list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}
}  // namespace

// The sweep takes precedence over the ultrasound volume as the input remembered for the results
// lists. The cast to Data* gives both branches of the conditional a common type. Only the plain
// widgets are set up here; init adds whatever depends on the main window or the algorithm's
// values.
UltrasoundRegistrationController::UltrasoundRegistrationController(UltrasoundRegistrationAlgorithm* algorithm)
    : AlgorithmController(algorithm), m_ui(std::make_unique<Ui_UltrasoundRegistrationController>()),
      m_algorithm(algorithm),
      m_ultrasoundInput(algorithm->sweep() ? static_cast<Data*>(algorithm->sweep()) : algorithm->ultrasoundVolume()) {
  m_ui->setupUi(this);
  using Algo = UltrasoundRegistrationAlgorithm;
  m_ui->initializationCombobox->addItem("None", Algo::None);
  m_ui->initializationCombobox->addItem("Prediction Maps", Algo::PredictionMaps);
  m_ui->initializationCombobox->addItem("DISA Global", Algo::DisaGlobal);
  m_ui->weightingCombinationModeCombobox->addItem("Multiplication", Algo::Multiplication);
  m_ui->weightingCombinationModeCombobox->addItem("Weighted Geometric Mean", Algo::WeightedGeometricMean);
  m_ui->weightingCombinationModeCombobox->addItem("Weighted Arithmetic Mean", Algo::WeightedArithmeticMean);
  connect(m_ui->horizontalSliderAmp, &QSlider::valueChanged, m_ui->labelAmpVal, qOverload<int>(&QLabel::setNum));
  connect(m_ui->horizontalSliderProp, &QSlider::valueChanged, m_ui->labelPropVal, qOverload<int>(&QLabel::setNum));
  // Connected before the list has its pass items, which is why addPassItems fills it with signals
  // blocked and init calls the handler once at the end.
  connect(m_ui->listWidget, &QListWidget::itemChanged, this, &UltrasoundRegistrationController::onAlgorithmModeChanged);
  connect(m_ui->checkBoxOutput, &QCheckBox::toggled, this, &UltrasoundRegistrationController::onAlgorithmModeChanged);
  m_computeReason = new QLabel(this);
  m_computeReason->setObjectName("computeReason");
  m_computeReason->setWordWrap(true);
  // In the panel's own text colour: the placeholder colour is left unset by some platforms,
  // which then draw nothing.
  m_computeReason->setAlignment(Qt::AlignRight);
  m_computeReason->hide();
  m_report = new RegistrationReportLabel(this);
}

UltrasoundRegistrationController::~UltrasoundRegistrationController() {
  // Closing the panel leaves advanced mode: a placement no run followed goes back.
  m_algorithm->undoPreparedRun();
  // The remembered deformation pointer is only compared, never dereferenced, because the algorithm
  // may have replaced that deformation since. The disconnect happens only if the current one is
  // the one being followed.
  if (ParametricDeformation* d = m_algorithm->deformation(); d && d == m_connectedDeformation)
    d->signalChanged.disconnect(this);
  // The dialog's parent is the main window, not this panel, so it would outlive the panel unless
  // deleted here. It can also be gone already, in which case the pointer is null and the delete
  // does nothing.
  delete m_dialog.data();
  // The window has to let go of the embedded controller before the reset below destroys it.
  if (m_advancedController && mainWindowBase())
    mainWindowBase()->removeController(m_advancedController.get());
  m_advancedController.reset();
  // The penalty box detaches its modules from the algorithm while both still live.
  delete m_penalty;
  m_penalty = nullptr;
}

OptimizationDialog* UltrasoundRegistrationController::optimizationDialog() const { return m_dialog.data(); }

// Offers a newly opened panel and its module to every registration panel already open on the same
// sweep. The penalty box is created in init, so a registration panel without one is passed over.
void UltrasoundRegistrationController::addRelatedController(MainWindowBase* mainWindow, UltrasoundSweep* sweep,
                                                            AlgorithmController* panel, Algorithm* module) {
  if (!mainWindow || !sweep)
    return;
  for (Algorithm* open : mainWindow->algorithmsOn(sweep))
    if (dynamic_cast<UltrasoundRegistrationAlgorithm*>(open))
      if (auto* registrationPanel = dynamic_cast<UltrasoundRegistrationController*>(mainWindow->controllerOf(open)))
        if (registrationPanel->m_penalty)
          registrationPanel->m_penalty->registerModule(panel, module);
}

// -- opening ------------------------------------------------------------------------------

void UltrasoundRegistrationController::init() {
  // The order of the steps matters. Values are shown before connectControls, so setting them does
  // not run handlers that write to the algorithm or refresh the display. The pass list is filled
  // silently, so the Compute state is worked out last, when all items exist.
  m_penalty = new SweepRegPenaltyWidget(mainWindowBase(), m_algorithm, this);
  // The position is counted before the labels and the stretch are appended, so the penalty box
  // lands ahead of the last two items that the form itself defines.
  m_ui->mainLayout->insertWidget(m_ui->mainLayout->count() - 2, m_penalty);
  m_ui->mainLayout->addWidget(m_computeReason);
  m_ui->mainLayout->addWidget(m_report);
  // Controls stay together at the top however tall the dock makes the panel.
  m_ui->mainLayout->addStretch(1);
  showAlgorithmValues();
  addWeightingItems();
  connectControls();
  createOptimizationDialog();
  addPassItems();
  pairVolumePoints();
  followDeformation();
  onAlgorithmModeChanged();
}

void UltrasoundRegistrationController::showAlgorithmValues() {
  Ui_UltrasoundRegistrationController& ui = *m_ui;
  ui.doubleSpinBoxVolSpacing->setValue(m_algorithm->targetVolumeSpacing);
  ui.spinBoxSweepSpacing->setValue(m_algorithm->relativeSweepSpacingPercent);
  ui.checkBoxUsMoving->setChecked(m_algorithm->usIsMoving);
  ui.checkBoxSliceBased->setChecked(m_algorithm->sliceBased);
  ui.checkBoxProbeComp->setChecked(m_algorithm->probeCompression);
  // Set directly because the check box's toggled signal is not connected yet and would not show or
  // hide the group.
  ui.groupBoxProbeComp->setVisible(m_algorithm->probeCompression);
  const bool gated = m_algorithm->inputSupportsGatingOffsetOptimization();
  ui.checkBoxOptimGatingOffset->setVisible(gated);
  // Without gating support the hidden box stays unticked, and updatePars then writes false to the
  // algorithm.
  ui.checkBoxOptimGatingOffset->setChecked(gated && m_algorithm->optimizeGatingOffset);
  // The combo boxes show what the algorithm was configured with, so that Compute writes it
  // back unchanged.
  ui.initializationCombobox->setCurrentIndex(
      std::max(0, ui.initializationCombobox->findData(m_algorithm->initializationMode.value())));
  // findData gives -1 for a value without an entry; max turns that into 0, so the first entry is
  // selected instead of none.
  ui.weightingCombinationModeCombobox->setCurrentIndex(
      std::max(0, ui.weightingCombinationModeCombobox->findData(m_algorithm->weightingCombinationMode.value())));
  ui.advancedWidget->hide();
}

void UltrasoundRegistrationController::addWeightingItems() {
  Ui_UltrasoundRegistrationController& ui = *m_ui;
  using Algo = UltrasoundRegistrationAlgorithm;
  // Both weightings belong to a sweep. With a plain ultrasound volume neither editor is created,
  // which is why later code tests the editor pointers, and the list is hidden at the end.
  if (!m_algorithm->sweep()) {
    ui.checkBoxSliceBased->setEnabled(false);
  } else {
    m_segmentationEditor =
        addWeightingItem("Segmentation", Algo::SegmentationWeighting, blockOf(m_algorithm->segmentationWeighting.emplace()));
    if (m_algorithm->hasLandmarks())
      m_landmarkEditor =
          addWeightingItem("Landmarks", Algo::LandmarkWeighting, blockOf(m_algorithm->landmarkWeighting.emplace()));
  }
  QListWidget* list = ui.weightingModeList;
  connect(list, &QListWidget::itemChanged, this, &UltrasoundRegistrationController::onWeightingModeChanged);
  {
    // Without the blocker each tick would call onWeightingModeChanged, which rebuilds
    // weightingMode from the half-filled list. With bits 1 and 2 both set, ticking the first item
    // would store 1, and the second item would then be read as off.
    const QSignalBlocker quiet(list);
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      item->setCheckState(item->data(Qt::UserRole).toInt() & m_algorithm->weightingMode ? Qt::Checked : Qt::Unchecked);
    }
  }
  fitListToItems(*list);
  // With no weighting active the tabs are left as they are under a hidden box; the first tick in
  // the list sets their visibility through onWeightingModeChanged.
  if (m_algorithm->weightingMode < 1)
    ui.groupBoxWeight->hide();
  else
    onWeightingModeChanged();
  if (!m_algorithm->sweep()) {
    list->hide();
    ui.labelWeightingMode->hide();
  }
}

PropertiesWidget* UltrasoundRegistrationController::addWeightingItem(const QString& name, int value,
                                                                     const Properties& block) {
  // Constructing the item with the list as parent also inserts it, and the list then owns it. The
  // stored value is the item's bit in weightingMode.
  auto* item = new QListWidgetItem(name, m_ui->weightingModeList);
  item->setData(Qt::UserRole, value);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(Qt::Unchecked);
  auto* editor = new PropertiesWidget(block);
  editor->setContentsMargins(10, 10, 10, 10);
  // The tab widget becomes the editor's parent and so its owner; the pointer returned is for
  // access only. The same name labels the list item and the tab, and setTabVisibility searches for
  // it.
  m_ui->tabWidget->addTab(editor, name);
  return editor;
}

void UltrasoundRegistrationController::connectControls() {
  Ui_UltrasoundRegistrationController& ui = *m_ui;
  using Self = UltrasoundRegistrationController;
  connect(ui.initializationCombobox, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &Self::onInitializationChanged);
  // Written to the algorithm at once, so updatePars leaves the combination mode out.
  connect(ui.weightingCombinationModeCombobox, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) {
    m_algorithm->weightingCombinationMode = m_ui->weightingCombinationModeCombobox->currentData().toInt();
  });
  connect(ui.checkBoxProbeComp, &QCheckBox::toggled, this, &Self::onProbeComp);
  connect(ui.pushButtonCompute, &QPushButton::clicked, this, &Self::onCompute);
  connect(ui.checkBoxAdvanced, &QCheckBox::toggled, this, &Self::onAdvanced);
  connect(ui.horizontalSliderAmp, &QSlider::valueChanged, this, &Self::onProbeCompParChanged);
  connect(ui.horizontalSliderProp, &QSlider::valueChanged, this, &Self::onProbeCompParChanged);
  connect(ui.checkBoxPropagation, &QCheckBox::toggled, this, &Self::onPropagationToggled);
  // The propagation slider can be moved only while propagation is ticked; onPropagationToggled
  // handles the deformation's side of the same signal.
  connect(ui.checkBoxPropagation, &QCheckBox::toggled, ui.horizontalSliderProp, &QWidget::setEnabled);
}

void UltrasoundRegistrationController::createOptimizationDialog() {
  m_dialog = new OptimizationDialog(mainWindowBase());
  QCheckBox* show = m_ui->showOptimizerSettingsCheckbox;
  // Closing the dialog flips its ticked check box off, and the toggled handler below then gives
  // the panel's Compute button back.
  connect(m_dialog, &QDialog::finished, show, [show](int) { show->toggle(); });
  connect(m_dialog, &OptimizationDialog::run, this, &UltrasoundRegistrationController::onCompute);
  m_advancedProperties = new PropertiesWidget(blockOf(m_algorithm->advanced.emplace()), m_ui->advancedWidget);
  m_advancedProperties->setObjectName("advancedProperties");
  m_advancedProperties->setContentsMargins(0, 0, 0, 0);
  m_ui->advancedLayout->insertWidget(0, m_advancedProperties);
  // Each edit goes to the algorithm immediately, unlike the weighting editors, whose values wait
  // for updatePars.
  connect(m_advancedProperties, &PropertiesWidget::valueChanged, this,
          [this] { m_algorithm->advanced.emplace().configure(&m_advancedProperties->properties()); });
  // The check box is the single switch for the dialog: code that wants it shown or hidden ticks or
  // unticks the box. While the dialog is shown its own Run starts onCompute, so the panel's button
  // is disabled.
  connect(show, &QCheckBox::toggled, this, [this](bool on) {
    if (m_dialog)
      m_dialog->setVisible(on);
    setComputeEnabled(!on, optimizerRuns);
  });
}

void UltrasoundRegistrationController::addPassItems() {
  const QSignalBlocker quiet(m_ui->listWidget);
  for (int pass = 0; pass < 3; ++pass) {
    auto* item = new QListWidgetItem(passNames[pass], m_ui->listWidget);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // Each pass is one bit: a transformationMode of 5 (binary 101) ticks rows 0 and 2,
    // "Translation Search" and "Local Affine". updatePars does the reverse from the row numbers.
    item->setCheckState(m_algorithm->transformationMode & (1 << pass) ? Qt::Checked : Qt::Unchecked);
  }
  fitListToItems(*m_ui->listWidget);
}

// Landmarks marked as point annotations in the CT/MR volume pair with those of a 3D
// ultrasound volume through the point-correspondence plug-in.
void UltrasoundRegistrationController::pairVolumePoints() {
  MainWindowBase* window = mainWindowBase();
  if (!window)
    return;
  AnnotationModel& model = window->annotationModel();
  SharedImageSet& tomographic = m_algorithm->tomographicVolume();
  const size_t count = pointAnnotationsOf(model, &tomographic).size();
  if (count == 0)
    return;
  if (!FactoryRegistry::instance().algorithmDescriptor(pointCorrespondencePluginId)) {
    Log::warning(logCategory, "The point correspondence plugin (GL.PointCorr) is not available: the volume's point "
                              "annotations are not paired with the ultrasound.");
    return;
  }
  // The partner is the first ultrasound volume with exactly as many point annotations as the
  // tomographic one. Only the counts are compared, not names or positions.
  SharedImageSet* partner = nullptr;
  for (SharedImageSet* volume : window->data().getImages(DataKind::Volume, DataModality::Ultrasound))
    if (pointAnnotationsOf(model, volume).size() == count) {
      partner = volume;
      break;
    }
  const std::vector<InteractiveObject*> loose = pointAnnotationsOf(model, nullptr);
  // If no volume matches, points without a parent may still belong to the sweep. When their number
  // fits, the sweep is compounded into a volume and the points are moved onto it, so that two
  // volumes can be paired.
  if (!partner && loose.size() == count && m_algorithm->sweep()) {
    if (std::unique_ptr<SharedImageSet> compounded = m_algorithm->compoundSweep()) {
      partner = static_cast<SharedImageSet*>(window->addData(std::move(compounded)));
      for (InteractiveObject* annotation : loose) {
        // Only the coordinates and the name are carried over to the new annotation. They are read
        // before the original is removed from the model.
        const auto* original = static_cast<const GlPoint*>(annotation->object());
        auto* point = new GlPoint;
        point->setPoints(original->points());
        point->setName(original->name());
        model.add(std::make_unique<InteractiveObject>(point, nullptr, true), partner);
        model.remove(annotation);
      }
    }
  }
  if (!partner)
    return;
  if (std::unique_ptr<Algorithm> pairing =
          FactoryRegistry::instance().instantiateAlgorithm(pointCorrespondencePluginId, DataList({partner, &tomographic})))
    window->openAlgorithm(std::move(pairing));
  window->setSelectedData(m_algorithm->factoryInfo().data);
}

// Connects at most once per deformation, since a second connection would handle each change twice.
// The event made up at the end brings the sliders in line with the current parameters without
// waiting for a change.
void UltrasoundRegistrationController::followDeformation() {
  ParametricDeformation* d = m_algorithm->deformation();
  if (!d)
    return;
  if (d != m_connectedDeformation) {
    d->signalChanged.connect(this, [this](const DeformationEvent& event) { onDeformationEvent(event); });
    m_connectedDeformation = d;
  }
  onDeformationEvent(DeformationEvent{d, DeformationEvent::Structure});
}

// -- the controls ---------------------------------------------------------------------------

void UltrasoundRegistrationController::onAlgorithmModeChanged() const {
  // Asking for the pre-processed volumes is enough to enable Compute, even with no pass ticked.
  bool passChosen = false;
  for (int i = 0; i < m_ui->listWidget->count(); ++i)
    passChosen = passChosen || m_ui->listWidget->item(i)->checkState() == Qt::Checked;
  setComputeEnabled(passChosen || m_ui->checkBoxOutput->isChecked(), noPassChosen);
}

// The reason appears both as a tooltip and as a label under the controls. When enabling, the
// tooltip is cleared and the label hidden, so callers may pass any reason along with true.
void UltrasoundRegistrationController::setComputeEnabled(bool enabled, const QString& reason) const {
  m_ui->pushButtonCompute->setEnabled(enabled);
  m_ui->pushButtonCompute->setToolTip(enabled ? QString() : reason);
  m_computeReason->setText(reason);
  m_computeReason->setVisible(!enabled && !reason.isEmpty());
}

// Rebuilds the whole mask from the ticks rather than changing a single bit, so it can be called at
// any time and gives the same result. Unlike the pass bits, these come from the items' stored
// data, not from their rows.
void UltrasoundRegistrationController::onWeightingModeChanged() {
  int mode = 0;
  for (int i = 0; i < m_ui->weightingModeList->count(); ++i)
    if (QListWidgetItem* item = m_ui->weightingModeList->item(i); item->checkState() == Qt::Checked)
      mode |= item->data(Qt::UserRole).toInt();
  m_algorithm->weightingMode = mode;
  using Algo = UltrasoundRegistrationAlgorithm;
  const bool segmentation = (mode & Algo::SegmentationWeighting) && m_segmentationEditor;
  // An editor exists only where addWeightingItems has emplaced the matching weighting, so testing
  // the pointer also guards the dereference.
  if (segmentation)
    m_segmentationEditor->setValues(blockOf(*m_algorithm->segmentationWeighting));
  setTabVisibility(m_ui->tabWidget, "Segmentation", segmentation);
  const bool landmarks = (mode & Algo::LandmarkWeighting) && m_landmarkEditor;
  if (landmarks)
    m_landmarkEditor->setValues(blockOf(*m_algorithm->landmarkWeighting));
  setTabVisibility(m_ui->tabWidget, "Landmarks", landmarks);
  // Clearing the lowest set bit leaves something only if two or more are set: 1 & 0 is 0, 3 & 2 is
  // 2, and 0 stays 0. Only then is there anything to combine.
  const bool several = (mode & (mode - 1)) != 0;
  m_ui->weightingCombinationModeCombobox->setVisible(several);
  m_ui->labelCombinationMode->setVisible(several);
  m_ui->groupBoxWeight->setVisible(anyTabVisible(m_ui->tabWidget));
}

// Counterpart of showAlgorithmValues, called before anything is computed or prepared. Weighting
// mode, combination mode and probe compression are missing here because their own handlers have
// already written them.
void UltrasoundRegistrationController::updatePars() {
  Ui_UltrasoundRegistrationController& ui = *m_ui;
  m_algorithm->targetVolumeSpacing = ui.doubleSpinBoxVolSpacing->value();
  m_algorithm->relativeSweepSpacingPercent = ui.spinBoxSweepSpacing->value();
  m_algorithm->usIsMoving = ui.checkBoxUsMoving->isChecked();
  m_algorithm->sliceBased = ui.checkBoxSliceBased->isChecked();
  // A combo box without a current entry yields data that does not convert, and the mode then
  // becomes 0.
  bool convertible = false;
  const int initialization = ui.initializationCombobox->currentData().toInt(&convertible);
  m_algorithm->initializationMode = convertible ? initialization : 0;
  m_algorithm->optimizeGatingOffset = ui.checkBoxOptimGatingOffset->isChecked();
  int mode = 0;
  // The row number is the bit: ticking rows 1 and 2 gives 2 | 4 = 6.
  for (int i = 0; i < ui.listWidget->count(); ++i)
    if (ui.listWidget->item(i)->checkState() == Qt::Checked)
      mode |= 1 << i;
  m_algorithm->transformationMode = mode;
  using Algo = UltrasoundRegistrationAlgorithm;
  // Only a ticked weighting has its editor's values written; the settings of an unticked one stay
  // as the algorithm last had them.
  if ((m_algorithm->weightingMode & Algo::SegmentationWeighting) && m_segmentationEditor)
    m_algorithm->segmentationWeighting.emplace().configure(&m_segmentationEditor->properties());
  if ((m_algorithm->weightingMode & Algo::LandmarkWeighting) && m_landmarkEditor)
    m_algorithm->landmarkWeighting.emplace().configure(&m_landmarkEditor->properties());
}

// -- running --------------------------------------------------------------------------------

namespace {

/// While it lives, user input (mouse, keys, wheel, closing windows) reaches only the widgets
/// of one status bar; everything else is dropped.
class StatusBarOnlyInput : public QObject {
public:
  // The filter sits on the application object, so it sees the events of every widget on the GUI
  // thread. Without a status bar none is installed and input flows as usual.
  explicit StatusBarOnlyInput(QWidget* statusBar) : m_statusBar(statusBar) {
    if (m_statusBar)
      QCoreApplication::instance()->installEventFilter(this);
  }
  ~StatusBarOnlyInput() override {
    if (m_statusBar)
      QCoreApplication::instance()->removeEventFilter(this);
  }

protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    // Only the input types listed are examined. Everything else, such as painting and timers,
    // passes through, so the windows keep redrawing during a run.
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Wheel:
      case QEvent::Close:
        break;
      default:
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(target);
    return !(widget && m_statusBar && (widget == m_statusBar || m_statusBar->isAncestorOf(widget)));
  }

private:
  QPointer<QWidget> m_statusBar;
};

}  // namespace

void UltrasoundRegistrationController::onCompute() {
  updatePars();
  m_report->showRegistration(nullptr);  // a report stays until the next run
  int status = 0;
  {
    // The run holds the GUI thread: its optimisers show their evaluations in the status bar,
    // and events are let through now and then so that its "Cancel" stops the run.
    MainWindowBase* window = mainWindowBase();
    // This object and the timer are locals, so every progress pointer handed out below is cleared
    // again before the block ends; one left behind would dangle.
    NestedProgress progress(window ? &window->progress() : nullptr);
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    // Only the status bar (its "Cancel") takes input meanwhile: a click elsewhere could close
    // the panel or the data the run works on.
    StatusBarOnlyInput statusBarOnly(window ? window->statusBar() : nullptr);
    progress.signalTaskProgress().connect(this, [&sinceEvents](int, int) {
      // Events are handled at most about every 100 ms: a report after 40 ms is skipped, one after
      // 120 ms is let through. The timer restarts after the events are done, so the time they take
      // does not count towards the next interval.
      if (sinceEvents.elapsed() < 100)
        return;
      QCoreApplication::processEvents();
      sinceEvents.restart();
    });
    const QSignalBlocker noSecondRun(m_ui->pushButtonCompute);
    // The earlier state is kept because a run started from the optimizer dialog finds the button
    // disabled, and it has to be disabled again afterwards rather than switched on.
    const bool computeEnabled = m_ui->pushButtonCompute->isEnabled();
    m_ui->pushButtonCompute->setEnabled(false);
    m_algorithm->setProgress(window ? &progress : nullptr);
    if (m_advancedRegistration) {
      // The dialog's choice replaces the registration's optimizer; if the dialog is gone or
      // creates none, the registration keeps the one it has.
      if (std::shared_ptr<Optimizer> optimizer = m_dialog ? m_dialog->createOptimizer(true) : nullptr)
        m_advancedRegistration->setOptimizer(std::move(optimizer));
      if (Optimizer* optimizer = m_advancedRegistration->optimizer())
        optimizer->setProgress(window ? &progress : nullptr, "Computing Registration...");
      // The registration alone is a run of the algorithm: reported and bounded from where it
      // began, the placement that made it ready included.
      m_algorithm->beginPreparedRun();
      m_algorithm->endPreparedRun(computeThroughGate(*m_advancedRegistration),
                                  UltrasoundRegistrationAlgorithm::passTitle(advancedPass));
      // Taken from the algorithm after endPreparedRun has received the outcome, so both branches
      // report the algorithm's status and not that of the inner registration.
      status = m_algorithm->status();
      if (Optimizer* optimizer = m_advancedRegistration->optimizer())
        optimizer->setProgress(nullptr);
    } else {
      status = runAlgorithm();
    }
    // The optimisers stay with the registration; the progress they reported to does not.
    m_algorithm->setProgress(nullptr);
    if (Optimizer* optimizer = m_algorithm->optimizer())
      optimizer->setProgress(nullptr);
    m_ui->pushButtonCompute->setEnabled(computeEnabled);
  }
  // Placed before the status check, so the pre-processed volumes are added even when the
  // registration fails.
  if (m_ui->checkBoxOutput->isChecked() && mainWindowBase())
    mainWindowBase()->addData(m_algorithm->outputPreProcessed());
  // On failure the report stays empty, as cleared at the start, and nothing is handed to the
  // results lists.
  if (status != 0) {
    Dialogs::warning(this, title(), "Could not compute registration!");
    return;
  }
  m_report->showRegistration(m_algorithm->lastRegistration());
  handResultToRegistrationResults();
  updateDisplay();
}

// Adds the result to each results algorithm already open in the window and opens none itself. The
// configuration stored with it is read after the run, and a result without a suggested name is not
// stored.
void UltrasoundRegistrationController::handResultToRegistrationResults() {
  MainWindowBase* window = mainWindowBase();
  if (!window || !m_ultrasoundInput)
    return;
  Properties configuration;
  m_algorithm->configuration(&configuration);
  const std::string name = RegistrationResultsAlgorithm::suggestedName(m_algorithm->optimizer());
  if (name.empty())
    return;
  for (RegistrationResultsAlgorithm* keeper : window->openAlgorithms<RegistrationResultsAlgorithm>())
    keeper->results().add(DataList({m_ultrasoundInput, &m_algorithm->tomographicVolume()}), name, false,
                          configuration);
}

// -- advanced mode --------------------------------------------------------------------------

void UltrasoundRegistrationController::onInitializationChanged() {
  // The initialization decides which algorithm advanced mode shows, so a change there means
  // leaving and entering again. Leaving first takes back the earlier placement, so that the new
  // preparation does not build on it.
  if (!m_ui->checkBoxAdvanced->isChecked())
    return;
  leaveAdvanced();
  onAdvanced(true);
}

void UltrasoundRegistrationController::onAdvanced(bool on) {
  if (on)
    enterAdvanced();
  else
    leaveAdvanced();
  // The optimizer dialog serves only a directly held registration. With an embedded panel, or with
  // nothing to show, its check box is cleared.
  if (!m_advancedRegistration)
    m_ui->showOptimizerSettingsCheckbox->setChecked(false);
}

// Has three outcomes: nothing could be prepared and normal mode remains; an image registration is
// held and later run by onCompute; or another algorithm gets its own controller embedded beside
// this one. The settings are written first because the preparation reads them from the algorithm.
void UltrasoundRegistrationController::enterAdvanced() {
  updatePars();
  Algorithm* object = nullptr;
  bool initialization = false;
  if (m_algorithm->initializationMode == UltrasoundRegistrationAlgorithm::PredictionMaps) {
    object = m_algorithm->globalInitAlgorithm();
    initialization = true;
  } else if (m_algorithm->prepareData()) {
    object = m_algorithm->prepareRegAlgorithm(advancedPass);
  }
  if (!object) {
    // Nothing to show: the panel stays in normal mode, and the data where they were.
    if (m_algorithm->undoPreparedRun())
      updateDisplay();
    return;
  }
  if (auto* registration = dynamic_cast<ImageRegistration*>(object)) {
    // Holding this pointer is what sends onCompute down its advanced branch. It does not own the
    // registration, and leaveAdvanced clears it.
    m_advancedRegistration = registration;
    m_advancedProperties->setValues(blockOf(*m_algorithm->advanced));
    m_ui->advancedWidget->show();
    // The dialog is loaded with the registration's optimizer before the next step makes it
    // visible.
    if (m_dialog && registration->optimizer())
      m_dialog->showOptimizer(*registration->optimizer());
    m_ui->showOptimizerSettingsCheckbox->setChecked(true);
    // Needed although ticking the box does the same through its handler: if the box was already
    // ticked, no toggled signal comes.
    setComputeEnabled(false, optimizerRuns);
    return;
  }
  m_advancedController.reset(FactoryRegistry::instance().createController(object));
  if (!m_advancedController)
    return;
  // The slice-to-volume panel computes the pass itself: its run ends the one the placement began.
  if (auto* slices = qobject_cast<SliceToVolumeRegistrationController*>(m_advancedController.get()))
    connect(slices, &SliceToVolumeRegistrationController::registrationFinished, this, [this, object] {
      m_algorithm->endPreparedRun(object->status(), UltrasoundRegistrationAlgorithm::passTitle(advancedPass));
      m_report->showRegistration(m_algorithm->lastRegistration());
    });
  if (MainWindowBase* window = mainWindowBase()) {
    window->addController(m_advancedController.get(), this);
    if (DefaultControllerDecorator* decorator = m_advancedController->decorator())
      decorator->setTitleOverride(QString("Advanced %1 Settings").arg(initialization ? "Initialization" : "Registration"));
  }
  setComputeEnabled(false, embeddedPanelRuns);
}

// Undoes everything enterAdvanced may have set up and copes with any part of it being absent, so
// it can also follow an entry that found nothing to show.
void UltrasoundRegistrationController::leaveAdvanced() {
  if (m_algorithm->undoPreparedRun())
    updateDisplay();
  m_advancedRegistration = nullptr;
  m_ui->advancedWidget->hide();
  // Same order as in the destructor: the window gives up the controller before it is destroyed.
  if (m_advancedController && mainWindowBase())
    mainWindowBase()->removeController(m_advancedController.get());
  m_advancedController.reset();
  setComputeEnabled(true);
  // Unticking also hides the optimizer dialog, through the handler connected in
  // createOptimizationDialog.
  m_ui->showOptimizerSettingsCheckbox->setChecked(false);
}

// -- probe compression ----------------------------------------------------------------------

void UltrasoundRegistrationController::onProbeComp(bool on) {
  // The signal is disconnected before probeCompression changes, while the algorithm's deformation
  // can still be compared with the one being followed. Clearing the pointer lets a later switch-on
  // connect afresh.
  if (!on) {
    if (ParametricDeformation* d = m_algorithm->deformation(); d && d == m_connectedDeformation)
      d->signalChanged.disconnect(this);
    m_connectedDeformation = nullptr;
  }
  m_algorithm->sliceBased = m_ui->checkBoxSliceBased->isChecked();
  m_algorithm->probeCompression = on;
  m_ui->groupBoxProbeComp->setVisible(on);
  if (!on) {
    updateDisplay();
    return;
  }
  // With propagation unticked only the amplitude is used, and this is set before the slider values
  // are applied.
  if (auto* probe = dynamic_cast<GlProbeDeformation*>(m_algorithm->deformation());
      probe && !m_ui->checkBoxPropagation->isChecked())
    probe->setUsedParameters({radialAmplitude});
  // The sliders' values are pushed into the deformation before a new one is connected, so this
  // first change does not come back as an event.
  onProbeCompParChanged();
  if (ParametricDeformation* d = m_algorithm->deformation(); d && d != m_connectedDeformation) {
    d->signalChanged.connect(this, [this](const DeformationEvent& event) { onDeformationEvent(event); });
    m_connectedDeformation = d;
  }
}

// Passes both slider values on in fixed order, amplitude then propagation; onDeformationEvent
// reads them back in that order. A deformation that signals the change does not cause a loop,
// because the sliders are then set silently.
void UltrasoundRegistrationController::onProbeCompParChanged() {
  ParametricDeformation* d = m_algorithm->deformation();
  if (!d)
    return;
  d->setParameters({double(m_ui->horizontalSliderAmp->value()), double(m_ui->horizontalSliderProp->value())});
  updateDisplay();
}

void UltrasoundRegistrationController::onPropagationToggled(bool checked) {
  auto* probe = dynamic_cast<GlProbeDeformation*>(m_algorithm->deformation());
  if (!probe)
    return;
  if (checked) {
    probe->setUsedParameters({});
    return;
  }
  // Propagation is set to zero before the used parameters are narrowed to the amplitude, so no
  // earlier propagation value stays behind in the deformation.
  probe->setParameters({double(m_ui->horizontalSliderAmp->value()), 0.0});
  probe->setUsedParameters({radialAmplitude});
  updateDisplay();
}

// The way back from the deformation to the panel, for changes made elsewhere, such as by an
// optimizer. Events from other kinds of deformation, or from one without parameters, leave the
// controls alone.
void UltrasoundRegistrationController::onDeformationEvent(const DeformationEvent& event) {
  const auto* d = dynamic_cast<const ParametricDeformation*>(event.deformation);
  if (!d || d->numberOfParameters() < 1)
    return;
  std::vector<double> p;
  d->parameters(p);
  if (p.empty())
    return;
  // The sliders hold whole numbers: parameters 12.5 and -2.5 show as 13 and -2, and a missing
  // second parameter shows as 0.
  const int amplitude = roundHalfUp(p[0]);
  const int propagation = p.size() >= 2 ? roundHalfUp(p[1]) : 0;
  // Set silently because a normal change would reach onProbeCompParChanged and write the rounded
  // 13 over the deformation's 12.5.
  setSilent(m_ui->horizontalSliderAmp, amplitude);
  setSilent(m_ui->horizontalSliderProp, propagation);
  // The labels normally follow the sliders' signals, which are held back here, so they are updated
  // by hand.
  m_ui->labelAmpVal->setNum(amplitude);
  m_ui->labelPropVal->setNum(propagation);
}

}  // namespace Velkaron::US
