// The hybrid simulation's tissue table and the conversion of label values to media (by the
// user's table, the acoustic editor's component or the labels' names).

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/KeysGivenOnce.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace Velkaron::US {

using namespace HybridSimulation;

namespace {

std::string trimmedLower(const std::string& name) { return AsciiText::lower(AsciiText::trimmed(name)); }

// The medium a label name stands for, by the first group of words one of which it contains.
std::optional<Medium> mediumOfName(const std::string& name) {
  struct Group {
    std::vector<const char*> words;
    Medium medium;
  };
  // The order decides when a name fits several groups, because words match as substrings and the
  // first group wins: "kidney vessel" becomes Vessel, "liver fat" becomes Liver. A new word must
  // be checked against the names it might also occur inside.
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

/// Where a table of label media lies that the simulation does not read (it reads the block
/// LabelMedia directly inside the configuration's outer block), as an error naming both
/// places; empty when there is none. A table saved as the outer block itself has its entries
/// at the top level.
std::string misplacedLabelMedia(const Properties& configuration) {
  const std::string readFrom = "the simulation reads label media from the block LabelMedia directly inside the "
                               "configuration's outer block: <block name=\"\"><block name=\"LabelMedia\"><param "
                               "name=\"Label_3\" value=\"13\"/></block></block>";
  std::vector<std::string> entries;
  for (const std::string& name : configuration.paramNames())
    if (AcousticParametersDataComponent::labelOfName(name))
      entries.push_back(name);
  if (!entries.empty()) {
    const std::string outer = configuration.name().empty() ? std::string("the configuration's outer block")
                                                           : "the configuration's outer block " + configuration.name();
    return fmt::format("The label media {} lie in {}, where they are not read; {}", fmt::join(entries, ", "), outer,
                       readFrom);
  }
  // A block LabelMedia deeper down (inside AcousticParameters, say), found without recursion:
  // a configuration may nest blocks deeply. Each block keeps the index of its parent.
  std::vector<std::pair<const Properties*, size_t>> blocks;
  // SIZE_MAX marks a block without a parent, which ends the walk up the path below. The top-level
  // blocks enter the list without a name check, so a LabelMedia in its proper place is not
  // reported.
  for (const auto& sub : configuration.allSubProperties())
    blocks.emplace_back(sub.get(), SIZE_MAX);
  // The list grows while it is walked, hence the index instead of iterators, which emplace_back
  // could invalidate. Blocks are visited level by level, so the shallowest misplaced table is the
  // one reported.
  for (size_t i = 0; i < blocks.size(); ++i)
    for (const auto& sub : blocks[i].first->allSubProperties()) {
      if (sub->name() != kLabelMediaBlock) {
        blocks.emplace_back(sub.get(), i);
        continue;
      }
      // The path is built from the inside out: for a LabelMedia in B, itself in A, it starts as
      // "B" and becomes "A/B".
      std::string path = blocks[i].first->name();
      for (size_t parent = blocks[i].second; parent != SIZE_MAX; parent = blocks[parent].second)
        path = blocks[parent].first->name() + "/" + path;
      return "A block LabelMedia lies in the block " + path + ", where it is not read; " + readFrom;
    }
  return {};
}

}  // namespace

// Returns false when a table is misplaced or refused, and true when there is none or it is empty.
// Entries are collected in a local map first, so m_labelMedia stays untouched unless all of them
// pass. Accepted entries are merged into m_labelMedia: labels the block does not mention keep the
// medium given earlier.
bool UltrasoundSimulationHybrid::configureLabelMedia(const Properties& configuration) {
  if (const std::string misplaced = misplacedLabelMedia(configuration); !misplaced.empty()) {
    Log::error(kCategory, misplaced);
    return false;
  }
  const Properties* block = configuration.subProperties(kLabelMediaBlock);
  if (!block)
    return true;
  std::map<int, Medium> given;
  KeysGivenOnce<int> labels;
  bool refused = false;
  // Logs and carries on instead of returning, so that one attempt reports all the bad entries of
  // the block.
  const auto refuse = [&refused](const std::string& text) {
    Log::error(kCategory, text);
    refused = true;
  };
  for (const std::string& name : block->paramNames()) {
    const std::string value = block->paramText(name).value_or("");
    const std::string entry = "LabelMedia refuses " + name + "=\"" + value + "\": ";
    const std::optional<int> label = AcousticParametersDataComponent::labelOfName(name);
    const std::optional<long long> medium = NumberText::parseInteger(value);
    if (!label || *label < 0 || *label > 255)
      refuse(entry + "its entries are named Label_<value>, the value a label of an 8-bit label map (0 to 255)");
    else if (!medium || *medium < 0 || *medium >= kMediumCount)
      refuse(entry + "a medium is a whole number from 0 to " + std::to_string(kMediumCount - 1));
    else
      try {
        // Throws when the label was already given, which the handler turns into a refusal. Without
        // it the later entry would silently replace the earlier one in the map.
        labels.add(*label, fmt::format("label {}", *label), {name, block->paramSourceLine(name)});
        given[*label] = static_cast<Medium>(*medium);
      } catch (const std::runtime_error& twice) {
        refuse(entry + twice.what());
      }
  }
  for (const auto& sub : block->allSubProperties())
    refuse("LabelMedia refuses the block " + sub->name() + ": its entries are parameters Label_<value> = medium");
  // Refused whole: half a table would simulate some labels as the user asked and others not.
  if (refused)
    return false;
  if (given.empty())
    return true;
  for (const auto& [label, medium] : given)
    m_labelMedia[label] = medium;
  // Dereferences m_inputLabelMap, so the input label map must be set before a non-empty table is
  // configured.
  changeLabelMapToTissues();
  return true;
}

// Reads blocks named by a medium number, an underscore and a tissue name. Unlike the label table,
// a bad block is skipped alone and the others still apply; media without a block keep their
// present values.
void UltrasoundSimulationHybrid::configureTissues(const Properties* p) {
  if (!p)
    return;
  static const char* keys[6] = {"SoundSpeed_m_s",   "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm",
                                "Speckle_m0",       "Speckle_m1",               "Speckle_s0"};
  for (const auto& block : p->allSubProperties()) {
    const std::string& name = block->name();
    // Cuts at the first underscore, so the tissue name may contain more of them: "5_Left_part"
    // gives medium 5 and the name "Left_part". Without an underscore the whole block name serves
    // as both number and name.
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
    // The && chain stops reading at the first missing or non-finite value. The remaining array
    // elements are then uninitialised, which is harmless because an incomplete block is dropped
    // before they are used.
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

// Writes the block names and keys that configureTissues reads, so a saved table can be loaded
// again. A change to a key or to the naming has to be made in both.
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

// The pointer leads into m_tissues and is null for a medium without an entry. Adding other media
// leaves it valid, as std::map does not move its nodes, but reinitTissues clears the map and
// invalidates it.
const SimulationMedium* UltrasoundSimulationHybrid::tissueProperties(Medium medium) const {
  const auto it = m_tissues.find(medium);
  return it == m_tissues.end() ? nullptr : &it->second;
}

// A medium already in the table keeps its name and gets the new numbers; a new one is added with
// an empty name.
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
  // Data computed with the old acoustic values must go, or it would be used alongside the new
  // ones.
  removeData();
}

// Discards loaded and edited values in favour of each medium's defaults. Counting starts at 1, so
// medium 0 gets no entry here.
void UltrasoundSimulationHybrid::reinitTissues() {
  m_tissues.clear();
  for (int m = 1; m < kMediumCount; ++m) {
    const auto medium = static_cast<Medium>(m);
    m_tissues[medium] = SimulationMedium{AcousticTissueParameters(medium), SimulationParameters(medium)};
  }
}

// Decides whether the label map can be used as it is, needs converting or is already converted.
// False means there is no 8-bit image, no tissue table or a medium number above the limit; true
// means m_labelMap can be simulated. It may be called repeatedly, since an unchanged table causes
// no new conversion.
bool UltrasoundSimulationHybrid::changeLabelMapToTissues() {
  MemImage* image = m_inputLabelMap->mem(-1);
  if (!image || image->descriptor().pixelType() != PixelType::UByte)
    return false;
  const auto* acoustic = m_inputLabelMap->components().get<AcousticParametersDataComponent>();
  const bool userTable = !m_labelMedia.empty() || acoustic;
  // Without a user's table the media come from the label names alone, and a conversion made once
  // is kept.
  if (!userTable && m_tissueLabelMap)
    return true;
  // Scanning all voxels is costly, so the labels found are cached and reused by later calls.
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
  // The map is ordered by medium, so its last key is the largest and one comparison covers the
  // whole table.
  if (static_cast<int>(m_tissues.rbegin()->first) > 17) {
    Log::error("", "Tissue index exceeds buffer size, aborting");
    return false;
  }
  // Has to run even when the result turns out equal to the present table, because it also renews
  // m_labelNotes and copies the acoustic editor's values into m_tissues.
  const std::array<uint8_t, 256> table = labelTable(acoustic);
  if (m_tissueLabelMap && table == m_labelTable)
    return true;
  convertLabels(table);
  return true;
}

// Builds the lookup from label value to medium number. Labels absent from the image, and those for
// which mediumOfLabel finds nothing, stay at Background. Notes are cleared first and refilled by
// mediumOfLabel, so they describe the present labels alone.
std::array<uint8_t, 256> UltrasoundSimulationHybrid::labelTable(const AcousticParametersDataComponent* acoustic) {
  std::array<uint8_t, 256> table;
  table.fill(static_cast<uint8_t>(Medium::Background));
  m_labelNotes.clear();
  const auto* names = m_inputLabelMap->components().get<LabelDataComponent>();
  for (int value : m_presentLabels) {
    const std::optional<Medium> medium = mediumOfLabel(value, acoustic, names);
    if (!medium)
      continue;
    const SimulationMedium* tissue = tissueProperties(*medium);
    // A medium that has no entry in m_tissues is written as 0.
    table[static_cast<size_t>(value)] = tissue ? static_cast<uint8_t>(tissue->tissueParameters.medium) : 0;
  }
  return table;
}

// An empty result makes labelTable leave the label at Background. Notes arise on the name path
// alone; a medium set by the user or the editor is taken without one.
std::optional<Medium> UltrasoundSimulationHybrid::mediumOfLabel(int value, const AcousticParametersDataComponent* acoustic,
                                                                const LabelDataComponent* names) {
  // The user's table first, then the acoustic editor's medium (whose values the simulation
  // then uses for that medium), then the label's name.
  if (auto given = m_labelMedia.find(value); given != m_labelMedia.end())
    return given->second;
  if (acoustic)
    if (const std::optional<AcousticTissueParameters> set = acoustic->acousticParameters(value)) {
      // An undefined or out-of-range medium from the editor ends the search here; the label's name
      // is not tried.
      if (set->medium == Medium::UndefinedMedium || static_cast<int>(set->medium) >= kMediumCount)
        return std::nullopt;
      SimulationMedium& tissue = m_tissues[set->medium];
      // The editor supplies tissue parameters but no speckle values. An entry that does not yet
      // carry this medium, such as one just created by the lookup above, gets the medium's default
      // speckle; an existing one keeps its own.
      if (tissue.tissueParameters.medium != set->medium)
        tissue.simulationParameters = SimulationParameters(set->medium);
      tissue.tissueParameters = *set;
      return set->medium;
    }
  const std::optional<LabelDataComponent::LabelConfig> label = names ? names->label(value) : std::nullopt;
  if (label) {
    if (const std::optional<Medium> medium = mediumOfName(label->name)) {
      const SimulationMedium* tissue = tissueProperties(*medium);
      m_labelNotes[value] = {Log::Info, "",
                             "Using label \"" + label->name + "\" (pixel value " + std::to_string(value) +
                                 ") as tissue type \"" + (tissue ? tissue->tissueParameters.name : std::string()) +
                                 "\" (pixel value " + std::to_string(static_cast<int>(*medium)) + ")"};
      return medium;
    }
  }
  if (label && !label->name.empty()) {
    // Generic names such as "Label 5" say nothing about tissue, so they fall back to Background
    // without a warning; "Gallstone" would be warned about.
    if (trimmedLower(label->name).find("label ") == std::string::npos)
      m_labelNotes[value] = {Log::Warning, "",
                             "No tissue match for label " + label->name + ", simulation might not work correctly"};
  } else {
    m_labelNotes[value] = {Log::Warning, kCategory,
                           "Label " + std::to_string(value) +
                               " has no medium: it is simulated as Background (give it one in the block LabelMedia "
                               "or with the acoustic properties editor)"};
  }
  return std::nullopt;
}

// To be called before simulating: it brings the converted map up to date and logs what was
// decided.
void UltrasoundSimulationHybrid::prepareLabelMap() {
  changeLabelMapToTissues();
  std::map<int, std::string> reported;
  for (const auto& [value, note] : m_labelNotes) {
    // A note is logged when it is new for its label or its text has changed, which keeps repeated
    // simulations from filling the log. Since the reported set is replaced each time, a note that
    // vanishes and later returns is logged again.
    const auto before = m_reportedNotes.find(value);
    if (before == m_reportedNotes.end() || before->second != note.text)
      Log::log(note.level, note.category, note.text);
    reported.emplace(value, note.text);
  }
  m_reportedNotes = std::move(reported);
}

// Returns the label values in ascending order. The byte size stands for the voxel count, which
// holds for 8-bit images alone; the caller has checked the pixel type.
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

// Reads from the input map and not from the previous conversion, so changing the table repeatedly
// does not map media numbers a second time. The input itself stays unmodified.
void UltrasoundSimulationHybrid::convertLabels(const std::array<uint8_t, 256>& table) {
  if (!m_tissueLabelMap) {
    m_tissueLabelMap = m_inputLabelMap->clone();
    SharedImageSet* clone = m_tissueLabelMap.get();
    SharedImageSet* input = m_inputLabelMap;
    // The clone copies the pose once; this connection keeps it aligned when the input is moved
    // later. The lambda holds raw pointers, so both image sets must live as long as the
    // connection.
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
  // The voxels were written through a raw pointer, so the image has to be told that its memory
  // changed.
  m_labelMap->get(-1)->setDirtyMem();
  // Kept for the comparison in changeLabelMapToTissues that avoids converting again with an equal
  // table.
  m_labelTable = table;
}

// Sets one label and converts at once, which needs the input label map. A label out of range
// throws here, whereas configureLabelMedia logs it and returns false.
void UltrasoundSimulationHybrid::setLabelMedium(int label, Medium medium) {
  if (label < 0 || label > 255)
    throw std::invalid_argument("Label values of an 8-bit label map lie between 0 and 255, not " + std::to_string(label));
  m_labelMedia[label] = medium;
  changeLabelMapToTissues();
}

}  // namespace Velkaron::US
