#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Velkaron::US {

bool SetAcousticParametersAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set || set->modality() != Data::Modality::Label || !set->components().get<LabelDataComponent>())
    return false;
  if (out)
    *out = new SetAcousticParametersAlgorithm(*set);
  return true;
}

SetAcousticParametersAlgorithm::SetAcousticParametersAlgorithm(SharedImageSet& labelMap) : m_labelMap(labelMap) {
  const auto* labels = labelMap.components().get<LabelDataComponent>();
  connectionToImageDC();
  if (labels)
    m_working.updateLabels(*labels);
  else
    Log::error("", "Error creating SetAcousticParametersAlgorithm: sharedImageSet doe not contain LabelDataComponent.");
}

SetAcousticParametersAlgorithm::~SetAcousticParametersAlgorithm() { disconnectFromImageDC(); }

void SetAcousticParametersAlgorithm::configure(const Properties* p) { m_working.configure(p); }

void SetAcousticParametersAlgorithm::configuration(Properties* p) const { m_working.configuration(p); }

void SetAcousticParametersAlgorithm::disconnectFromImageDC() {
  // A component that left the label map's list may be gone: only one still there is touched.
  // (A destroyed component's signal has dropped the connection itself.)
  const std::vector<DataComponent*> present = m_labelMap.components().all();
  if (m_connected && std::find(present.begin(), present.end(), m_connected) != present.end())
    m_connected->signalChanged.disconnect(m_connection);
  m_connected = nullptr;
  m_connection = -1;
}

void SetAcousticParametersAlgorithm::connectionToImageDC() {
  auto* own = m_labelMap.components().get<AcousticParametersDataComponent>();
  disconnectFromImageDC();
  if (!own)
    return;
  // Tied to this algorithm as receiver: the connection goes when the algorithm does.
  m_connection = own->signalChanged.connect(this, [this] {
    if (const auto* current = m_labelMap.components().get<AcousticParametersDataComponent>())
      m_working = *current;
  });
  m_connected = own;
  m_working = *own;
}

void SetAcousticParametersAlgorithm::compute() {
  auto* own = m_labelMap.components().getOrCreate<AcousticParametersDataComponent>();
  *own = m_working;
  connectionToImageDC();
  signalOutputChanged();
}

}  // namespace Velkaron::US
