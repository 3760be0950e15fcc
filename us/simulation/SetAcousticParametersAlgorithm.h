#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"
#include "us/simulation/AcousticParametersDataComponent.h"

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Gives every label of a label map an acoustic medium ("Ultrasound;Acoustic Properties").
///
/// Keeps a working `AcousticParametersDataComponent` in step with the label map: it starts as a
/// copy of the map's own component (when there is one) and follows its changes, and takes the
/// map's labels (names, new and vanished labels). Its configuration is the working
/// component's block. compute() copies the working component onto the label map (creating the
/// map's component when missing) and logs what that changed, label by label: the medium and
/// the values set and, where only the medium changed, the values kept from before (a
/// configuration that names a medium alone changes nothing else, as the panel's medium box
/// does). It sets no status of its own and hands out nothing.
class VELKARON_US_EXPORT SetAcousticParametersAlgorithm : public Algorithm {
public:
  /// Exactly one label map (modality 8) carrying a LabelDataComponent.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Works on `labelMap` (not owned; it must outlive the algorithm).
  explicit SetAcousticParametersAlgorithm(SharedImageSet& labelMap);
  ~SetAcousticParametersAlgorithm() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  std::string inputsChanged() const override;

  /// (Re)connects the working component to the label map's own component and copies it.
  void connectionToImageDC();

  SharedImageSet& labelMap() const { return m_labelMap; }
  AcousticParametersDataComponent& workingComponent() { return m_working; }
  const AcousticParametersDataComponent& workingComponent() const { return m_working; }

private:
  void disconnectFromImageDC();

  SharedImageSet& m_labelMap;
  AcousticParametersDataComponent m_working;
  /// The label map's component and the id of the connection to its change signal.
  AcousticParametersDataComponent* m_connected = nullptr;
  int m_connection = -1;
};

}  // namespace Velkaron::US
