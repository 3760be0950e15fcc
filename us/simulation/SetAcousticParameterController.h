#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "us/UsExport.h"

#include <memory>

class Ui_SetAcousticParameterController;

namespace Velkaron::US {

class SetAcousticParametersAlgorithm;

/// The panel of the acoustic properties editor: pick a label, then its medium, speed of sound,
/// impedance and attenuation; "use default Values" gives the label the default tissue of its
/// medium (name included); "Assign to Image" copies the edited model onto the label map.
///
/// Every edit goes into the algorithm's working component at once; every change of that
/// component (edits, and changes that flow in from the label map) is shown again. The label
/// list is filled once, by init(). Labels with a negative value are listed but not editable.
class VELKARON_US_EXPORT SetAcousticParameterController : public AlgorithmController {
  Q_OBJECT
public:
  explicit SetAcousticParameterController(SetAcousticParametersAlgorithm* algorithm);
  ~SetAcousticParameterController() override;

  void init() override;

  /// The label value the selected entry of the label list names (the number before its ":"),
  /// 0 for text that is no number; negative means nothing to edit.
  int getCurrentLabelIndex() const;

public Q_SLOTS:
  void labelChanged();
  void mediumChanged();
  void speedOfSoundChanged();
  void impedanceChanged();
  void attenuationChanged();
  void useDefaultValuedClicked();
  void assignToImageClicked();

private:
  /// Runs `change` on a copy of the current label's entry and stores the result.
  template <typename Change>
  void editCurrent(Change change);

  std::unique_ptr<Ui_SetAcousticParameterController> m_ui;
  SetAcousticParametersAlgorithm* m_algorithm;
};

}  // namespace Velkaron::US
