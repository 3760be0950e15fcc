#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <QMap>
#include <QModelIndex>

#include <memory>

class QAction;
class QMenu;
class QPoint;
class Ui_NeedleSweepCalibrationController;

namespace Velkaron {
class GlLine;
class InteractiveObject;
}  // namespace Velkaron

namespace Velkaron::US {

class NeedleSweepCalibrationAlgorithm;
class PointsOnSweepManipulator;

/// The panel of the needle calibration: the user marks the needle tip on frames of the sweep
/// (one mark per frame, a new mark replacing the old one), sees the marked frames listed
/// ("Frame 0007" for frame index 6), calibrates by hand or after every change ("Auto
/// calibrate", from four marks on), reads the mean residual and can restore the calibration
/// the sweep had when the algorithm was made.
///
/// While the user browses the frames, the tracked needle is drawn in the first 2D view as a red
/// line 50 mm long from its tip along its axis, thinner the farther the tip lies from the
/// image plane.
class VELKARON_US_EXPORT NeedleSweepCalibrationController : public AlgorithmController {
  Q_OBJECT

public:
  explicit NeedleSweepCalibrationController(NeedleSweepCalibrationAlgorithm* algorithm);
  ~NeedleSweepCalibrationController() override;

  void init() override;

  /// Draws the needle for the sweep's focus frame, or hides it where the needle is not tracked.
  void selectionChanged();
  /// Keeps the list in step after points were removed: one item per frame that has a point.
  void onPointsRemoved(int first, int end);
  /// Offers "Go to" and "Remove" when exactly one listed frame is selected.
  void contextMenuCreate(QMenu& menu, const QModelIndex& index);
  /// "Cancel" and no clearing or calibrating while a point is being placed.
  void updateButtons(bool adding);
  /// Asks for the residual to be shown again, from whatever thread changed it.
  void onAlgorithmErrorChanged();

  PointsOnSweepManipulator& pointTool() const { return *m_pointTool; }
  /// The needle line drawn in the 2D view.
  GlLine& needleLine() const { return *m_needleLine; }
  const QMap<QString, QAction*>& actions() const { return m_actions; }

public Q_SLOTS:
  void onAddPoint();
  void onClear();
  void onCalibrate();
  void onUndoCalibrate();
  void onPointSizeChanged(int size);
  void onNewPointsCreated(int first, int end);
  void showContextMenu(const QPoint& position);
  void contextMenuEvaluate(QAction* action);
  void updateErrorLabel();

private:
  void addListItem(int frame);
  /// Calibrates, shows the needle and residual under the new calibration, allows the reset.
  void calibrationStep();
  /// The frame of the one selected list item, or -1 unless exactly one is selected.
  int selectedFrame() const;
  /// Removes the other points on the frame of point `kept`, so each frame keeps one mark.
  void removeOtherPointsOnFrame(int kept);
  bool autoCalibrationDue() const;

  std::unique_ptr<Ui_NeedleSweepCalibrationController> m_ui;
  NeedleSweepCalibrationAlgorithm* m_algorithm;
  std::unique_ptr<PointsOnSweepManipulator> m_pointTool;
  GlLine* m_needleLine;  // owned by m_needleOverlay
  std::unique_ptr<InteractiveObject> m_needleOverlay;
  QMap<QString, QAction*> m_actions;
};

}  // namespace Velkaron::US
