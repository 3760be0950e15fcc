// The hybrid simulation's tissue table and the conversion of label values to media (by the
// user's table, the acoustic editor's component or the labels' names).

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

using namespace HybridSimulation;

namespace {

std::string trimmedLower(const std::string& name) {
  const char* blanks = " \t\f\v\r\n";
  const size_t first = name.find_first_not_of(blanks);
  if (first == std::string::npos)
    return {};
  std::string text = name.substr(first, name.find_last_not_of(blanks) - first + 1);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The medium a label name stands for, by the first group of words one of which it contains.
std::optional<Medium> mediumOfName(const std::string& name) {
  struct Group {
    std::vector<const char*> words;
    Medium medium;
  };
  static const std::vector<Group> groups = {
      {{"vessel", "aorta", "vena", "vascu", "vein", "atrium", "atrial", "ventricle", "vena cava", "artery"},
       Medium::Vessel},
      {{"liver"}, Medium::Liver},
      {{"kidney"}, Medium::Kidney},
      {{"bone", "rib", "spine"}, Medium::Bone},
      {{"background"}, Medium::Background},
      {{"myocardium"}, Medium::Muscle},
      {{"fat"}, Medium::Fat},
      {{"tissue", "esophagus"}, Medium::SoftTissue},
  };
  const std::string text = trimmedLower(name);
  for (const Group& group : groups)
    for (const char* word : group.words)
      if (text.find(word) != std::string::npos)
        return group.medium;
  return std::nullopt;
}

}  // namespace


void UltrasoundSimulationHybrid::configureLabelMedia(const Properties& block) {
  bool changed = false;
  for (int label = 0; label < 256; ++label) {
    int medium = 0;
    if (!block.getParam("Label_" + std::to_string(label), medium))
      continue;
    if (medium < 0 || medium >= kMediumCount) {
      Log::error(kCategory, "LabelMedia: Label_" + std::to_string(label) + " names the medium " +
                                      std::to_string(medium) + "; media are numbered 0 to 17");
      continue;
    }
    m_labelMedia[label] = static_cast<Medium>(medium);
    changed = true;
  }
  if (changed)
    changeLabelMapToTissues();
}

void UltrasoundSimulationHybrid::configureTissues(const Properties* p) {
  if (!p)
    return;
  static const char* keys[6] = {"SoundSpeed_m_s",   "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm",
                                "Speckle_m0",       "Speckle_m1",               "Speckle_s0"};
  for (const auto& block : p->allSubProperties()) {
    const std::string& name = block->name();
    const size_t cut = name.find('_');
    const std::string number = name.substr(0, cut);
    const std::string tissueName = cut == std::string::npos ? name : name.substr(cut + 1);
    int medium = -1;
    try {
      size_t used = 0;
      medium = std::stoi(number, &used);
    } catch (const std::exception&) {
      Log::warning("", "Ultrasound simulation skips the tissue block " + name + ": its name does not start with a medium number.");
      continue;
    }
    if (medium < 0 || medium >= kMediumCount) {
      Log::warning("", "Ultrasound simulation skips the tissue block " + name + ": no medium " + std::to_string(medium) + ".");
      continue;
    }
    float values[6];
    bool complete = true;
    for (int i = 0; i < 6; ++i)
      complete = complete && block->getParam(keys[i], values[i]) && std::isfinite(values[i]);
    if (!complete) {
      Log::error("", "Ultrasound simulation could not load tissue acoustic properties. Some properties are missing in " +
                         name + ".");
      continue;
    }
    SimulationMedium& entry = m_tissues[static_cast<Medium>(medium)];
    entry.tissueParameters =
        AcousticTissueParameters(static_cast<Medium>(medium), tissueName, values[0], values[1], values[2]);
    entry.simulationParameters = SimulationParameters(values[3], values[4], values[5]);
  }
}

void UltrasoundSimulationHybrid::configurationTissues(Properties* p) const {
  if (!p)
    return;
  for (const auto& [medium, tissue] : m_tissues) {
    const AcousticTissueParameters& a = tissue.tissueParameters;
    Properties* block = p->addSubProperties(std::to_string(static_cast<int>(a.medium)) + "_" + a.name);
    block->setParam("SoundSpeed_m_s", a.speedOfSound);
    block->setParam("AcousticImpedance_g_cm2s", a.impedance);
    block->setParam("AttenuationCoeff_dB_MHzcm", a.attenuation);
    block->setParam("Speckle_m0", tissue.simulationParameters.m0);
    block->setParam("Speckle_m1", tissue.simulationParameters.m1);
    block->setParam("Speckle_s0", tissue.simulationParameters.s0);
  }
}

const SimulationMedium* UltrasoundSimulationHybrid::tissueProperties(Medium medium) const {
  const auto it = m_tissues.find(medium);
  return it == m_tissues.end() ? nullptr : &it->second;
}

void UltrasoundSimulationHybrid::setTissueProperties(Medium medium, float speedOfSound, float impedance,
                                                     float attenuation, float m0, float m1, float s0) {
  auto it = m_tissues.find(medium);
  if (it == m_tissues.end()) {
    SimulationMedium entry;
    entry.tissueParameters = AcousticTissueParameters(medium, "", speedOfSound, impedance, attenuation);
    entry.simulationParameters = SimulationParameters(m0, m1, s0);
    m_tissues[medium] = entry;
    Log::info("", "Ultrasound Simulation: new tissue type is added to the list!");
  } else {
    AcousticTissueParameters& a = it->second.tissueParameters;
    a.speedOfSound = speedOfSound;
    a.impedance = impedance;
    a.attenuation = attenuation;
    it->second.simulationParameters = SimulationParameters(m0, m1, s0);
  }
  removeData();
}

void UltrasoundSimulationHybrid::reinitTissues() {
  m_tissues.clear();
  for (int m = 1; m < kMediumCount; ++m) {
    const auto medium = static_cast<Medium>(m);
    m_tissues[medium] = SimulationMedium{AcousticTissueParameters(medium), SimulationParameters(medium)};
  }
}

bool UltrasoundSimulationHybrid::changeLabelMapToTissues() {
  MemImage* image = m_inputLabelMap->mem(-1);
  if (!image || image->descriptor().pixelType() != PixelType::UByte)
    return false;
  const auto* acoustic = m_inputLabelMap->components().get<AcousticParametersDataComponent>();
  const bool userTable = !m_labelMedia.empty() || acoustic;
  if (!userTable && m_tissueLabelMap)
    return true;
  if (m_presentLabels.empty())
    m_presentLabels = labelsPresent(*image);
  if (!userTable) {
    // Without a table of the user's, a map whose voxels are all media is used as it is.
    const bool allMedia = std::all_of(m_presentLabels.begin(), m_presentLabels.end(),
                                      [&](int v) { return m_tissues.count(static_cast<Medium>(v)) > 0; });
    if (allMedia)
      return true;
  }
  if (m_tissues.empty())
    return false;
  if (static_cast<int>(m_tissues.rbegin()->first) > 17) {
    Log::error("", "Tissue index exceeds buffer size, aborting");
    return false;
  }
  const std::array<uint8_t, 256> table = labelTable(acoustic);
  if (m_tissueLabelMap && table == m_labelTable)
    return true;
  convertLabels(table);
  return true;
}

std::array<uint8_t, 256> UltrasoundSimulationHybrid::labelTable(const AcousticParametersDataComponent* acoustic) {
  std::array<uint8_t, 256> table;
  table.fill(static_cast<uint8_t>(Medium::Background));
  const auto* names = m_inputLabelMap->components().get<LabelDataComponent>();
  for (int value : m_presentLabels) {
    const std::optional<Medium> medium = mediumOfLabel(value, acoustic, names);
    if (!medium)
      continue;
    const SimulationMedium* tissue = tissueProperties(*medium);
    table[static_cast<size_t>(value)] = tissue ? static_cast<uint8_t>(tissue->tissueParameters.medium) : 0;
  }
  return table;
}

std::optional<Medium> UltrasoundSimulationHybrid::mediumOfLabel(int value, const AcousticParametersDataComponent* acoustic,
                                                                const LabelDataComponent* names) {
  // The user's table first, then the acoustic editor's medium (whose values the simulation
  // then uses for that medium), then the label's name.
  if (auto given = m_labelMedia.find(value); given != m_labelMedia.end())
    return given->second;
  if (acoustic)
    if (const std::optional<AcousticTissueParameters> set = acoustic->acousticParameters(value)) {
      if (set->medium == Medium::UndefinedMedium || static_cast<int>(set->medium) >= kMediumCount)
        return std::nullopt;
      SimulationMedium& tissue = m_tissues[set->medium];
      if (tissue.tissueParameters.medium != set->medium)
        tissue.simulationParameters = SimulationParameters(set->medium);
      tissue.tissueParameters = *set;
      return set->medium;
    }
  const std::optional<LabelDataComponent::LabelConfig> label = names ? names->label(value) : std::nullopt;
  if (label) {
    if (const std::optional<Medium> medium = mediumOfName(label->name)) {
      const SimulationMedium* tissue = tissueProperties(*medium);
      Log::info("", "Using label \"" + label->name + "\" (pixel value " + std::to_string(value) + ") as tissue type \"" +
                        (tissue ? tissue->tissueParameters.name : std::string()) + "\" (pixel value " +
                        std::to_string(static_cast<int>(*medium)) + ")");
      return medium;
    }
  }
  if (m_reportedLabels.insert(value).second) {
    if (label && trimmedLower(label->name).find("label ") == std::string::npos)
      Log::warning("", "No tissue match for label " + label->name + ", simulation might not work correctly");
    else if (!label || label->name.empty())
      Log::warning(kCategory, "Label " + std::to_string(value) +
                                        " has no medium: it is simulated as Background (give it one in the "
                                        "block LabelMedia or with the acoustic properties editor)");
  }
  return std::nullopt;
}

std::vector<int> UltrasoundSimulationHybrid::labelsPresent(const MemImage& image) {
  std::array<bool, 256> seen{};
  const auto* voxels = static_cast<const uint8_t*>(image.data());
  const size_t count = image.descriptor().byteSize();
  for (size_t i = 0; i < count; ++i)
    seen[voxels[i]] = true;
  std::vector<int> present;
  for (int v = 0; v < 256; ++v)
    if (seen[static_cast<size_t>(v)])
      present.push_back(v);
  return present;
}

void UltrasoundSimulationHybrid::convertLabels(const std::array<uint8_t, 256>& table) {
  if (!m_tissueLabelMap) {
    m_tissueLabelMap = m_inputLabelMap->clone();
    SharedImageSet* clone = m_tissueLabelMap.get();
    SharedImageSet* input = m_inputLabelMap;
    m_labelMapConnection = input->signalTransformationChanged.connect(
        this, [clone, input](Data*) { clone->setMatrixToWorld(input->matrixToWorld()); });
  } else {
    // A new table: the tracer, its images and the gradient were made from the old media.
    removeData();
    m_gradientImage.reset();
  }
  m_labelMap = m_tissueLabelMap.get();
  const MemImage* source = m_inputLabelMap->mem(-1);
  MemImage* converted = m_labelMap->mem(-1);
  const auto* in = static_cast<const uint8_t*>(source->data());
  auto* out = static_cast<uint8_t*>(converted->data());
  const long long n = static_cast<long long>(converted->descriptor().byteSize());
#pragma omp parallel for
  for (long long i = 0; i < n; ++i)
    out[i] = table[in[i]];
  m_labelMap->get(-1)->setDirtyMem();
  m_labelTable = table;
}

void UltrasoundSimulationHybrid::setLabelMedium(int label, Medium medium) {
  if (label < 0 || label > 255)
    throw std::invalid_argument("Label values of an 8-bit label map lie between 0 and 255, not " + std::to_string(label));
  m_labelMedia[label] = medium;
  changeLabelMapToTissues();
}

}  // namespace Velkaron::US
