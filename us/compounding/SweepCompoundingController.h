#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

class Ui_SweepCompoundingController;
class QCheckBox;

namespace Velkaron::US {

class GlSweepCompounding;

/// The side panel of sweep compounding: method, bounding box, spacing, border blurring,
/// frame thickness (backward method only), background intensity and, for several sweeps,
/// one volume per sweep.
///
/// "Compute" copies the settings into the algorithm and runs it. On success the input sweeps
/// are hidden, the volume goes into the host's data list and the panel closes. On failure
/// the host's dialog says so, nothing is hidden or added and the panel stays open for
/// another try.
///
/// The blurring distance goes to the algorithm whenever its controls change; the panel opens
/// with blurring off, so a distance from an earlier configuration is cleared.
class VELKARON_US_EXPORT SweepCompoundingController : public AlgorithmController {
  Q_OBJECT
public:
  explicit SweepCompoundingController(GlSweepCompounding* algorithm);
  ~SweepCompoundingController() override;

  void init() override;

  /// The check box "Reconstruct the sweeps into individual volumes" (only with two or more
  /// inputs, after init), or null.
  QCheckBox* individualVolumesBox() const { return m_individualVolumes; }

public Q_SLOTS:
  void onSetMethod(int index);
  void onCompute();

protected:
  void handOver() override;

private:
  /// Sets or clears the blurring distance from the blurring controls.
  void applyBlending();
  /// Method, spacing, bounding box, frame thickness and background into the algorithm.
  void pushSettings();

  std::unique_ptr<Ui_SweepCompoundingController> m_ui;
  GlSweepCompounding* m_compounding;
  QCheckBox* m_individualVolumes = nullptr;
};

}  // namespace Velkaron::US
