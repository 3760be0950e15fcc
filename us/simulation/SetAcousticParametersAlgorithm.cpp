#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

/// The labels of a label map: its own, or those of an unnamed one; nothing for other data.
std::optional<LabelDataComponent> labelsOf(const SharedImageSet& set) {
  if (const auto* labels = set.components().get<LabelDataComponent>())
    return *labels;
  if (isUnnamedLabelMap(set))
    return unnamedLabels(set);
  return std::nullopt;
}

/// How many changed labels compute() names one by one; one line counts the rest.
constexpr size_t kLabelsNamed = 20;

/// One line on what compute() set for a label: its medium and the values that changed and,
/// where the medium changed, the values kept from before beside the new medium's own
/// (choosing a medium changes the medium alone).
std::string describeChange(int label, const AcousticTissueParameters* before, const AcousticTissueParameters& after) {
  struct Quantity {
    const char* name;
    float AcousticTissueParameters::*value;
    const char* unit;
  };
  static const Quantity quantities[] = {{"speed of sound", &AcousticTissueParameters::speedOfSound, "m/s"},
                                        {"impedance", &AcousticTissueParameters::impedance, "g/(cm^2 s)"},
                                        {"attenuation", &AcousticTissueParameters::attenuation, "dB/(MHz cm)"}};
  const std::string medium = defaultMediumName(after.medium);
  const bool newMedium = !before || before->medium != after.medium;
  std::vector<std::string> set, kept;
  if (newMedium)
    set.push_back("medium " + medium + (before ? " (was " + defaultMediumName(before->medium) + ")" : ""));
  const AcousticTissueParameters defaults(after.medium);
  for (const Quantity& q : quantities) {
    const float now = after.*q.value;
    if (!before || before->*q.value != now)
      set.push_back(fmt::format("{} {:g} {}", q.name, now, q.unit) +
                    (before ? fmt::format(" (was {:g})", before->*q.value) : ""));
    else if (newMedium)
      kept.push_back(fmt::format("{} {:g} {} ({}'s own: {:g})", q.name, now, q.unit, medium, defaults.*q.value));
  }
  if (before && before->name != after.name)
    set.push_back(fmt::format("name \"{}\" (was \"{}\")", after.name, before->name));
  std::string text = fmt::format("Label {} \"{}\": {}", label, after.name, fmt::join(set, ", "));
  if (!kept.empty())
    text += fmt::format("; kept from before: {}", fmt::join(kept, ", "));
  return text;
}

/// Logs what changed from `before` to `after`, label by label (the first kLabelsNamed).
void reportChanges(const AcousticParametersDataComponent::Map& before,
                   const AcousticParametersDataComponent::Map& after) {
  std::vector<std::string> lines;
  for (const auto& [label, entry] : after) {
    const auto old = before.find(label);
    if (old == before.end() || old->second != entry)
      lines.push_back(describeChange(label, old == before.end() ? nullptr : &old->second, entry));
  }
  for (const auto& [label, entry] : before)
    if (!after.count(label))
      lines.push_back(fmt::format("Label {} \"{}\": removed (the label map no longer holds it)", label, entry.name));
  for (size_t i = 0; i < lines.size() && i < kLabelsNamed; ++i)
    Log::info("", lines[i]);
  if (lines.size() > kLabelsNamed)
    Log::info("", fmt::format("... and {} more labels changed", lines.size() - kLabelsNamed));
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
  connectionToImageDC();
  if (const std::optional<LabelDataComponent> labels = labelsOf(labelMap))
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
  // What the run changed, against the label map's model, or against the one its names give
  // when it has none yet (what the simulation takes then).
  AcousticParametersDataComponent::Map before;
  if (const auto* existing = m_labelMap.components().get<AcousticParametersDataComponent>())
    before = existing->acousticParameters();
  else if (const std::optional<LabelDataComponent> labels = labelsOf(m_labelMap))
    before = AcousticParametersDataComponent(*labels).acousticParameters();
  auto* own = m_labelMap.components().getOrCreate<AcousticParametersDataComponent>();
  *own = m_working;
  reportChanges(before, own->acousticParameters());
  connectionToImageDC();
  signalOutputChanged();
}

std::string SetAcousticParametersAlgorithm::inputsChanged() const {
  return "the acoustic media of the label map";
}

}  // namespace Velkaron::US
