#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

class QCheckBox;
class QPushButton;

namespace Velkaron {
class DescriptorsRegistrationAlgorithm;
class DescriptorsRegistrationController;
class RegistrationReportLabel;
}

namespace Velkaron::US {

class UltrasoundDISARegistrationAlgorithm;

/// The panel of the DISA registration: the generic parameter panel, "Initialize Pose" (places
/// the ultrasound on the fixed volume) and "Advanced", which embeds the descriptor
/// registration's own panel in simplified mode (owned here, with point handlers on the sweep).
/// The last run's report shows below them until the next run.
/// The panel is reused while the algorithm keeps its descriptor registration and made again
/// when a preparation or run replaced it, so it never edits a registration that is gone.
class VELKARON_US_EXPORT UltrasoundDISARegistrationController : public DefaultAlgorithmController {
  Q_OBJECT
public:
  explicit UltrasoundDISARegistrationController(UltrasoundDISARegistrationAlgorithm* algorithm);
  ~UltrasoundDISARegistrationController() override;

  void init() override;
  void onAdvanced(bool on);
  /// Hands the algorithm the registration results of the first open "registration results"
  /// algorithm (none: no result is recorded), then runs it.
  int runAlgorithm() override;

  QPushButton* initializeButton() const { return m_initialize; }
  QCheckBox* advancedBox() const { return m_advanced; }
  DescriptorsRegistrationController* advancedPanel() const { return m_advancedPanel.get(); }

private:
  void showAdvancedPanel();
  void followNewRegistration();
  void createAdvancedPanel(std::shared_ptr<DescriptorsRegistrationAlgorithm> registration);
  void dropAdvancedPanel();

  UltrasoundDISARegistrationAlgorithm* m_algorithm;
  QPushButton* m_initialize = nullptr;
  QCheckBox* m_advanced = nullptr;
  /// Where the advanced panel shows: right under "Advanced".
  QWidget* m_advancedPlace = nullptr;
  RegistrationReportLabel* m_report = nullptr;
  std::unique_ptr<DescriptorsRegistrationController> m_advancedPanel;
  /// The registration the advanced panel edits, kept alive as long as the panel is.
  std::shared_ptr<DescriptorsRegistrationAlgorithm> m_advancedRegistration;
};

}  // namespace Velkaron::US
