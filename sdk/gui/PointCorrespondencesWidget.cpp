/*
 * Fills a table with one row per point index and turns button clicks and cell edits into calls on
 * two point sets and their manipulators. An edit is written to the sets, not kept in the table;
 * the change comes back as a signal and refresh() builds the rows anew. For a placement,
 * startPointCreation() notes the set in m_armedSet, and onPointsAdded() later uses that note to
 * tell the user's point from points added by other means. Set 0 goes with the first manipulator
 * and set 1 with the second.
 */
#include "sdk/gui/PointCorrespondencesWidget.h"

#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/lib/PointsOnData.h"
#include "sdk/reg/PointCorrespondences.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace Velkaron {

PointCorrespondencesWidget::PointCorrespondencesWidget(PointCorrespondences& correspondences,
                                                       PointsOnDataManipulator& first, PointsOnDataManipulator& second,
                                                       QWidget* parent)
    : QWidget(parent), m_correspondences(correspondences), m_manipulators{&first, &second} {
  first.setNumberedLabels(true);
  second.setNumberedLabels(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_table = new QTableWidget(0, 3, this);
  m_table->setHorizontalHeaderLabels({"Use", "Name", "Error"});
  m_table->horizontalHeader()->setSectionResizeMode(NameColumn, QHeaderView::Stretch);
  m_table->verticalHeader()->setVisible(false);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_table->setColumnHidden(ErrorColumn, true);
  layout->addWidget(m_table);
  auto* buttons = new QHBoxLayout;
  m_addFirst = new QPushButton(this);
  m_addSecond = new QPushButton(this);
  m_remove = new QPushButton("Remove", this);
  for (QPushButton* button : {m_addFirst, m_addSecond, m_remove})
    buttons->addWidget(button);
  layout->addLayout(buttons);
  // Must follow the creation of both add buttons, whose texts it sets.
  setPointSetNames("First", "Second");

  connect(m_addFirst, &QPushButton::clicked, this, [this] { startPointCreation(0); });
  connect(m_addSecond, &QPushButton::clicked, this, [this] { startPointCreation(1); });
  connect(m_remove, &QPushButton::clicked, this, [this] { removeCurrentPair(); });
  connect(m_table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) { onItemChanged(item); });
  m_correspondences.signalCorrespondencesChanged.connect(this, [this] { refresh(); });
  // The loop variable is captured by value, so each handler keeps its own set number. The reported
  // range is half-open: end is one past the last new point.
  for (int set = 0; set < 2; ++set)
    m_correspondences.pointHandler(set)->signalPointsAdded.connect(
        this, [this, set](int firstIndex, int end) { onPointsAdded(set, firstIndex, end); });
  // Shows the pairs that existed before the signals were connected.
  refresh();
}

PointCorrespondencesWidget::~PointCorrespondencesWidget() = default;

void PointCorrespondencesWidget::init(DisplayWidgetMulti* display) {
  for (PointsOnDataManipulator* manipulator : m_manipulators)
    manipulator->init(display);
}

void PointCorrespondencesWidget::setPointSetNames(const QString& first, const QString& second) {
  m_addFirst->setText("Add " + first + " Point");
  m_addSecond->setText("Add " + second + " Point");
}

void PointCorrespondencesWidget::setShowRankError(bool show) {
  m_showRankError = show;
  m_table->setColumnHidden(ErrorColumn, !show);
  refresh();
}

void PointCorrespondencesWidget::exportPoints(AnnotationModel* model) {
  for (PointsOnDataManipulator* manipulator : m_manipulators)
    manipulator->exportPoints(model);
}

void PointCorrespondencesWidget::startPointCreation(int set) {
  if (set != 0 && set != 1)
    return;
  // Noted before the manipulator is armed, so that the note is in place whenever the point
  // arrives.
  m_armedSet = set;
  m_manipulators[set]->startPointCreation();
}

void PointCorrespondencesWidget::refresh() {
  // Writing cells would emit itemChanged, and onItemChanged() would write the half-built rows back
  // into the point sets.
  const QSignalBlocker blocker(m_table);
  const PointsOnData& first = *m_correspondences.pointHandler(0);
  const PointsOnData& second = *m_correspondences.pointHandler(1);
  // The longer set decides: with three points in the first set and two in the second there are
  // three rows, and the third takes its name and check mark from the first set alone.
  const size_t rows = std::max(first.size(), second.size());
  m_table->setRowCount(int(rows));
  for (size_t row = 0; row < rows; ++row) {
    // A paired row reads both sets at this index below, so the correspondences must not count more
    // pairs than the shorter set has points.
    const bool paired = row < m_correspondences.size();
    const PointsOnData& owner = row < first.size() ? first : second;
    auto* use = new QTableWidgetItem;
    use->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    use->setCheckState((paired ? m_correspondences.isSelected(row) : owner.isSelected(row)) ? Qt::Checked : Qt::Unchecked);
    m_table->setItem(int(row), UseColumn, use);
    const std::string name = paired ? m_correspondences.name(row) : owner.name(row);
    m_table->setItem(int(row), NameColumn, new QTableWidgetItem(QString::fromStdString(name)));
    QString error = "-";
    // Three significant digits: points at (0, 0, 0) and (3, 4, 0) give "5 mm", a distance of
    // 12.3456 gives "12.3 mm".
    if (paired)
      error = QString::number((first.worldPoint(row) - second.worldPoint(row)).norm(), 'g', 3) + " mm";
    auto* errorItem = new QTableWidgetItem(error);
    // Leaving out Qt::ItemIsEditable makes the computed distance read-only, while the name cell
    // keeps the default flags and can be edited.
    errorItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    m_table->setItem(int(row), ErrorColumn, errorItem);
  }
}

void PointCorrespondencesWidget::onItemChanged(QTableWidgetItem* item) {
  // Read the item once: changing the first point set refreshes the table, which deletes it.
  const size_t row = size_t(item->row());
  const int column = item->column();
  const bool checked = item->checkState() == Qt::Checked;
  const std::string text = item->text().toStdString();
  // Both points of a pair get the same value, which keeps their names and use in step; a set
  // without a point at this row is skipped.
  for (int set = 0; set < 2; ++set) {
    PointsOnData& points = *m_correspondences.pointHandler(set);
    if (row >= points.size())
      continue;
    if (column == UseColumn)
      points.setSelected(row, checked);
    else if (column == NameColumn)
      points.setName(text, row);
  }
}

// Points the user placed through this widget are in use, and a pair they complete is named.
void PointCorrespondencesWidget::onPointsAdded(int set, int first, int end) {
  if (set != m_armedSet)
    return;
  // One click on an add button covers one report. Later additions to this set, from a file for
  // instance, keep their own state until the button is used again.
  m_armedSet = -1;
  PointsOnData& points = *m_correspondences.pointHandler(set);
  // The set's size is checked on each pass as well, so a range that reaches past the end is cut
  // short.
  for (int i = first; i < end && size_t(i) < points.size(); ++i) {
    points.setSelected(size_t(i), true);
    // Holds only once the partner exists, and a name already given is kept. Index 2 becomes
    // "Correspondence 3".
    if (size_t(i) < m_correspondences.size() && m_correspondences.name(size_t(i)).empty())
      m_correspondences.setName(size_t(i), "Correspondence " + std::to_string(i + 1));
  }
}

void PointCorrespondencesWidget::removeCurrentPair() {
  // Read once before anything is removed, since the first removal can rebuild the table and so
  // move the current row. It is -1 when no row is current.
  const int row = m_table->currentRow();
  if (row < 0)
    return;
  // An unpaired row exists in one set only, so each set is checked by itself.
  for (int set = 0; set < 2; ++set) {
    PointsOnData& points = *m_correspondences.pointHandler(set);
    if (size_t(row) < points.size())
      points.removePoint(size_t(row));
  }
}

}  // namespace Velkaron
