/*
 * Ties together the needle marks, a list of their frames and the calibration run. The algorithm's
 * point set is the shared state, and its signals drive the rest: an added point gets a row and
 * displaces other marks on its frame, a removed one loses its row, and either can start a
 * calibration. Runs go through calibrationStep(), which refreshes the needle line, the views and
 * the residual. The list must stay sorted by frame, since onPointsRemoved() finds duplicates by
 * comparing neighbouring rows. init() has to run before points are marked, as it connects the
 * point signals.
 */
#include "us/calibration/NeedleSweepCalibrationController.h"

#include "us/calibration/ui_NeedleSweepCalibrationController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/Selection.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kLogCategory = "US.NeedleSweepCalibration";
constexpr int kFrameRole = Qt::UserRole;
/// Length of the needle drawn from its tip along its axis, millimetres.
constexpr double kNeedleLength = 50.0;
// Matches the four usable pairs compute() asks for. All marks are counted here, so a run can still
// end for lack of needle poses.
constexpr int kAutoCalibrationPoints = 4;

/// A listed frame; items sort by frame index, so the list stays in frame order past "Frame 9999".
class FrameItem : public QListWidgetItem {
public:
  // The label counts from 1 and the stored value from 0: frame 0 reads "Frame 0001", while its
  // data holds 0.
  explicit FrameItem(int frame) : QListWidgetItem(QString::fromStdString(fmt::format("Frame {:0>4d}", frame + 1))) {
    setData(kFrameRole, frame);
  }
  bool operator<(const QListWidgetItem& other) const override {
    return data(kFrameRole).toInt() < other.data(kFrameRole).toInt();
  }
};

int frameOf(const QListWidgetItem* item) { return item->data(kFrameRole).toInt(); }

bool hasPointOnFrame(const PointsOnImage& points, int frame) {
  for (size_t i = 0; i < points.size(); ++i)
    if (points.imagePoint(i).frame == frame)
      return true;
  return false;
}

}  // namespace

NeedleSweepCalibrationController::NeedleSweepCalibrationController(NeedleSweepCalibrationAlgorithm* algorithm)
    : AlgorithmController(algorithm),
      m_ui(std::make_unique<Ui_NeedleSweepCalibrationController>()),
      m_algorithm(algorithm),
      m_pointTool(std::make_unique<PointsOnSweepManipulator>(algorithm->points())),
      m_needleLine(new GlLine),
      m_needleOverlay(std::make_unique<InteractiveObject>(m_needleLine, nullptr, true)) {
  m_ui->setupUi(this);
  m_pointTool->setPointColor(Eigen::Vector4d(0.0, 1.0, 0.0, 1.0));
  // Needle tips are marked in the frame that shows them, whatever views are open.
  m_pointTool->setPlacementMode(PointsOnSweepManipulator::FramePoints);
  m_algorithm->sweep().signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
  m_needleLine->setColor(Eigen::Vector4d(1.0, 0.0, 0.0, 1.0));
  m_needleLine->setVisible(false);
}

NeedleSweepCalibrationController::~NeedleSweepCalibrationController() {
  // The connected lambdas use this object and its members, so the connections are cut before any
  // member goes.
  m_algorithm->sweep().signalSelectionChanged.disconnect(this);
  m_algorithm->points().signalPointsChanged.disconnect(this);
  m_algorithm->points().signalPointsAdded.disconnect(this);
  m_algorithm->points().signalPointsRemoved.disconnect(this);
  // Destroying the overlay takes it out of the views it was added to.
  m_needleOverlay.reset();
  m_pointTool.reset();
}

void NeedleSweepCalibrationController::init() {
  // Without a main window there is no display: the point tool then gets null, and the needle line
  // is added to no view.
  DisplayWidgetMulti* display = mainWindowBase() ? mainWindowBase()->display() : nullptr;
  m_pointTool->init(display);
  m_pointTool->setPointSize(m_ui->pointSizeSlider->value());

  m_ui->corrListWidget->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* group = new QActionGroup(this);
  // The actions are plain commands, not a choice; the group serves to bring both to one slot,
  // contextMenuEvaluate().
  group->setExclusive(false);
  m_actions.insert("GoTo", group->addAction("Go to"));
  m_actions.insert("Remove", group->addAction("Remove"));
  connect(group, &QActionGroup::triggered, this, &NeedleSweepCalibrationController::contextMenuEvaluate);

  m_ui->pushButtonUndo->setEnabled(false);
  connect(m_ui->pushButtonAdd1, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onAddPoint);
  connect(m_ui->pushButtonClear, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onClear);
  connect(m_ui->pushButtonCalibrate, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onCalibrate);
  connect(m_ui->corrListWidget, &QWidget::customContextMenuRequested, this,
          &NeedleSweepCalibrationController::showContextMenu);
  connect(m_ui->pointSizeSlider, &QSlider::valueChanged, this, &NeedleSweepCalibrationController::onPointSizeChanged);
  connect(m_ui->pushButtonUndo, &QPushButton::clicked, this, &NeedleSweepCalibrationController::onUndoCalibrate);
  PointsOnImage& points = m_algorithm->points();
  points.signalPointsAdded.connect(this, [this](int first, int end) { onNewPointsCreated(first, end); });
  points.signalPointsRemoved.connect(this, [this](int first, int end) { onPointsRemoved(first, end); });
  // Dragging a mark changes the residual as well.
  points.signalPointsChanged.connect(this, [this] { onAlgorithmErrorChanged(); });

  // Marks already present, for example from a configuration, raise no signal now, so their rows
  // are added by hand.
  for (size_t i = 0; i < points.size(); ++i)
    addListItem(points.imagePoint(i).frame);
  if (!points.empty()) {
    m_ui->corrListWidget->sortItems(Qt::AscendingOrder);
    updateErrorLabel();
  }
  m_ui->labelPointSize->setText(QString::number(m_ui->pointSizeSlider->value()));

  if (display)
    if (ImageView2D* view = display->view2D(0))
      view->addInteractiveObject(m_needleOverlay.get());
  selectionChanged();
}

void NeedleSweepCalibrationController::selectionChanged() {
  const std::optional<Eigen::Matrix4d> needle = m_algorithm->hasNeedle();
  if (!needle) {
    m_needleLine->setVisible(false);
    return;
  }
  const Eigen::Vector3d tip = needle->topRightCorner<3, 1>();
  // The third column of the pose is the needle's z axis. A tip at (10, 20, 0) with the axis (0, 1,
  // 0) gives a line to (10, 70, 0).
  const Eigen::Vector3d axis = needle->block<3, 1>(0, 2);
  m_needleLine->setPoints({tip, tip + kNeedleLength * axis});
  // Full width half a millimetre off the plane, none from a millimetre on (the view draws at
  // least one pixel).
  const auto width = static_cast<float>((1.0 - std::abs(tip.z())) * 2.0 * m_ui->pointSizeSlider->value());
  m_needleLine->setLineWidth(width);
  m_needleLine->setPointSize(width);
  m_needleLine->setVisible(true);
}

void NeedleSweepCalibrationController::onAddPoint() {
  updateButtons(true);
  // Discards a pending point: a second click while the button reads "Cancel" starts over.
  m_pointTool->startPointCreation();
}

// Clearing and calibrating are locked while a point is pending; onNewPointsCreated() unlocks them.
void NeedleSweepCalibrationController::updateButtons(bool adding) {
  m_ui->pushButtonAdd1->setText(adding ? "Cancel" : "Add point");
  m_ui->pushButtonClear->setEnabled(!adding);
  m_ui->pushButtonCalibrate->setEnabled(!adding);
}

void NeedleSweepCalibrationController::onNewPointsCreated(int first, int end) {
  PointsOnImage& points = m_algorithm->points();
  // The range excludes end: 5 to 8 means three new points, of which index 5 stays and
  // removePoints(6, 2) takes the others.
  const int added = end - first;
  if (added >= 2) {
    Log::warning(kLogCategory, "NeedleSweepCalibrationController::onNewPointsCreated() received more than 1 point");
    // The first new point stays; the surplus after it goes.
    points.removePoints(static_cast<size_t>(first) + 1, static_cast<size_t>(added - 1));
  }
  if (added <= 0)
    return;
  // The mark is listed under the frame it was placed on, which need not be the focus frame
  // (points placed by a configuration or another tool).
  const int frame = points.imagePoint(static_cast<size_t>(first)).frame;
  // The row has to exist and the list be sorted before the other marks go: their removal calls
  // onPointsRemoved(), which then finds two adjacent rows for this frame and drops one.
  addListItem(frame);
  m_ui->corrListWidget->sortItems(Qt::AscendingOrder);
  removeOtherPointsOnFrame(first);
  updateButtons(false);
  updateDisplay();
  if (autoCalibrationDue())
    calibrationStep();
}

void NeedleSweepCalibrationController::removeOtherPointsOnFrame(int kept) {
  PointsOnImage& points = m_algorithm->points();
  const int frame = points.imagePoint(static_cast<size_t>(kept)).frame;
  if (frame < 0)
    return;
  // Walks from the end so that a removal does not shift indices still to be visited. The variable
  // kept follows its point: with kept at 5 and a duplicate at 2, removing 2 moves the point to 4.
  for (int i = static_cast<int>(points.size()) - 1; i >= 0; --i)
    if (i != kept && points.imagePoint(static_cast<size_t>(i)).frame == frame) {
      points.removePoint(static_cast<size_t>(i));
      if (i < kept)
        --kept;
    }
}

void NeedleSweepCalibrationController::onPointsRemoved(int, int) {
  const PointsOnImage& points = m_algorithm->points();
  QListWidget* list = m_ui->corrListWidget;
  int laterFrame = -1;
  // With rows 3, 7, 7, 9 and marks left on 3 and 7, going upwards drops 9, keeps the last 7, drops
  // the other 7 and keeps 3. This direction also leaves the row numbers still to come unchanged.
  for (int row = list->count() - 1; row >= 0; --row) {
    const int frame = frameOf(list->item(row));
    // takeItem() hands the item over to the caller, so it must be deleted here.
    if (!hasPointOnFrame(points, frame) || frame == laterFrame)
      delete list->takeItem(row);
    laterFrame = frame;
  }
  if (autoCalibrationDue())
    calibrationStep();
}

bool NeedleSweepCalibrationController::autoCalibrationDue() const {
  return m_ui->checkBoxAutoCalib->isChecked() &&
         m_algorithm->points().size() >= static_cast<size_t>(kAutoCalibrationPoints);
}

void NeedleSweepCalibrationController::calibrationStep() {
  // The status is not looked at: on failure the algorithm has put the earlier calibration back and
  // logged why, and the refreshes below show what is in force.
  computeThroughGate(*m_algorithm);
  // The needle's place in the image depends on the calibration, so the line is redrawn as after a
  // change of frame.
  selectionChanged();
  updateDisplay();
  updateErrorLabel();
  m_ui->pushButtonUndo->setEnabled(true);
}

void NeedleSweepCalibrationController::onCalibrate() { calibrationStep(); }

void NeedleSweepCalibrationController::onUndoCalibrate() {
  m_algorithm->undo();
  selectionChanged();
  updateDisplay();
  updateErrorLabel();
}

void NeedleSweepCalibrationController::onClear() {
  // The removal signal empties the list.
  m_algorithm->points().clear();
}

void NeedleSweepCalibrationController::onPointSizeChanged(int size) {
  m_pointTool->setPointSize(size);
  updateDisplay();
}

void NeedleSweepCalibrationController::updateErrorLabel() {
  m_ui->labelError->setText(QString("%1 mm").arg(m_algorithm->residualError()));
}

void NeedleSweepCalibrationController::onAlgorithmErrorChanged() {
  // The method is looked up by its name as text, so it must stay invokable through Qt, and
  // renaming it would fail only at run time. The automatic connection calls it directly in the
  // panel's own thread and queues it from another.
  QMetaObject::invokeMethod(this, "updateErrorLabel", Qt::AutoConnection);
}

void NeedleSweepCalibrationController::addListItem(int frame) {
  // A mark with a negative frame gets no row; for the others the list takes ownership of the new
  // item.
  if (frame >= 0)
    m_ui->corrListWidget->addItem(new FrameItem(frame));
}

// Gives -1 unless exactly one row is selected; the context menu then stays empty and
// contextMenuEvaluate() does nothing.
int NeedleSweepCalibrationController::selectedFrame() const {
  const QListWidget* list = m_ui->corrListWidget;
  const QList<QListWidgetItem*> selected = list->selectedItems();
  if (selected.size() != 1)
    return -1;
  const QModelIndexList indices = list->selectionModel()->selectedIndexes();
  if (indices.isEmpty() || !indices.front().isValid())
    return -1;
  return frameOf(selected.front());
}

void NeedleSweepCalibrationController::showContextMenu(const QPoint& position) {
  QMenu menu(this);
  contextMenuCreate(menu, m_ui->corrListWidget->indexAt(position));
  if (!menu.isEmpty())
    menu.exec(m_ui->corrListWidget->mapToGlobal(position));
}

void NeedleSweepCalibrationController::contextMenuCreate(QMenu& menu, const QModelIndex&) {
  if (selectedFrame() < 0)
    return;
  menu.addAction(m_actions.value("GoTo"));
  menu.addAction(m_actions.value("Remove"));
}

void NeedleSweepCalibrationController::contextMenuEvaluate(QAction* action) {
  const int frame = selectedFrame();
  if (frame < 0)
    return;
  UltrasoundSweep& sweep = m_algorithm->sweep();
  if (action == m_actions.value("GoTo")) {
    // A copy is changed here, so the sweep itself keeps its focus until setSelection().
    Selection selection = sweep.selection();
    selection.setFocus(frame);
    sweep.setSelection(selection);
  } else if (action == m_actions.value("Remove")) {
    PointsOnImage& points = m_algorithm->points();
    for (size_t i = 0; i < points.size(); ++i)
      if (points.imagePoint(i).frame == frame) {
        points.removePoint(i);
        // The removal shifts the later indices, so the loop ends here; the row is left to
        // onPointsRemoved().
        break;
      }
  }
  updateDisplay();
}

}  // namespace Velkaron::US
