/*
 * Drives a panel on which landmark pairs between an ultrasound sweep and a volume are edited and
 * used to register the sweep. Two manipulators work on the algorithm's own point sets and the list
 * widget works on both manipulators; init() has to follow construction, since it connects the
 * buttons and the change signal. From then on a signalled change of the pairs runs through
 * updateError(), which rebuilds the status text and emits penaltyChanged(). onCompute() carries
 * the check boxes and the current slice's matrix into the algorithm, runs it and refreshes report,
 * status text and display.
 */
#include "us/registration/SweepPointCorrController.h"

#include "us/registration/ui_SweepPointCorrController.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PointCorrespondencesWidget.h"
#include "sdk/gui/PointsOnImageManipulator.h"
#include "sdk/gui/RegistrationReportLabel.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/PointCorrespondences.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QStatusBar>

#include <algorithm>

namespace Velkaron::US {

namespace {

// The first point of a point annotation, or null for other annotations.
const Eigen::Vector3d* pointOf(const InteractiveObject* annotation) {
  // An annotation object without points counts as no point, because front() on an empty list is
  // undefined. The pointer returned leads into the annotation's own object, so it holds only while
  // that object and its points exist.
  const auto* point = dynamic_cast<const GlPoint*>(annotation->object());
  return point && !point->points().empty() ? &point->points().front() : nullptr;
}

}  // namespace

SweepPointCorrController::SweepPointCorrController(SweepPointCorrAlgorithm* algorithm)
    : AlgorithmController(algorithm),
      m_ui(std::make_unique<Ui_SweepPointCorrController>()),
      m_algorithm(algorithm),
      m_sweepManipulator(std::make_unique<PointsOnSweepManipulator>(algorithm->sweepPoints())),
      m_volumeManipulator(std::make_unique<PointsOnImageManipulator>(algorithm->volumePoints())) {
  m_ui->setupUi(this);
  m_sweepManipulator->setPointColor(Eigen::Vector4d(0.0, 1.0, 0.0, 1.0));
  m_volumeManipulator->setPointColor(Eigen::Vector4d(1.0, 0.0, 0.0, 1.0));
  m_list = new PointCorrespondencesWidget(algorithm->correspondences(), *m_sweepManipulator, *m_volumeManipulator, this);
  m_list->setPointSetNames("Sweep", "Volume");
  m_list->layout()->setContentsMargins(0, 0, 0, 0);
  m_list->setShowRankError(true);
  m_report = new RegistrationReportLabel(this);
  m_ui->verticalLayout->addWidget(m_report);
  m_ui->verticalLayout->addWidget(m_list);
}

// Left to Qt, the list would be deleted as a child by the widget base's destructor, which runs
// after the unique_ptr members are already gone. That is why it is deleted by hand here.
SweepPointCorrController::~SweepPointCorrController() {
  // The list refers to the manipulators; it goes first.
  delete m_list;
  m_list = nullptr;
  m_volumeManipulator.reset();
  m_sweepManipulator.reset();
}

void SweepPointCorrController::init() {
  MainWindowBase* window = mainWindowBase();
  m_list->init(window ? window->display() : nullptr);
  connect(m_ui->pushButtonExport, &QPushButton::clicked, this, &SweepPointCorrController::onExportPoints);
  connect(m_ui->pushButtonCompute, &QPushButton::clicked, this, &SweepPointCorrController::onCompute);
  // The check box takes the algorithm's value once; the way back is taken only in onCompute(), so
  // toggling the box alone changes nothing in the algorithm.
  m_ui->checkBoxUsMoving->setChecked(m_algorithm->usIsMoving);
  centreViewsOnVolume();
  // The import runs before the change signal is connected, so the points it adds do not each call
  // updateError(); the single call below covers them all.
  importAnnotations();
  m_algorithm->correspondences().signalCorrespondencesChanged.connect(this, [this] { updateError(); });
  updateError();
  UltrasoundRegistrationController::addRelatedController(window, &m_algorithm->sweep(), this, m_algorithm);
}

// MPR views that look past the volume are brought onto it.
void SweepPointCorrController::centreViewsOnVolume() {
  // Only the first view group is looked at, and only if it shows the volume.
  DisplayWidgetMulti* display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
  if (!display || display->viewGroups().empty())
    return;
  ViewGroup& group = *display->viewGroups().front();
  if (!group.visibleData().contains(&m_algorithm->volume()))
    return;
  const Geometry::AlignedBox bounds = m_algorithm->volume().bounds();
  // The translation column of the first MPR view's matrix is the point it looks at. With bounds
  // from 0 to 100 mm on each axis, a view at (150, 50, 50) lies outside and the slices move to the
  // centre (50, 50, 50). A group without MPR views counts as not centred.
  const bool centred = !group.mprViews().empty() && bounds.contains(group.mprViews().front()->matrix().block<3, 1>(0, 3));
  if (!centred && !bounds.isEmpty())
    group.centerSlices(bounds.center());
}

// Point annotations of older sessions become landmarks, once: only while there are none.
void SweepPointCorrController::importAnnotations() {
  PointsOnImage& sweepPoints = m_algorithm->sweepPoints();
  PointsOnImage& volumePoints = m_algorithm->volumePoints();
  // Points in either set are enough to stop the import, so landmarks already placed are never
  // mixed with annotations.
  if (!mainWindowBase() || !sweepPoints.empty() || !volumePoints.empty())
    return;
  AnnotationModel& model = mainWindowBase()->annotationModel();
  // Annotations are removed only after the loops below are done, since those loops still read
  // points through pointers into them.
  std::vector<InteractiveObject*> taken;
  auto take = [&](PointsOnImage& points, InteractiveObject* annotation, const Eigen::Vector3d& world, int frame) {
    // A frame number of 0 or more adds the point on that frame; -1 adds it as a world point.
    const size_t i = frame >= 0 ? points.addImagePoint(world, frame) : points.addWorldPoint(world, true);
    // description() counts selected points only, so the imported ones are selected at once.
    points.setSelected(i, true);
    taken.push_back(annotation);
  };
  for (InteractiveObject* annotation : model.getAnnotations(&m_algorithm->sweep())) {
    const int frame = model.getParentFrame(annotation);
    // An annotation on a frame outside the sweep is neither taken nor removed.
    if (const Eigen::Vector3d* point = pointOf(annotation); point && frame >= 0 && frame < m_algorithm->sweep().size())
      take(sweepPoints, annotation, *point, frame);
  }
  for (InteractiveObject* annotation : model.getAnnotations(&m_algorithm->volume()))
    if (const Eigen::Vector3d* point = pointOf(annotation))
      take(volumePoints, annotation, *point, -1);
  // The annotations the model returns for null stand in as sweep points only when the volume gave
  // points and the sweep gave none.
  if (sweepPoints.empty() && !volumePoints.empty())
    for (InteractiveObject* annotation : model.getAnnotations(nullptr))
      if (const Eigen::Vector3d* point = pointOf(annotation))
        take(sweepPoints, annotation, *point, -1);
  for (InteractiveObject* annotation : taken)
    model.remove(annotation);
  if (!taken.empty()) {
    // Existing names stay; an empty one is numbered from 1, so index 0 becomes "Correspondence 1".
    for (size_t i = 0; i < m_algorithm->correspondences().size(); ++i)
      if (m_algorithm->correspondences().name(i).empty())
        m_algorithm->correspondences().setName(i, "Correspondence " + std::to_string(i + 1));
  }
}

// Point handler 0 is the sweep and 1 the volume, and only selected points count. With 3 and 2
// points the sets are named separately, and the errors are still asked for because the smaller
// count, 2, is what decides.
QString SweepPointCorrController::description(const PointCorrespondences& correspondences) {
  const size_t s = correspondences.pointHandler(0)->selectedPoints().size();
  const size_t v = correspondences.pointHandler(1)->selectedPoints().size();
  if (s == 0 && v == 0)
    return {};
  QString text = s == v ? QString("%1 point correspondences").arg(s)
                        : QString("%1 sweep points, %2 volume points").arg(s).arg(v);
  const size_t m = std::min(s, v);
  double distance = 0.0;
  if (m > 0) {
    distance = correspondences.computePairwiseDistances(PointCorrespondences::Mean);
    // A mean distance of 100 mm or more is left out of the text; the residual after a best fit is
    // then shown instead, whatever its ratio to the distance. With 2.1 mm and a residual of 0.4 mm
    // the ratio is 0.19 and both appear; with 0.400 and 0.398 mm it is 0.995 and the residual is
    // dropped.
    if (distance < 100.0)
      text += QString(", registration error %1 mm").arg(distance, 0, 'g', 3);
  }
  if (m >= 2) {
    double residual = 0.0;
    int collinearity = 0;
    SweepPointCorrAlgorithm::pointCorrResidual(correspondences, residual, collinearity);
    // Pairs that already lie on each other have no better fit to report; a zero distance must
    // not be divided by.
    if (distance >= 100.0 || (distance > 0.0 && residual / distance < 0.99))
      text += QString(", residual error %1 mm").arg(residual, 0, 'g', 3);
    // Two points lie on a line by nature, so the figure says something only from three pairs on.
    if (m >= 3)
      text += QString(", not on line %1 %").arg(collinearity);
  }
  return text;
}

void SweepPointCorrController::updateError() {
  const QString text = description(m_algorithm->correspondences());
  if (MainWindowBase* window = mainWindowBase()) {
    QStatusBar* bar = window->statusBar();
    if (!text.isEmpty())
      bar->showMessage(text);
    else if (bar->currentMessage().contains("sweep points"))
      bar->clearMessage();
  }
  // Emitted without a window or text as well, because SweepRegPenaltyWidget refreshes its errors
  // on this signal.
  Q_EMIT penaltyChanged();
}

void SweepPointCorrController::onCompute() {
  UltrasoundSweep& sweep = m_algorithm->sweep();
  // The sweep motions open on this sweep are handed to the algorithm before it runs.
  if (MainWindowBase* window = mainWindowBase())
    for (Algorithm* other : window->algorithmsOn(&sweep))
      if (auto* motion = dynamic_cast<SweepMotion*>(other))
        m_algorithm->computeSweepMotion(motion);
  if (m_algorithm->usIsMoving != m_ui->checkBoxUsMoving->isChecked())
    m_algorithm->usIsMoving.setValue(m_ui->checkBoxUsMoving->isChecked());
  // The identity stays when there is no window, no display or no first slice view.
  Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
  if (MainWindowBase* window = mainWindowBase(); window && window->display())
    if (ImageView2D* mpr = window->display()->viewSlice(0))
      view = mpr->matrix();
  m_algorithm->setViewMatrix(m_ui->checkBoxUseMPR->isChecked(), view);
  // The previous report goes before the run, so it does not stand beside a run that is still going
  // on.
  m_report->showRegistration(nullptr);
  runAlgorithm();
  m_report->showRegistration(m_algorithm->lastRegistration());
  // A new pose of the sweep changes the distances although no pair was edited, so the text is
  // refreshed explicitly.
  updateError();
  // The focus is set again to the frame that already has it; an empty sweep has no frame to focus.
  if (sweep.size() > 0)
    sweep.setFocus(sweep.focusFrame());
  updateDisplay();
}

void SweepPointCorrController::onExportPoints() {
  if (mainWindowBase())
    m_list->exportPoints(&mainWindowBase()->annotationModel());
}

}  // namespace Velkaron::US
