#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GuiExport.h"

#include <QWidget>

class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace Velkaron {

class AnnotationModel;
class DisplayWidgetMulti;
class PointCorrespondences;
class PointsOnDataManipulator;

/// The list of point correspondences with its editing tools: one row per pair (a point without
/// its partner yet has a row too) with a check box for "in use", the pair's name (editable) and,
/// with setShowRankError(true), its distance. "Add <first> Point" and "Add <second> Point" arm
/// the placement of a new point in that set through its manipulator; a point placed so is in
/// use, and a pair it completes gets the name "Correspondence N" when it has none. "Remove"
/// removes the pair of the current row. In the views both points of a pair are labelled by
/// the pair's number, short enough not to pile up where pairs crowd a view.
///
/// Neither the correspondences nor the manipulators are owned; they must outlive the widget.
class VELKARON_GUI_EXPORT PointCorrespondencesWidget : public QWidget, public SignalReceiver {
public:
  PointCorrespondencesWidget(PointCorrespondences& correspondences, PointsOnDataManipulator& first,
                             PointsOnDataManipulator& second, QWidget* parent = nullptr);
  ~PointCorrespondencesWidget() override;

  /// Shows the points in the display's views (the manipulators' init).
  void init(DisplayWidgetMulti* display);
  /// Names of the two point sets as the buttons show them ("First" and "Second" by default).
  void setPointSetNames(const QString& first, const QString& second);
  void setShowRankError(bool show);
  bool showRankError() const { return m_showRankError; }
  /// Hands the points of both sets over to `model` as annotations; the sets are emptied.
  void exportPoints(AnnotationModel* model);
  /// Arms the placement of a point in set 0 (first) or 1 (second).
  void startPointCreation(int set);
  /// Rebuilds the rows from the correspondences.
  void refresh();

  QTableWidget* table() const { return m_table; }
  QPushButton* addButton(int set) const { return set == 0 ? m_addFirst : m_addSecond; }
  QPushButton* removeButton() const { return m_remove; }

  /// Table columns.
  enum Column : int { UseColumn = 0, NameColumn = 1, ErrorColumn = 2 };

private:
  void onItemChanged(QTableWidgetItem* item);
  void onPointsAdded(int set, int first, int end);
  void removeCurrentPair();

  PointCorrespondences& m_correspondences;
  PointsOnDataManipulator* m_manipulators[2];
  QTableWidget* m_table = nullptr;
  QPushButton* m_addFirst = nullptr;
  QPushButton* m_addSecond = nullptr;
  QPushButton* m_remove = nullptr;
  bool m_showRankError = false;
  int m_armedSet = -1;
};

}  // namespace Velkaron
