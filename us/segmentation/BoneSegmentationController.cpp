/*
 * Drives a bone segmentation algorithm from a Qt panel and shows its results as splines over the
 * first 2D view. A button press first passes the closing and grayscale checks, then copies the
 * widgets into the algorithm and runs it; results come back through onAlgorithmOutputChanged,
 * which builds the lines before passing the output on to the data model. The lines are kept per
 * sweep and frame, and selection changes only switch their visibility. The sweep pointers are
 * shared state and must leave the panel when a sweep is deleted, after which the panel queues its
 * own closing.
 */
#include "us/segmentation/BoneSegmentationController.h"

#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Spline.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPointCloud.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/Manipulator.h"
#include "sdk/lib/BasicImageProcessing.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/segmentation/BoneSegmentationAlgorithm.h"
#include "us/segmentation/ui_BoneSegmentationController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {
const QString kTitle = QStringLiteral("Ultrasound Bone Segmentation");
const Eigen::Vector3d kDetectionColor(1.0, 1.0, 0.0);
const Eigen::Vector3d kSegmentationColor(1.0, 0.0, 0.0);
}  // namespace

// The sweep list is copied here once, and init connects to the sweeps in this copy. A null
// algorithm leaves the panel without sweeps, and mayRun then keeps the buttons from doing
// anything.
BoneSegmentationController::BoneSegmentationController(BoneSegmentationAlgorithm* algorithm)
  : AlgorithmController(algorithm), m_ui(std::make_unique<Ui_BoneSegmentationController>()), m_algorithm(algorithm) {
  m_ui->setupUi(this);
  setTitle(kTitle);
  if (m_algorithm) {
    m_currentSweep = m_algorithm->current();
    m_sweeps = m_algorithm->inputSweeps();
  }
}

// clearAnnotations asks each sweep in m_sweeps for its size, so those still listed must be alive
// at this point. dataDeleted keeps that true by taking a deleted sweep off the list.
BoneSegmentationController::~BoneSegmentationController() {
  clearAnnotations();
}

void BoneSegmentationController::init() {
  // Without a main window or display, m_view stays null; lines are then still made but not added
  // to a view, and the users of m_view test it.
  if (MainWindowBase* window = mainWindowBase(); window && window->display())
    m_view = window->display()->view2D(0);
  for (UltrasoundSweep* sweep : m_sweeps) {
    sweep->signalDeleted.connect(this, [this](Data* deleted) { dataDeleted(deleted); });
    sweep->signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
  }
  // Gives both line maps one empty slot per frame of each sweep before any result arrives.
  clearAnnotations();
  onAlgorithmParametersChanged();

  connect(m_ui->autoDetect_Button, &QPushButton::clicked, this, &BoneSegmentationController::run);
  connect(m_ui->detectFrame_Button, &QPushButton::clicked, this, &BoneSegmentationController::runDetection);
  connect(m_ui->detection3D_button, &QPushButton::clicked, this, &BoneSegmentationController::runDetection3D);
  connect(m_ui->extractPointCloud_Button, &QPushButton::clicked, this, &BoneSegmentationController::extractPointCloud);
  connect(m_ui->advancedSettings_checkBox, &QCheckBox::toggled, this,
          &BoneSegmentationController::showAdvancedSettings);
  // The detection lines exist whatever the box says, so toggling it needs no new computation, only
  // another pass over the visibility.
  connect(m_ui->detection_checkBox, &QCheckBox::toggled, this, [this] {
    selectionChanged();
    updateDisplay();
  });

  // Enabled at the end of run(); the two detection-only actions leave it as it is.
  m_ui->extractPointCloud_Button->setEnabled(false);
  m_ui->advancedSettings_widget->hide();
  m_ui->exportFramebasedPC_checkBox->hide();
}

void BoneSegmentationController::showAdvancedSettings(bool show) {
  m_ui->advancedSettings_widget->setVisible(show);
}

// The reverse of onAlgorithmParametersChanged: the two must use the same keys, or an edited value
// would not come back to its widget. It is called just before each computation, so edits in the
// panel take effect then and not while typing.
void BoneSegmentationController::setAlgoParameters() {
  if (!m_algorithm)
    return;
  Properties p;
  p.setParam("Prediction Model", m_ui->predictionModelPath_edit->text().toStdString());
  p.setParam("Probability Threshold", static_cast<float>(m_ui->probaThreshold_doubleSpinBox->value()));
  p.setParam("Depth Penalization", static_cast<float>(m_ui->depthPenalization_doubleSpinBox->value()));
  p.setParam("Segmentation Gradient Factor", static_cast<float>(m_ui->gradientFactor_doubleSpinBox->value()));
  p.setParam("Segmentation Offset", m_ui->segmentationOffset_doubleSpinBox->value());
  p.setParam("Remove Side Percent", static_cast<float>(m_ui->removeSides_doubleSpinBox->value()));
  p.setParam("Slice Step", m_ui->skip_SpinBox->value());
  p.setParam("Intermediate Output", m_ui->exportImages_checkBox->isChecked());
  p.setParam("Export All Relative Point Clouds", m_ui->exportAllRelative_checkBox->isChecked());
  m_algorithm->configure(&p);
}

void BoneSegmentationController::onAlgorithmParametersChanged() {
  if (!m_algorithm)
    return;
  Properties p;
  m_algorithm->configuration(&p);
  m_ui->predictionModelPath_edit->setText(QString::fromStdString(p.param<std::string>("Prediction Model")));
  m_ui->probaThreshold_doubleSpinBox->setValue(p.param<double>("Probability Threshold"));
  m_ui->depthPenalization_doubleSpinBox->setValue(p.param<double>("Depth Penalization"));
  m_ui->gradientFactor_doubleSpinBox->setValue(p.param<double>("Segmentation Gradient Factor"));
  m_ui->segmentationOffset_doubleSpinBox->setValue(p.param<double>("Segmentation Offset"));
  m_ui->removeSides_doubleSpinBox->setValue(p.param<double>("Remove Side Percent"));
  m_ui->skip_SpinBox->setValue(p.param<int>("Slice Step"));
  m_ui->exportImages_checkBox->setChecked(p.param<bool>("Intermediate Output"));
  m_ui->exportAllRelative_checkBox->setChecked(p.param<bool>("Export All Relative Point Clouds"));
  m_ui->exportFramebasedPC_checkBox->setChecked(p.param<bool>("Export Frame-based Point Clouds"));
}

// Also covers the time between the deletion of a sweep and the queued close, when the panel can
// still receive clicks.
bool BoneSegmentationController::mayRun() const {
  return m_algorithm && !m_closing;
}

// The grayscale check comes first because it may convert the frames the algorithm is about to
// read. Declining the conversion ends the run before any parameter is changed.
void BoneSegmentationController::run() {
  if (!mayRun() || !checkGrayscale())
    return;
  setAlgoParameters();
  // The outputs reach the data model through onAlgorithmOutputChanged, during compute.
  runAlgorithm();
  // m_bestFrame was set by onAlgorithmOutputChanged during the run. It starts at -1, which leaves
  // the focus where the user had it.
  if (m_bestFrame >= 0 && m_currentSweep)
    m_currentSweep->setFocus(m_bestFrame);
  showCurrentSweep();
  m_ui->extractPointCloud_Button->setEnabled(true);
}

void BoneSegmentationController::runDetection() {
  if (!mayRun() || !checkGrayscale())
    return;
  setAlgoParameters();
  if (m_currentSweep)
    Dialogs::runReportingErrors(this, kTitle, "BoneSegmentationController", [this] {
      // The frame on display is a frame of the panel's sweep, which the algorithm works on.
      m_algorithm->setCurrentSweep(m_currentSweep);
      // Works on the focus frame alone. Without a current sweep this step is skipped and only the
      // display is refreshed.
      m_algorithm->computeDetection(m_currentSweep->focusFrame());
    });
  showCurrentSweep();
}

// Passes the same checks as run(), but moves no focus and does not enable the point cloud export.
void BoneSegmentationController::runDetection3D() {
  if (!mayRun() || !checkGrayscale())
    return;
  setAlgoParameters();
  Dialogs::runReportingErrors(this, kTitle, "BoneSegmentationController",
                              [this] { m_algorithm->computeCompoundedProbability(); });
  showCurrentSweep();
}

void BoneSegmentationController::showCurrentSweep() {
  if (MainWindowBase* window = mainWindowBase(); window && window->display() && m_currentSweep)
    window->display()->showData(m_currentSweep);
  updateDisplay();
}

// Draws from the results the algorithm still holds, then takes its output. Sweeps without results
// are skipped, so their existing lines remain.
void BoneSegmentationController::onAlgorithmOutputChanged() {
  if (!m_algorithm)
    return;
  for (UltrasoundSweep* sweep : m_sweeps) {
    // A sweep the algorithm holds no results for has nothing to show.
    if (!m_algorithm->isResultAvailable(0, sweep))
      continue;
    const BoneSegmentationAlgorithm::SweepDetectionResults& r = m_algorithm->results(sweep);
    m_bestFrame = r.bestSlice;
    // The segmentation count sets the loop, and the detections and confidences are read with the
    // same index, so the three lists must run in parallel.
    const int frames = static_cast<int>(r.segmentations.size());
    for (int i = 0; i < frames; ++i) {
      // A frame without any probability has no confidence (NaN): drawn as the least confident.
      const double confidence = std::isfinite(r.confidences[i]) ? r.confidences[i] : -1.0;
      // A confidence of 0.5 gives (0.5 + 1) * 0.5 = 0.75, so yellow becomes (0.75, 0.75, 0).
      // Values beyond -1 and 1 are clamped, and with the box unchecked the full colour is used.
      const double shade =
          m_ui->confidence_checkBox->isChecked() ? std::clamp((confidence + 1.0) * 0.5, 0.0, 1.0) : 1.0;
      updateLine(m_detectionLines, sweep, i, r.detections[i], kDetectionColor, shade);
      updateLine(m_segmentationLines, sweep, i, r.segmentations[i], kSegmentationColor, shade);
    }
  }
  takeAlgorithmOutput();
  updateDisplay();
}

// The cast relies on updateLine, which puts a GlSpline into each slot it fills. The caller gets a
// borrowed pointer that ends with the slot. An unknown sweep, a frame out of range and an empty
// slot all give null.
GlSpline* BoneSegmentationController::line(const Lines& lines, UltrasoundSweep* sweep, int frame) {
  const auto found = lines.find(sweep);
  if (found == lines.end() || frame < 0 || frame >= static_cast<int>(found->second.size()) || !found->second[frame])
    return nullptr;
  return static_cast<GlSpline*>(found->second[frame]->object());
}

void BoneSegmentationController::updateLine(Lines& lines, UltrasoundSweep* sweep, int frame,
                                            const std::vector<Eigen::Vector3d>& points,
                                            const Eigen::Vector3d& baseColor, double shade) {
  if (points.empty())
    return;
  // Creates the entry for a sweep seen for the first time; the resize below then grows it as
  // needed, so frame 5 in a list of 3 slots makes it 6 long, with the new ones empty.
  auto& slots = lines[sweep];
  if (static_cast<int>(slots.size()) <= frame)
    slots.resize(frame + 1);
  auto& slot = slots[frame];
  if (!slot) {
    // The colour is fixed when the line is made; later results move its points only.
    auto* spline = new GlSpline();
    spline->setLineWidth(4.0);
    spline->setColor(Eigen::Vector3d(baseColor * shade));
    spline->setClosed(false);
    slot = std::make_unique<InteractiveObject>(spline, nullptr, true);
    if (m_view)
      m_view->addInteractiveObject(slot.get());
  }
  // The line is drawn through samples of an open spline fitted to the points, not through the
  // points themselves. Each call replaces the previous samples.
  std::vector<Eigen::Vector3d> samples;
  Spline(points, false).getUniformSamples(8, samples, 1e-10);
  auto* spline = static_cast<GlSpline*>(slot->object());
  spline->setPoints(samples);
  spline->setVisible(sweep == m_currentSweep && m_currentSweep && frame == m_currentSweep->focusFrame());
}

// Sorts the output by type: image sets are all kept, and of the point clouds the first one.
// Anything else is not handed on. The caller has already checked m_algorithm.
void BoneSegmentationController::takeAlgorithmOutput() {
  OwningDataList output = m_algorithm->takeOutput();
  OwningDataList images;
  std::unique_ptr<PointCloud> cloud;
  for (auto& item : output.release()) {
    if (dynamic_cast<SharedImageSet*>(item.get()))
      images.add(std::move(item));
    else if (auto* asCloud = dynamic_cast<PointCloud*>(item.get()); asCloud && !cloud)
      cloud.reset(static_cast<PointCloud*>(item.release()));
  }
  OwningDataList added = std::move(images);
  // Taken before the move below, which empties the owning pointer.
  PointCloud* cloudData = cloud.get();
  if (cloud)
    added.add(std::move(cloud));
  addToDataModel(std::move(added));
  // The cloud is looked up by address before it is dereferenced: without a window addToDataModel
  // adds nothing and the cloud does not survive the call.
  if (cloudData && mainWindowBase() && mainWindowBase()->contains(cloudData))
    drawCloud(*cloudData, nullptr);
}

void BoneSegmentationController::extractPointCloud() {
  if (!mayRun())
    return;
  std::vector<double> lastScores;
  std::vector<std::vector<double>> scores;
  auto clouds = m_algorithm->extractPointClouds(m_ui->exportSkip_spinBox->value(),
                                                m_ui->outlierness_doubleSpinBox->value(), &lastScores, &scores);
  OwningDataList kept;
  // Holds pointers into `scores`, which must therefore stay unchanged until the drawing loop has
  // finished.
  std::vector<std::pair<PointCloud*, const std::vector<double>*>> toDraw;
  // The index ties cloud k to scores[k], even when earlier clouds are dropped: if cloud 0 is
  // empty, cloud 1 is still coloured by scores[1].
  for (size_t k = 0; k < clouds.size(); ++k) {
    if (!clouds[k] || clouds[k]->empty())
      continue;
    // Each cloud is coloured by the scores of its own points.
    toDraw.emplace_back(clouds[k].get(), m_ui->outlierness_checkBox->isChecked() ? &scores[k] : nullptr);
    kept.add(std::move(clouds[k]));
  }
  // Adding comes before drawing because each drawing is attached to a cloud of the data model.
  addToDataModel(std::move(kept));
  for (auto& [cloud, cloudScores] : toDraw)
    if (mainWindowBase() && mainWindowBase()->contains(cloud))
      drawCloud(*cloud, cloudScores);
  updateDisplay();
}

// Takes ownership by value, so when there is no window the items are destroyed on return.
DataList BoneSegmentationController::addToDataModel(OwningDataList items) {
  MainWindowBase* window = mainWindowBase();
  if (!window || items.empty())
    return {};
  // Added without a name of the panel's own: each keeps the one its algorithm gave it.
  const DataList added = items.asDataList();
  // Remembered before addData: should the selection change during that call, onSelectedDataChanged
  // may assign another sweep to m_currentSweep.
  UltrasoundSweep* shown = m_currentSweep;
  window->addData(std::move(items));
  DataList selection;
  if (shown)
    selection.add(shown);
  for (Data* item : added)
    selection.add(item);
  window->setSelectedData(selection);
  return added;
}

// Needs a main window, which both callers test for before calling.
void BoneSegmentationController::drawCloud(PointCloud& cloud, const std::vector<double>* scores) {
  MainWindowBase* window = mainWindowBase();
  auto* drawn = new GlPointCloud(cloud);
  // One score per point is required; with any other count the cloud keeps its own colours. The
  // colour scale is fixed to 0 to 1, so colours can be compared between clouds.
  if (scores && scores->size() == cloud.size())
    drawn->setColors(Math::convertScalarsToColors(*scores, 0.0, 1.0));
  drawn->setMaterialMode(GlPointCloud::ShadedPointColors);
  // Tied to its cloud, so the drawing goes when the cloud is deleted.
  InteractiveObject* annotation =
      window->annotationModel().add(std::make_unique<InteractiveObject>(drawn, nullptr, true), &cloud, -1);
  // Goes to the 3D and MPR views only, while the bone lines live in the 2D view.
  if (DisplayWidgetMulti* display = window->display())
    for (GlView* view : display->views())
      if (view->viewType() == GlView::View3D || view->viewType() == GlView::MprView2D)
        view->addInteractiveObject(annotation);
}

void BoneSegmentationController::selectionChanged() {
  // Hiding everything first means the previous frame or sweep need not be remembered.
  for (Lines* lines : {&m_detectionLines, &m_segmentationLines})
    for (auto& [sweep, slots] : *lines)
      for (auto& slot : slots)
        if (slot)
          slot->object()->setVisible(false);
  if (m_active && m_currentSweep) {
    const int focus = m_currentSweep->focusFrame();
    if (GlSpline* detection = detectionLine(m_currentSweep, focus); detection && m_ui->detection_checkBox->isChecked())
      detection->setVisible(true);
    if (GlSpline* segmentation = segmentationLine(m_currentSweep, focus))
      segmentation->setVisible(true);
  }
  if (m_view)
    m_view->requestRender();
}

// With several input sweeps selected, the last one wins. With none, the lines are hidden but
// m_currentSweep is kept, so the buttons still work on the sweep used before.
void BoneSegmentationController::onSelectedDataChanged(const DataList& selected) {
  m_active = false;
  for (Data* item : selected)
    if (auto* sweep = dynamic_cast<UltrasoundSweep*>(item);
        sweep && std::find(m_sweeps.begin(), m_sweeps.end(), sweep) != m_sweeps.end()) {
      m_active = true;
      m_currentSweep = sweep;
    }
  selectionChanged();
}

// The cast is sound because init connects this slot to sweeps only. The pointer then serves just
// as a map key and for comparison; nothing is read from the dying sweep.
void BoneSegmentationController::dataDeleted(Data* data) {
  auto* sweep = static_cast<UltrasoundSweep*>(data);
  m_currentSweep = nullptr;
  removeLines(m_detectionLines, sweep);
  removeLines(m_segmentationLines, sweep);
  // Must happen before the panel is destroyed, since the destructor reaches every listed sweep
  // through clearAnnotations.
  m_sweeps.erase(std::remove(m_sweeps.begin(), m_sweeps.end(), sweep), m_sweeps.end());
  if (m_closing)
    return;
  // Set before queuing, so that deleting several sweeps in a row queues a single close, and mayRun
  // turns the buttons off meanwhile.
  m_closing = true;
  // Closing destroys this panel and the algorithm; the deletion is still notifying its
  // receivers (this slot among them), so the close waits until that has returned.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Qt drops this queued call if the panel, its context object, is destroyed first. A window
        // that manages the algorithm closes it; otherwise the panel closes itself.
        if (MainWindowBase* window = mainWindowBase(); window && window->controllerOf(m_algorithm))
          window->closeAlgorithm(m_algorithm);
        else
          closeAlgorithm(true);
      },
      Qt::QueuedConnection);
}

void BoneSegmentationController::removeLines(Lines& lines, UltrasoundSweep* sweep) {
  const auto found = lines.find(sweep);
  if (found == lines.end())
    return;
  // An interactive object leaves its views when it is destroyed.
  found->second.clear();
  lines.erase(found);
}

void BoneSegmentationController::clearAnnotations() {
  for (UltrasoundSweep* sweep : m_sweeps) {
    for (Lines* lines : {&m_detectionLines, &m_segmentationLines}) {
      auto& slots = (*lines)[sweep];
      // Clearing before the resize destroys the old lines; a resize alone would keep those already
      // in the slots.
      slots.clear();
      slots.resize(sweep->size());
    }
  }
}

// No sweep or an empty one counts as passed, since there is nothing to convert.
bool BoneSegmentationController::checkGrayscale() {
  if (!m_currentSweep || m_currentSweep->size() == 0)
    return true;
  const SharedImage* current = m_currentSweep->get(-1);
  if (!current || current->descriptor().channels() == 1)
    return true;
  const auto answer =
      Dialogs::question(this, kTitle,
                        tr("In order to use this algorithm, the image should be in grayscale. Do you want to convert it ?"),
                        QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes)
    return false;
  BasicImageProcessing convert(*m_currentSweep);
  convert.setOperation(BasicImageProcessing::ConvertToGrayscale);
  // Converting in place keeps the sweep's address, which m_sweeps and both line maps depend on.
  convert.setCreateNew(false);
  computeThroughGate(convert);
  return true;
}

}  // namespace Velkaron::US
