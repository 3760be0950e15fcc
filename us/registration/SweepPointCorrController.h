#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <QString>

#include <memory>

class Ui_SweepPointCorrController;

namespace Velkaron {
class PointCorrespondences;
class PointCorrespondencesWidget;
class PointsOnImageManipulator;
class RegistrationReportLabel;
}  // namespace Velkaron

namespace Velkaron::US {

class PointsOnSweepManipulator;
class SweepPointCorrAlgorithm;

/// The panel "Sweep Point Correspondences": the user places paired landmarks on the sweep's
/// frames (green) and in the volume (red) with the correspondence list, registers the sweep by
/// them ("Register"), and exports them as annotations ("Export"). The main window's status bar
/// tells the state of the pairs (description()); every change of the pairs is announced through
/// penaltyChanged(), for a registration's penalty panel.
///
/// Opened on a sweep and a volume without landmarks, it turns their point annotations into
/// landmarks once (and removes those annotations). The last registration's report shows below
/// the buttons until the next one.
class VELKARON_US_EXPORT SweepPointCorrController : public AlgorithmController {
  Q_OBJECT
public:
  explicit SweepPointCorrController(SweepPointCorrAlgorithm* algorithm);
  ~SweepPointCorrController() override;

  void init() override;
  /// Shows description() in the status bar (or clears a message of this panel) and emits
  /// penaltyChanged().
  void updateError();

  /// "3 point correspondences, registration error 2.1 mm, residual error 0.4 mm, not on line 35 %",
  /// or "3 sweep points, 2 volume points, ..." while the sets differ; empty without points.
  static QString description(const PointCorrespondences& correspondences);

  PointCorrespondencesWidget& correspondenceList() const { return *m_list; }
  PointsOnSweepManipulator& sweepManipulator() const { return *m_sweepManipulator; }
  PointsOnImageManipulator& volumeManipulator() const { return *m_volumeManipulator; }

Q_SIGNALS:
  void penaltyChanged();

public Q_SLOTS:
  void onCompute();
  void onExportPoints();

private:
  void centreViewsOnVolume();
  void importAnnotations();

  std::unique_ptr<Ui_SweepPointCorrController> m_ui;
  SweepPointCorrAlgorithm* m_algorithm;
  std::unique_ptr<PointsOnSweepManipulator> m_sweepManipulator;
  std::unique_ptr<PointsOnImageManipulator> m_volumeManipulator;
  PointCorrespondencesWidget* m_list = nullptr;
  RegistrationReportLabel* m_report = nullptr;
};

}  // namespace Velkaron::US
