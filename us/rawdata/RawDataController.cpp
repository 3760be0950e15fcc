/*
 * Runs a panel that shows a B-mode set and its raw sets side by side, each in its own layout, with
 * a table to choose what either view displays. A change of selection builds a new algorithm,
 * computes it and refills the table; ticking a cell then fetches or converts that row's set for
 * the column's view. The panel owns the conversions, the fan overlay and the mirrored annotations,
 * while the views hold plain pointers to them, so these must leave a view before they are
 * destroyed. Frame changes, annotation edits and label edits on the B-mode side are carried over
 * to the raw side.
 */
#include "us/rawdata/RawDataController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlInfiniteLine.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/GlPolyLine.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/GlTextOverlay.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/InteractiveOverlay.h"
#include "sdk/gui/Manipulator.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/CompatibleLabelMap.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/rawdata/RawDataComponent.h"
#include "us/rawdata/Ui_RawDataController.h"
#include "us/scanconversion/GlFanGeometry.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTableWidget>

#include <algorithm>
#include <set>

namespace Velkaron::US {

namespace {

constexpr const char* kRawPanelLogCategory = "US.RawDataController";
constexpr int kBModeColumn = 0;
constexpr int kRawColumn = 1;

// The item is checkable but not selectable, so ticking a box does not alter the row selection.
// Rows are selected for export through their name cell.
QTableWidgetItem* makeCheckItem(bool checked) {
  auto* item = new QTableWidgetItem();
  item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  item->setTextAlignment(Qt::AlignCenter);
  return item;
}

SharedImageSet* firstLabelMap(const DataList& list) {
  for (Data* item : list)
    if (item && item->modality() == Data::Modality::Label)
      if (auto* set = dynamic_cast<SharedImageSet*>(item))
        return set;
  return nullptr;
}

/// A copy of `set` (with its frames) without its raw data.
std::unique_ptr<SharedImageSet> copyWithoutRawData(const SharedImageSet& set) {
  std::unique_ptr<SharedImageSet> copy = set.clone();
  if (auto* raw = copy->components().get<RawDataComponent>())
    copy->components().remove(raw);
  return copy;
}

/// A new annotation of the kind of `source` (none for other kinds).
std::unique_ptr<GlPointBasedAnnotation> makeTwinAnnotation(const GlPointBasedAnnotation& source) {
  // The kinds are tested one by one because the twin must be a fresh object of the same class.
  // Callers skip a source that gives null, so such an annotation has no counterpart in the raw
  // view.
  if (dynamic_cast<const GlPoint*>(&source))
    return std::make_unique<GlPoint>();
  if (dynamic_cast<const GlInfiniteLine*>(&source))
    return std::make_unique<GlInfiniteLine>();
  // Lines and splines are edited by their handles in the B-mode view only; their twins just
  // follow, so they show none.
  if (dynamic_cast<const GlLine*>(&source)) {
    auto twin = std::make_unique<GlLine>();
    twin->setShowHandles(false);
    return twin;
  }
  if (dynamic_cast<const GlPolyLine*>(&source))
    return std::make_unique<GlPolyLine>();
  if (const auto* spline = dynamic_cast<const GlSpline*>(&source)) {
    auto twin = std::make_unique<GlSpline>();
    twin->setClosed(spline->closed());
    twin->setShowHandles(false);
    return twin;
  }
  return nullptr;
}

}  // namespace

bool RawDataController::createCompatible(const DataList& data, DataController** out) {
  // Passing null asks for the compatibility check alone, without an algorithm being handed back.
  if (!RawDataAlgorithm::createCompatible(data, nullptr))
    return false;
  if (out)
    *out = new RawDataController(data);
  return true;
}

RawDataController::RawDataController(const DataList& data)
  : DataController(data), m_ui(std::make_unique<Ui_RawDataController>()) {
  m_ui->setupUi(this);
}

RawDataController::~RawDataController() {
  // The order matters: dropping the algorithm disconnects from the B-mode set while it can still
  // be reached, and the twins must leave the raw view before that view is removed from the
  // display.
  dropAlgorithm();
  clearTwins();
  if (m_display && m_rawView) {
    m_rawView->removeInteractiveObject(m_viewName.get());
    m_display->removeView(m_rawView);
  }
  m_rawView = nullptr;
  if (ImageView2D* view = bmodeView()) {
    if (m_fanOverlay)
      view->removeObject(m_fanOverlay.get());
    // A B-mode view showing a set of this panel's choosing (a conversion it owns, or nothing)
    // is cleared; either way it follows the display's selection again.
    if (m_bmodeRow != 0)
      view->showDisplayData({});
    else
      followDisplayInBModeView();
  }
}

// Can run more than once, since setDisplay() calls it again for a new display. The raw view is
// made only while there is none, and the widget signals are connected only the first time.
void RawDataController::init() {
  if (mainWindowBase())
    m_display = mainWindowBase()->display();
  if (m_display && !m_rawView) {
    m_rawView = m_display->addView2D();
    m_rawView->setVisibleData({});
    m_rawView->setObjectName("Raw View");
    auto text = std::make_unique<GlTextOverlay>("Raw View", 13);
    text->setBackdrop(true);
    m_viewName = std::make_unique<InteractiveOverlay>(std::move(text), GlTextOverlay::TopLeft, Eigen::Vector2i(5, 5));
    m_viewName->setProperty(InteractiveOverlay::kViewName, true);
    m_rawView->addInteractiveObject(m_viewName.get());
    m_rawView->setVisible(false);
  }
  m_ui->pushButtonExportSelectionBMode->setEnabled(false);
  m_ui->pushButtonExportSelectionRaw->setEnabled(false);
  if (!m_connected) {
    m_connected = true;
    connect(m_ui->checkBoxDisable, &QCheckBox::toggled, this, &RawDataController::onDisable);
    connect(m_ui->checkBoxShowFrameGeometry, &QCheckBox::toggled, this, &RawDataController::onShowFrameGeometry);
    connect(m_ui->tableWidgetData, &QTableWidget::itemChanged, this, &RawDataController::onTableItemChanged);
    connect(m_ui->tableWidgetData, &QTableWidget::itemSelectionChanged, this,
            &RawDataController::onTableSelectionChanged);
    connect(m_ui->pushButtonExportSelectionBMode, &QPushButton::clicked, this, &RawDataController::onExportBMode);
    connect(m_ui->pushButtonExportSelectionRaw, &QPushButton::clicked, this, &RawDataController::onExportRaw);
    connect(m_ui->pushButtonSegment, &QPushButton::clicked, this, &RawDataController::onSegment);
  }
  if (mainWindowBase()) {
    AnnotationModel& annotations = mainWindowBase()->annotationModel();
    // Disconnecting first keeps a repeated init() from registering the handlers twice, which would
    // mirror every new annotation two times.
    annotations.signalAnnotationAdded.disconnect(this);
    annotations.signalAnnotationAboutToBeRemoved.disconnect(this);
    annotations.signalAnnotationAdded.connect(this, &RawDataController::onAnnotationAdded);
    annotations.signalAnnotationAboutToBeRemoved.connect(this, &RawDataController::onAnnotationRemoved);
    if (!FactoryRegistry::instance().algorithmDescriptor(kSegmentationPanelId))
      m_ui->pushButtonSegment->setVisible(false);
    onSelectedDataChanged(mainWindowBase()->selectedData());
  } else {
    // Without a main window there is no data model to export to and no selection to return to, so
    // the panel shrinks to the table and works on the data it was built with.
    m_ui->checkBoxDisable->setVisible(false);
    m_ui->groupBoxActions->setVisible(false);
    m_ui->groupBoxVisualization->setTitle("Raw Data");
    onSelectedDataChanged(data());
  }
}

// Moving to another display takes the raw view out of the old one, and init() then makes a new
// view there. Setting the same display again keeps the existing view.
void RawDataController::setDisplay(DisplayWidgetMulti* display) {
  if (m_display && m_rawView && display != m_display) {
    m_rawView->removeInteractiveObject(m_viewName.get());
    m_display->removeView(m_rawView);
    m_rawView = nullptr;
  }
  m_display = display;
  init();
}

ImageView2D* RawDataController::bmodeView() const { return m_display ? m_display->view2D(0) : nullptr; }

ImageView2D* RawDataController::viewOf(int column) const { return column == kBModeColumn ? bmodeView() : m_rawView; }

void RawDataController::followDisplayInBModeView() {
  ImageView2D* view = bmodeView();
  if (view && view->hasOwnData())
    view->showDisplayData(m_display->data());
}

// Asks the view first, since the display may have changed its content without this panel. When
// there is no view, the list last passed to showInView() stands in for it.
DataList RawDataController::visibleData(int column) const {
  const ImageView2D* view = viewOf(column);
  return view ? view->visibleData() : m_visible.at(column);
}

void RawDataController::removeFanOverlay() {
  if (!m_fanOverlay)
    return;
  // The view holds a plain pointer to the overlay, so it has to let go before the reset destroys
  // the object.
  if (ImageView2D* view = bmodeView())
    view->removeObject(m_fanOverlay.get());
  m_fanOverlay.reset();
  if (m_display)
    m_display->updateViews();
}

void RawDataController::dropAlgorithm() {
  if (!m_algorithm)
    return;
  // The set is reached through the algorithm, so this must come before the reset. It also ends the
  // frame following set up in connectFrameSelection().
  m_algorithm->bmodeSet().signalSelectionChanged.disconnect(this);
  m_algorithm.reset();
}

// Rebuilds the panel only when the B-mode set or the label map differs from the current one. An
// incompatible selection drops the algorithm and hides the raw view, and a disabled panel ignores
// selections altogether.
void RawDataController::onSelectedDataChanged(const DataList& data) {
  if (m_ui->checkBoxDisable->isChecked())
    return;
  Algorithm* made = nullptr;
  if (!RawDataAlgorithm::createCompatible(data, &made)) {
    removeFanOverlay();
    dropAlgorithm();
    followDisplayInBModeView();
    if (m_rawView)
      m_rawView->setVisible(false);
  } else {
    // Owns the new algorithm from here on; when the selection turns out to be the same, the
    // candidate is simply discarded and the running algorithm keeps its table and conversions.
    std::unique_ptr<RawDataAlgorithm> candidate(static_cast<RawDataAlgorithm*>(made));
    const bool same = m_algorithm && &m_algorithm->bmodeSet() == &candidate->bmodeSet() &&
                      m_algorithm->labelMap() == candidate->labelMap();
    if (!same) {
      removeFanOverlay();
      dropAlgorithm();
      m_algorithm = std::move(candidate);
      // Computing comes first because it updates the frame geometry, which the conversions for the
      // table, the overlay and the mirrored points all depend on.
      computeThroughGate(*m_algorithm);
      createTable();
      onShowFrameGeometry(m_ui->checkBoxShowFrameGeometry->isChecked());
      connectFrameSelection();
      mirrorAnnotations();
      m_ui->pushButtonSegment->setText(m_algorithm->labelMap() ? "Edit Segmentation" : "Segment");
      if (m_algorithm->labelMap())
        setItemChecked(segmentationRow(), kRawColumn, true);  // signals on: the handler shows it
    }
  }
  m_ui->groupBoxVisualization->setEnabled(m_algorithm != nullptr);
  m_ui->groupBoxActions->setEnabled(m_algorithm != nullptr);
  // An overlay that is still there follows the current geometry, and is hidden rather than
  // destroyed when the set has none.
  if (m_fanOverlay) {
    const auto* metadata =
      m_algorithm ? m_algorithm->bmodeSet().components().get<FrameGeometryMetadata>() : nullptr;
    if (metadata && metadata->frameGeometry())
      m_fanOverlay->updatePoints(*metadata->frameGeometry());
    else
      m_fanOverlay->setVisible(false);
  }
}

// A single frame leaves nothing to follow. If the set already stands on a later frame, the raw
// sets are brought in line at once instead of waiting for the next change.
void RawDataController::connectFrameSelection() {
  SharedImageSet& bmode = m_algorithm->bmodeSet();
  if (bmode.size() < 2)
    return;
  bmode.signalSelectionChanged.connect(this, [this](Data*) { onSelectionChanged(); });
  if (bmode.focus() >= 1)
    onSelectionChanged();
}

// The label map takes the last row. The result is -1 without one, which equals no real row, so
// callers can compare against it without a separate test.
int RawDataController::segmentationRow() const {
  if (!m_algorithm || !m_algorithm->labelMap())
    return -1;
  return m_ui->tableWidgetData->rowCount() - 1;
}

// Changing the state fires itemChanged and so runs onTableItemChanged(), unless the caller blocks
// the table's signals. Rows out of range, such as the -1 of segmentationRow(), are ignored.
void RawDataController::setItemChecked(int row, int column, bool checked) {
  if (row < 0 || row >= m_ui->tableWidgetData->rowCount())
    return;
  if (QTableWidgetItem* item = m_ui->tableWidgetData->item(row, column))
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Row 0 is the B-mode set, rows 1 and up are the component's images in order, and the label map
// comes last. With two raw images and a label map the rows are 0, 1 and 2, and 3 for the
// segmentation. setForCell() and exportedSet() rely on this order when they read image row - 1.
void RawDataController::createTable() {
  QTableWidget* table = m_ui->tableWidgetData;
  {
    // Filling the cells would otherwise fire itemChanged for a table that is only half built.
    const QSignalBlocker blocker(table);
    table->clear();
    table->setColumnCount(3);
    table->setHorizontalHeaderLabels({"B-Mode", "Raw", "Name"});
    std::vector<std::pair<SharedImageSet*, QString>> rows;
    rows.emplace_back(&m_algorithm->bmodeSet(), QString::fromStdString(m_algorithm->bmodeSet().name()));
    for (const auto& set : m_algorithm->rawComponent()->images)
      rows.emplace_back(set.get(), QString::fromStdString(set->name()));
    const int firstAfterRaw = static_cast<int>(rows.size());
    if (m_algorithm->labelMap())
      rows.emplace_back(m_algorithm->labelMap(), QString("Segmentation"));
    m_bmodeRow = 0;
    // The raw row chosen earlier survives a rebuild as long as it still names an image. With row 3
    // chosen and a new component of two images, firstAfterRaw is 3, so the choice falls back to
    // row 1. A value of -1, meaning nothing chosen, stays.
    if (m_rawRow >= firstAfterRaw)
      m_rawRow = 1;
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      const bool segmentation = m_algorithm->labelMap() && r == firstAfterRaw;
      table->setItem(r, kBModeColumn, makeCheckItem(r == m_bmodeRow || segmentation));
      // The segmentation starts unticked in the raw column, so that ticking it later is a real
      // change and triggers the conversion.
      table->setItem(r, kRawColumn, makeCheckItem(r == m_rawRow && !segmentation));
      auto* name = new QTableWidgetItem(rows[r].second);
      name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      table->setItem(r, 2, name);
    }
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
  }
  // Earlier conversions leave the views with the table that made them.
  for (size_t slot = 0; slot < m_convertedSets.size(); ++slot)
    if (m_convertedSets[slot])
      for (int column : {kBModeColumn, kRawColumn})
        if (const DataList shown = visibleData(column); shown.contains(m_convertedSets[slot].get()))
          showInView(column, shown.without(m_convertedSets[slot].get()));
  // Clearing destroys the conversions, so it has to follow the loop that takes them out of the
  // views. The list then gets one empty slot per row, which setForCell() fills on demand.
  m_convertedSets.clear();
  m_convertedSets.resize(table->rowCount());
  // Row 0 is checked in "B-Mode": the B-mode view shows the selection, as the display has it.
  m_visible[kBModeColumn] = {&m_algorithm->bmodeSet()};
  followDisplayInBModeView();

  // Counts the B-mode row and the images without the segmentation. With an empty component this is
  // 1, so a chosen row 1 is skipped instead of reading an image that does not exist.
  const int rawRows = 1 + static_cast<int>(m_algorithm->rawComponent()->images.size());
  if (m_rawRow >= 0 && m_rawRow < rawRows) {
    if (SharedImageSet* shown = setForCell(m_rawRow, kRawColumn)) {
      showInView(kRawColumn, {shown});
      if (m_rawView)
        m_rawView->setVisible(true);
    }
  }
  m_ui->pushButtonSegment->setEnabled(true);
  onTableSelectionChanged();
}

// Gives the set to show in a cell, converting it when its own layout is not the column's. The
// conversions belong to the row's slot in m_convertedSets, so the returned pointer is good only
// until that slot is replaced, moved out or cleared. Null means that there is no algorithm or that
// the conversion gave nothing.
SharedImageSet* RawDataController::setForCell(int row, int column) {
  if (!m_algorithm)
    return nullptr;
  const bool toRaw = column == kRawColumn;
  if (row == segmentationRow()) {
    if (!toRaw)
      return m_algorithm->labelMap();
    // The label map is converted afresh on each call, because its pixels may have been edited
    // since the last one. Storing the result destroys the previous conversion.
    m_convertedSets[row] = m_algorithm->convert(m_algorithm->labelMap(), true);
    return m_convertedSets[row].get();
  }
  SharedImageSet* set = row == 0 ? &m_algorithm->bmodeSet() : m_algorithm->rawComponent()->images[row - 1].get();
  // Row 0 is in B-mode layout and the image rows are in raw layout. Row 0 in the B-mode column
  // gives true != false and an image row in the raw column gives false != true, so both return the
  // set itself. The two other pairings go on to the conversion.
  if ((row == 0) != toRaw)
    return set;  // already in the column's layout
  // Image conversions are kept for the life of the table. A failed one leaves the slot empty and
  // is tried again on the next call.
  if (!m_convertedSets[row])
    m_convertedSets[row] = m_algorithm->convert(set, toRaw);
  return m_convertedSets[row].get();
}

void RawDataController::showInView(int column, const DataList& data) {
  m_visible[column] = data;
  if (ImageView2D* view = viewOf(column))
    view->setVisibleData(data);
}

// Within a column the image rows act like radio buttons, with one ticked at most, while the
// segmentation is ticked on its own and lies beside the image. The row of the ticked image is kept
// in m_bmodeRow or m_rawRow, with -1 for none.
void RawDataController::onTableItemChanged(QTableWidgetItem* item) {
  const int column = item->column();
  if (column != kBModeColumn && column != kRawColumn)
    return;
  const int row = item->row();
  const bool segmentation = row == segmentationRow();
  int& columnRow = column == kBModeColumn ? m_bmodeRow : m_rawRow;
  // What the view shows, label maps the display put there included.
  DataList list = visibleData(column);
  // Remembered before the list is emptied, so that a label map shown with the old image can be put
  // back beside the new one.
  SharedImageSet* labels = firstLabelMap(list);
  if (item->checkState() == Qt::Checked) {
    if (!segmentation) {
      {
        // Without the blocker, unticking the former row would run this handler again, which would
        // clear columnRow and empty the view in the middle of the switch.
        const QSignalBlocker blocker(m_ui->tableWidgetData);
        if (columnRow >= 0 && columnRow != row)
          setItemChecked(columnRow, column, false);
        columnRow = row;
      }
      if (!m_algorithm)
        return;
      list = DataList();
    } else if (!m_algorithm) {
      return;
    }
    SharedImageSet* shown = setForCell(row, column);
    if (!shown) {
      Log::log(4, kRawPanelLogCategory, "Cannot perform scan conversion. Possibly the frame geometry is falsely detected.");
      return;
    }
    // Taking the set out before adding it keeps it from being listed twice when the view already
    // shows it.
    list = list.without(shown);
    list.add(shown);
    if (labels && labels != shown && !segmentation)
      list.add(labels);
    showInView(column, list);
    if (column == kRawColumn && m_rawView)
      m_rawView->setVisible(true);
  } else if (item->checkState() == Qt::Unchecked) {
    if (!list.empty()) {
      // The segmentation leaves by its pointer and the image by its position, since the branch
      // above builds the list with the image first and the label map after it.
      if (segmentation)
        list = labels ? list.without(labels) : list;
      else
        list = list.without(list[0]);
    }
    if (!segmentation)
      columnRow = -1;
    showInView(column, list);
    if (column == kRawColumn && list.empty() && m_rawView)
      m_rawView->setVisible(false);
  }
  updateDisplay();
  if (m_display)
    m_display->updateViews();
}

// Works in the opposite direction to onTableItemChanged(): the ticks of the B-mode column follow
// what the view shows. Signals are blocked so that a corrected tick does not push data back into
// the view. The B-mode set is recognised by its name, the label map by its pointer.
void RawDataController::onVisibleDataChanged(const DataList& data) {
  if (m_ui->checkBoxDisable->isChecked() || !m_algorithm)
    return;
  const QSignalBlocker blocker(m_ui->tableWidgetData);
  const std::string& bmodeName = m_algorithm->bmodeSet().name();
  const bool bmodeVisible =
    std::any_of(data.begin(), data.end(), [&](Data* d) { return d && d->name() == bmodeName; });
  if (bmodeVisible && m_bmodeRow == -1) {
    setItemChecked(0, kBModeColumn, true);
    m_bmodeRow = 0;
  } else if (!bmodeVisible && m_bmodeRow == 0) {
    setItemChecked(0, kBModeColumn, false);
    m_bmodeRow = -1;
  }
  SharedImageSet* labels = m_algorithm->labelMap();
  if (labels && std::find(data.begin(), data.end(), labels) != data.end()) {
    m_ui->pushButtonSegment->setEnabled(true);
    setItemChecked(segmentationRow(), kBModeColumn, true);
  } else {
    // Segmenting needs an image in the B-mode column, so the button goes off when none is ticked
    // and the label map is not shown either.
    m_ui->pushButtonSegment->setEnabled(m_bmodeRow != -1);
    if (labels)
      setItemChecked(segmentationRow(), kBModeColumn, false);
  }
}

// Moves the raw sets that have fewer frames to the frame matching the B-mode focus. Sets with
// fewer than two frames keep their focus.
void RawDataController::onSelectionChanged() {
  if (!m_algorithm)
    return;
  const SharedImageSet& bmode = m_algorithm->bmodeSet();
  const int n = bmode.size();
  const int f = bmode.focusFrame();
  const auto& rawSets = m_algorithm->rawSets();
  for (int i = 0; i < static_cast<int>(rawSets.size()); ++i) {
    SharedImageSet& raw = *rawSets[i];
    const int m = raw.size();
    if (m < 2)
      continue;
    // Number of B-mode frames per raw frame. With n = 100 and m = 11 it is 100 / 10 = 10, so focus
    // 37 gives raw frame 3 for the first set. A result of 1 or less means that the raw set has too
    // many frames for this grouping, and its focus is left alone.
    const int k = m > 2 ? n / (m - 1) : n;
    if (k <= 1)
      continue;
    // The set's index i shifts the step: at focus 30 with k = 10 the first set is on frame 3 and
    // the second on 29 / 10 = 2. The upper limit is needed when the division above rounds down: n
    // = 14 and m = 6 give k = 2, and focus 13 would reach frame 6 where 5 is the last.
    raw.setFocus(std::min(m - 1, std::max(0, (f - i) / k)));
  }
}

bool RawDataController::isLabelInRaw() const {
  if (!m_algorithm || !m_algorithm->labelMap())
    return false;
  const QTableWidgetItem* item = m_ui->tableWidgetData->item(segmentationRow(), kRawColumn);
  return item && item->checkState() == Qt::Checked;
}

std::vector<Eigen::Vector3d> RawDataController::mappedToRaw(const std::vector<Eigen::Vector3d>& points) const {
  std::vector<Eigen::Vector3d> mapped;
  for (const Eigen::Vector3d& p : points)
    mapped.push_back(m_algorithm ? m_algorithm->convert(p, true) : p);
  return mapped;
}

// A twin made from a stored landmark has no source, hence the null test before disconnecting. Each
// twin leaves the raw view before the list destroys it.
void RawDataController::clearTwins() {
  for (auto& [source, twin] : m_twins) {
    if (source)
      const_cast<GlPointBasedAnnotation*>(source)->signalPointsChanged.disconnect(this);
    if (m_rawView)
      m_rawView->removeInteractiveObject(twin.get());
  }
  m_twins.clear();
}

// With a main window the annotations come from its model and pass through onAnnotationAdded().
// Without one, the stored landmarks are drawn as fixed points with a null source, since there is
// no annotation whose edits they could follow.
void RawDataController::mirrorAnnotations() {
  clearTwins();
  if (mainWindowBase()) {
    for (InteractiveObject* object : mainWindowBase()->annotationModel().getAnnotations(&m_algorithm->bmodeSet(), true))
      onAnnotationAdded(object);
    return;
  }
  SharedImageSet& bmode = m_algorithm->bmodeSet();
  // The storage is looked for first, so getOrCreate() below runs only on a set that already
  // carries one.
  if (!bmode.components().get<PointsStorageComponent>() || !m_rawView)
    return;
  const PointsOnImage& landmarks = PointsOnImage::getOrCreate(bmode, "Landmarks");
  for (size_t i = 0; i < landmarks.size(); ++i) {
    auto point = std::make_unique<GlPoint>();
    point->setPoints({m_algorithm->convert(landmarks.imagePoint(i).position, true)});
    auto twin = std::make_unique<InteractiveObject>(point.release(), nullptr, true);
    m_rawView->addInteractiveObject(twin.get());
    m_twins.emplace_back(nullptr, std::move(twin));
  }
}

void RawDataController::onAnnotationAdded(InteractiveObject* object) {
  if (!m_algorithm || !mainWindowBase() || !m_rawView || !object)
    return;
  // The model reports annotations of all datasets, and only those on this panel's B-mode set have
  // a place in the raw view.
  if (mainWindowBase()->annotationModel().getParentDataset(object) != &m_algorithm->bmodeSet())
    return;
  auto* source = dynamic_cast<GlPointBasedAnnotation*>(object->object());
  if (!source)
    return;
  std::unique_ptr<GlPointBasedAnnotation> annotation = makeTwinAnnotation(*source);
  if (!annotation)
    return;
  // Disconnecting first leaves a single connection per source, even if the same annotation is
  // reported again.
  source->signalPointsChanged.disconnect(this);
  source->signalPointsChanged.connect(this, &RawDataController::onPointsChanged);
  annotation->setColor(source->color());
  annotation->setPoints(mappedToRaw(source->points()));
  auto twin = std::make_unique<InteractiveObject>(annotation.release(), nullptr, true);
  m_rawView->addInteractiveObject(twin.get());
  m_twins.emplace_back(source, std::move(twin));
}

void RawDataController::onPointsChanged(const GlPointBasedAnnotation* source) {
  // The cast holds because every twin is built around a point-based annotation. Landmark twins
  // have a null source and are passed over.
  for (auto& [twinSource, twin] : m_twins)
    if (twinSource == source)
      static_cast<GlPointBasedAnnotation*>(twin->object())->setPoints(mappedToRaw(source->points()));
}

void RawDataController::onAnnotationRemoved(InteractiveObject* object) {
  if (!object)
    return;
  const auto* source = dynamic_cast<const GlPointBasedAnnotation*>(object->object());
  for (auto it = m_twins.begin(); it != m_twins.end();) {
    if (source && it->first == source) {
      if (m_rawView)
        m_rawView->removeInteractiveObject(it->second.get());
      // Erasing invalidates the iterator, so the loop continues from the one that erase returns
      // and advances by itself only when nothing was removed.
      it = m_twins.erase(it);
    } else {
      ++it;
    }
  }
}

void RawDataController::onUpdateLabel() {
  if (!isLabelInRaw())
    return;
  const int row = segmentationRow();
  // The old conversion is taken out of the list first, because setForCell() destroys it when it
  // stores the new one. If the new conversion gives nothing, the raw view goes on without the
  // label map.
  DataList list = visibleData(kRawColumn).without(m_convertedSets[row].get());
  if (SharedImageSet* converted = setForCell(row, kRawColumn))
    list.add(converted);
  showInView(kRawColumn, list);
}

// An existing overlay is only made visible again; a new one needs an algorithm, a B-mode view and
// a frame geometry. Without a geometry nothing is drawn, though the box stays ticked.
void RawDataController::onShowFrameGeometry(bool show) {
  ImageView2D* view = bmodeView();
  if (show && m_fanOverlay) {
    m_fanOverlay->setVisible(true);
  } else if (show && m_algorithm && view) {
    const auto* metadata = m_algorithm->bmodeSet().components().get<FrameGeometryMetadata>();
    if (metadata && metadata->frameGeometry()) {
      m_fanOverlay = std::make_unique<GlFanGeometry>(*metadata->frameGeometry());
      view->addObject(m_fanOverlay.get());
    }
  } else if (!show) {
    removeFanOverlay();
  }
  if (m_display)
    m_display->updateViews();
}

// Disabling drops the algorithm, so enabling again finds none and onSelectedDataChanged() rebuilds
// everything from the current selection.
void RawDataController::onDisable(bool disabled) {
  if (!disabled) {
    if (mainWindowBase())
      onSelectedDataChanged(mainWindowBase()->selectedData());
    return;
  }
  removeFanOverlay();
  dropAlgorithm();
  if (m_rawView)
    m_rawView->setVisible(false);
  m_ui->groupBoxVisualization->setEnabled(false);
  m_ui->groupBoxActions->setEnabled(false);
  const QSignalBlocker blocker(m_ui->tableWidgetData);
  m_ui->tableWidgetData->setRowCount(0);
}

void RawDataController::onTableSelectionChanged() {
  const bool any = !m_ui->tableWidgetData->selectedItems().isEmpty();
  m_ui->pushButtonExportSelectionBMode->setEnabled(any);
  m_ui->pushButtonExportSelectionRaw->setEnabled(any);
}

// The B-mode set and the label map are copied for B-mode space and converted for raw space; for
// the image rows it is the other way round. Copies of the first two lose their raw data component,
// so an export does not carry the raw sets along. Null means the conversion gave nothing.
std::unique_ptr<SharedImageSet> RawDataController::exportedSet(int row, bool toRaw) const {
  if (row == 0 || row == segmentationRow()) {
    const SharedImageSet& set = row == 0 ? m_algorithm->bmodeSet() : *m_algorithm->labelMap();
    std::unique_ptr<SharedImageSet> result = toRaw ? m_algorithm->convert(&set, true) : copyWithoutRawData(set);
    if (result)
      if (auto* raw = result->components().get<RawDataComponent>())
        result->components().remove(raw);
    return result;
  }
  const SharedImageSet* set = m_algorithm->rawComponent()->images[row - 1].get();
  return toRaw ? set->clone() : m_algorithm->convert(set, false);
}

void RawDataController::exportSelection(bool toRaw) {
  if (!m_algorithm || !mainWindowBase())
    return;
  // A set holds each row once, however many of its cells are selected, and gives the exports in
  // table order.
  std::set<int> rows;
  for (const QTableWidgetItem* item : m_ui->tableWidgetData->selectedItems())
    rows.insert(item->row());
  // Everything is made before the first item joins the data model, since adding data may
  // change the selection and with it this panel's algorithm.
  OwningDataList exports;
  for (int row : rows) {
    if (std::unique_ptr<SharedImageSet> set = exportedSet(row, toRaw))
      exports.add(std::move(set));
    else
      Log::log(4, kRawPanelLogCategory, "Cannot perform scan conversion. Possibly the frame geometry is falsely detected.");
  }
  mainWindowBase()->addData(std::move(exports));
}

void RawDataController::onExportBMode() { exportSelection(false); }

void RawDataController::onExportRaw() { exportSelection(true); }

// Opens the segmentation panel on the image ticked in the B-mode column, creating a label map when
// there is none yet. The sets are held in local variables because selecting data replaces
// m_algorithm halfway through.
void RawDataController::onSegment() {
  if (!m_algorithm || !mainWindowBase())
    return;
  MainWindowBase* window = mainWindowBase();
  if (m_bmodeRow == -1) {
    Log::log(3, kRawPanelLogCategory, "Please select visible data for the b-mode view to segment.");
    return;
  }
  // For an image row the conversion lands in the row's slot, from which it is moved into the data
  // model below. The slot is empty afterwards, so the next table rebuild does not destroy the set
  // being segmented.
  SharedImageSet* image = m_bmodeRow == 0 ? &m_algorithm->bmodeSet() : setForCell(m_bmodeRow, kBModeColumn);
  if (!image)
    return;  // the row's conversion gave nothing: there is nothing to segment
  SharedImageSet* bmode = &m_algorithm->bmodeSet();
  Data* labels = m_algorithm->labelMap();
  // The data added here is selected below, together with the B-mode set, in one step.
  const unsigned oldOptions = window->options();
  window->setOptions(oldOptions & ~MainWindowBase::SelectAddedData);
  // Restores the window's options on every way out, including the early return when the panel
  // cannot be made.
  const auto restoreOptions = qScopeGuard([window, oldOptions] { window->setOptions(oldOptions); });
  // Selecting rebuilds this panel's algorithm and table and drops the table's conversions: a
  // converted image to segment lives on in the data model, where the segmentation panel finds it.
  if (m_bmodeRow != 0)
    image = static_cast<SharedImageSet*>(window->addData(std::move(m_convertedSets[m_bmodeRow])));
  const bool newLabels = !labels;
  if (newLabels) {
    std::unique_ptr<SharedImageSet> created = Seg::createCompatibleLabelMap(*image);
    created->setName(image->name() + " Segmentation");
    labels = window->addData(std::move(created));
  }
  // An existing label map on the B-mode set itself is already selected, so nothing needs
  // rebuilding. Otherwise the direct call brings this panel up to date, and if the selection has
  // already reached it, the same pair of sets is found and the algorithm stays.
  if (newLabels || image != bmode) {
    const DataList selection{bmode, labels};
    window->setSelectedData(selection);
    onSelectedDataChanged(selection);
  }
  const DataList segmentationData{image, labels};
  std::unique_ptr<Algorithm> panel = FactoryRegistry::instance().instantiateAlgorithm(kSegmentationPanelId, segmentationData);
  if (!panel) {
    Log::log(4, kRawPanelLogCategory, "The annotation plugin seems to be missing.");
    return;
  }
  window->openAlgorithm(std::move(panel));
  QObject* controller = window->controller(kSegmentationPanelId);
  // The signal is looked up by name at run time, since the controller is known here only as a
  // QObject. Once connected, each label edit converts the label map again for the raw view.
  if (controller && controller->metaObject()->indexOfSignal("labelContentChanged()") >= 0)
    connect(controller, SIGNAL(labelContentChanged()), this, SLOT(onUpdateLabel()));
}

}  // namespace Velkaron::US
