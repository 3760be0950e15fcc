#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

class Ui_SweepGlobalInitController;

namespace Velkaron {
class RegistrationReportLabel;
}

namespace Velkaron::US {

class PointsOnSweepManipulator;
class SweepGlobalInitAlgorithm;

/// The panel "Sweep Init 3D" of the sweep global initialisation: the anatomy to initialise by
/// (skin surface, prediction maps, orientation estimation, learned keypoints; the last
/// excludes the others), points marked on the sweep that belong to the third input's anatomy,
/// "US is moving", "Compute" and "Export" (the distance map and the steps' outputs into the
/// data model). A probe deformation the computation creates goes to the main window, which
/// opens it as an algorithm of its own. The last computation's report shows below the
/// controls until the next one.
class VELKARON_US_EXPORT SweepGlobalInitController : public AlgorithmController {
  Q_OBJECT
public:
  explicit SweepGlobalInitController(SweepGlobalInitAlgorithm* algorithm);
  ~SweepGlobalInitController() override;

  void init() override;
  QString title() const override { return "Sweep Init 3D"; }

  SweepGlobalInitAlgorithm* globalInit() const { return m_globalInit; }
  PointsOnSweepManipulator* pointsManipulator() const { return m_points.get(); }

Q_SIGNALS:
  /// After every computation; the registration penalty panel listens.
  void penaltyChanged();

public Q_SLOTS:
  void onCompute();
  /// The probe deformation lent by its panel is gone: the algorithm forgets it.
  void onDefDeleted();
  void onExportPoints();
  void onAddSweepPoints(bool on);

private:
  void showAlgorithmSwitches();
  void chooseVisibleAnatomy();
  void makeChoicesExclusive();
  void centerViewsOnVolume();
  void updateError();
  void adoptCreatedProbeDeformation();

  std::unique_ptr<Ui_SweepGlobalInitController> m_ui;
  std::unique_ptr<PointsOnSweepManipulator> m_points;
  SweepGlobalInitAlgorithm* m_globalInit;
  RegistrationReportLabel* m_report = nullptr;
};

}  // namespace Velkaron::US
