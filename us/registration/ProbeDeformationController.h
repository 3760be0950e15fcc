#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;

namespace Velkaron {
struct DeformationEvent;
class SharedImage;
}  // namespace Velkaron

namespace Velkaron::US {

class ProbeDeformationAlgorithm;

/// The panel of the probe deformation: "Enable" puts the compression on the volume (computing
/// the skin distance volume the first time), the mode combo chooses its mode, and three sliders
/// drive the legacy parameters (amplitude x 100, propagation = non-linearity x 100, elevation =
/// 25 (1 / ratio - 1), the last effective in mode 2 only). Changes made elsewhere (optimisers,
/// other panels) move the sliders; the status bar shows the sweep's skin distance and angle.
class VELKARON_US_EXPORT ProbeDeformationController : public AlgorithmController {
  Q_OBJECT
public:
  explicit ProbeDeformationController(ProbeDeformationAlgorithm* algorithm);
  ~ProbeDeformationController() override;

  void init() override;

  QCheckBox* enableBox() const { return m_enable; }
  QComboBox* modeBox() const { return m_mode; }
  const std::vector<QSlider*>& sliders() const { return m_sliders; }
  const std::vector<QLabel*>& valueLabels() const { return m_values; }

  /// Shows a deformation's parameters on the sliders (ignored while the panel itself changes it).
  void onDeformationEvent(const DeformationEvent& event);
  void deformationChanged(const SharedImage* image);
  void updateStatistics();

public Q_SLOTS:
  void onEnable(bool on);
  void onModeChanged();
  void onUpdatePars();

private:
  /// Lends the algorithm to every global initialisation of the same sweep the main window
  /// holds; whether there was one.
  bool lendToGlobalInitialisations();
  void followDeformation();
  void showParameters();

  ProbeDeformationAlgorithm* m_probeAlgorithm;
  QCheckBox* m_enable = nullptr;
  QComboBox* m_mode = nullptr;
  std::vector<QSlider*> m_sliders;
  std::vector<QLabel*> m_values;
  bool m_updating = false;
  const void* m_followed = nullptr;
};

}  // namespace Velkaron::US
