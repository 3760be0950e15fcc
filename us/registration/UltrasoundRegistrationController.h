#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <QPointer>

#include <memory>

class QLabel;
class QListWidget;
class QTabWidget;
class Ui_UltrasoundRegistrationController;

namespace Velkaron {
class Algorithm;
class Data;
class ImageRegistration;
class MainWindowBase;
class OptimizationDialog;
class Properties;
class PropertiesWidget;
class RegistrationReportLabel;
struct DeformationEvent;
}  // namespace Velkaron

namespace Velkaron::US {

class SweepRegPenaltyWidget;
class UltrasoundRegistrationAlgorithm;
class UltrasoundSweep;

/// The panel of "Ultrasound Registration": resolution, passes, initialisation and weighting
/// of the registration, the probe compression driven live with two sliders, the penalties of
/// open global-initialisation and point-correspondence panels, and "Compute", which records
/// the result with the workspace's registration results and shows the run's report below it
/// until the next run. While "Compute" is greyed out, a line below it says why.
///
/// "Advanced" exposes what the run would use: the "Local Rigid" image registration with its
/// optimiser in the host's optimisation dialog (computed alone), or the panel of the
/// slice-to-volume registration or of the global initialisation.
class VELKARON_US_EXPORT UltrasoundRegistrationController : public AlgorithmController {
  Q_OBJECT
public:
  explicit UltrasoundRegistrationController(UltrasoundRegistrationAlgorithm* algorithm);
  ~UltrasoundRegistrationController() override;

  void init() override;

  /// Offers `panel` (with its algorithm `module`) to the penalty box of every open ultrasound
  /// registration panel working on `sweep`.
  static void addRelatedController(MainWindowBase* mainWindow, UltrasoundSweep* sweep, AlgorithmController* panel,
                                   Algorithm* module);

  SweepRegPenaltyWidget* penaltyWidget() const { return m_penalty; }
  OptimizationDialog* optimizationDialog() const;
  /// The image registration computed alone in advanced mode, or null.
  ImageRegistration* advancedRegistration() const { return m_advancedRegistration; }
  /// The embedded panel of the slice-to-volume registration or global initialisation, or null.
  AlgorithmController* advancedController() const { return m_advancedController.get(); }

public Q_SLOTS:
  void onCompute();
  void onAdvanced(bool on);
  void onProbeComp(bool on);
  void onProbeCompParChanged();
  void onWeightingModeChanged();
  void onAlgorithmModeChanged() const;
  void onDeformationEvent(const Velkaron::DeformationEvent& event);
  void updatePars();

private:
  void showAlgorithmValues();
  void addWeightingItems();
  PropertiesWidget* addWeightingItem(const QString& name, int value, const Properties& block);
  void connectControls();
  void createOptimizationDialog();
  void addPassItems();
  void pairVolumePoints();
  void followDeformation();
  void onPropagationToggled(bool checked);
  void onInitializationChanged();
  void enterAdvanced();
  void leaveAdvanced();
  void handResultToRegistrationResults();
  /// Enables "Compute", or greys it out with `reason` shown below it and as its tool tip.
  void setComputeEnabled(bool enabled, const QString& reason = {}) const;

  std::unique_ptr<Ui_UltrasoundRegistrationController> m_ui;
  UltrasoundRegistrationAlgorithm* m_algorithm;
  // The first input as the user chose it: the sweep, or the 3D ultrasound volume. The
  // algorithm's own ultrasound volume is the compounded one during and after runs.
  Data* m_ultrasoundInput;
  SweepRegPenaltyWidget* m_penalty = nullptr;
  QPointer<OptimizationDialog> m_dialog;
  ImageRegistration* m_advancedRegistration = nullptr;
  std::unique_ptr<AlgorithmController> m_advancedController;
  PropertiesWidget* m_advancedProperties = nullptr;
  // Pages of the weighting tabs (owned there), present with a sweep.
  PropertiesWidget* m_segmentationEditor = nullptr;
  PropertiesWidget* m_landmarkEditor = nullptr;
  const void* m_connectedDeformation = nullptr;
  QLabel* m_computeReason = nullptr;
  RegistrationReportLabel* m_report = nullptr;
};

}  // namespace Velkaron::US
