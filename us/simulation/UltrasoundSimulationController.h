#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/UsExport.h"

#include <QPointer>

#include <memory>

class Ui_UltrasoundSimulationController;

namespace Velkaron {
class ImageView2D;
class DisplayWidgetMulti;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSimulation;
class UltrasoundSweep;

/// The panel of "Ultrasound Simulation": four sliders (attenuation, gain, noise strength, noise
/// size, in percent) that re-simulate at once, a 2D view of the simulated image added to the
/// display, "Simulate Sweep" (the simulated sweep joins the data), and, without a sweep, the
/// synthetic sweep panel embedded as "Ultrasound Sweep Definition". Without a sweep the
/// simulated frame follows the first slice view, re-simulating only when its plane changed.
class VELKARON_US_EXPORT UltrasoundSimulationController : public AlgorithmController {
  Q_OBJECT
public:
  explicit UltrasoundSimulationController(UltrasoundSimulation* algorithm, QWidget* parent = nullptr);
  ~UltrasoundSimulationController() override;

  void init() override;
  void selectionChanged();

  ImageView2D* simulationView() const { return m_view; }
  AlgorithmController* sweepDefinitionPanel() const { return m_sweepPanel.get(); }
  /// The image shown in the simulation view (a copy of the algorithm's result).
  SharedImageSet& shownImage() { return m_shown; }

public Q_SLOTS:
  void onParsChanged();
  void onViewUpdate();
  void onComputeSweep();

private:
  void connectSweep(UltrasoundSweep* sweep);
  void showResult();
  void embedSweepDefinition();

  std::unique_ptr<Ui_UltrasoundSimulationController> m_ui;
  UltrasoundSimulation* m_algorithm;
  QPointer<ImageView2D> m_view;
  QPointer<DisplayWidgetMulti> m_display;
  std::unique_ptr<AlgorithmController> m_sweepPanel;
  UltrasoundSweep* m_connectedSweep = nullptr;
  SharedImageSet m_shown;
};

}  // namespace Velkaron::US
