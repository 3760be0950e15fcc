#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace Velkaron::US {

namespace {

/// A label map read from a file that names no labels (an .mha from a segmentation tool): an
/// 8-bit volume of the label or of no modality without a LabelDataComponent.
bool isUnnamedLabelMap(const SharedImageSet& set) {
  const MemImage* image = set.size() > 0 ? set.mem(-1) : nullptr;
  return (set.modality() == Data::Modality::Label || set.modality() == Data::Modality::None) && image &&
         image->descriptor().pixelType() == PixelType::UByte && image->descriptor().slices() > 1 &&
         !set.components().get<LabelDataComponent>();
}

/// The labels of an unnamed label map: every value its voxels hold, named "Label <value>".
LabelDataComponent unnamedLabels(const SharedImageSet& set) {
  LabelDataComponent labels;
  std::array<bool, 256> seen{};
  const MemImage& image = *set.mem(-1);
  const auto* voxels = static_cast<const uint8_t*>(image.data());
  for (size_t i = 0; i < image.descriptor().byteSize(); ++i)
    seen[voxels[i]] = true;
  for (int v = 0; v < 256; ++v)
    if (seen[static_cast<size_t>(v)])
      labels.setLabel(v, "Label " + std::to_string(v));
  return labels;
}

}  // namespace

bool SetAcousticParametersAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!set)
    return false;
  const bool named = set->modality() == Data::Modality::Label && set->components().get<LabelDataComponent>();
  if (!named && !isUnnamedLabelMap(*set))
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
  else if (isUnnamedLabelMap(labelMap))
    m_working.updateLabels(unnamedLabels(labelMap));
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
