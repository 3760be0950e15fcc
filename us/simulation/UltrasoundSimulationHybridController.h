#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

class QMenu;
class Ui_UltrasoundSimulationHybridController;

namespace Velkaron::US {

class UltrasoundSimulationHybrid;

/// The panel of "Hybrid Ultrasound Simulation": every parameter of the simulation in a group
/// and five tabs (Ray, Conv., Post., AC.Prop. with the tissue editor, Slice), the embedded
/// synthetic sweep definition when there is no sweep, "Simulate Sweep", and "Copy
/// configuration" / "Paste configuration" in the panel's action menu (the configuration as
/// property-file text on the clipboard). Limits follow what the simulation traces: at least two
/// scan lines and elevation rays, an even Hilbert length.
class VELKARON_US_EXPORT UltrasoundSimulationHybridController : public AlgorithmController {
  Q_OBJECT
public:
  explicit UltrasoundSimulationHybridController(UltrasoundSimulationHybrid* algorithm, QWidget* parent = nullptr);
  ~UltrasoundSimulationHybridController() override;

  void init() override;
  void onAlgorithmParametersChanged() override;
  void fillActionMenu(QMenu* menu);
  AlgorithmController* sweepDefinitionPanel() const { return m_sweepPanel.get(); }

public Q_SLOTS:
  void updateAcParam();
  void updateGUI();
  void onParsChanged();
  void onComputeSweep();
  void onSaveAcParam();
  void onResetAcParam();
  void copyConfiguration();
  void pasteConfiguration();

private:
  int chosenMedium() const;
  void showStatus(const QString& text);
  void embedSweepDefinition();

  std::unique_ptr<Ui_UltrasoundSimulationHybridController> m_ui;
  UltrasoundSimulationHybrid* m_algorithm;
  bool m_updating = false;
  std::unique_ptr<AlgorithmController> m_sweepPanel;
};

}  // namespace Velkaron::US
