/*
 * Keeps one set of acoustic values per label value and moves it between the label map, the editor
 * and stored properties. Entries start from a medium matched by label name, or from stored blocks
 * when the map is empty, and later reads only refine labels already held. Reading and the check
 * before writing share one test of what a valid quantity is, and both directions share the same
 * key names. Changes are found by comparing maps or entries, so listeners hear of real differences
 * only; following the label map is silent.
 */
#include "us/simulation/AcousticParametersDataComponent.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/KeysGivenOnce.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/LabelDataComponent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace Velkaron::US {

namespace {

// The block prefix and keys are part of the stored format: after a change here, values stored
// under the old names would no longer be found.
constexpr const char* kBlockPrefix = "Label_";
constexpr const char* kMediumKey = "ultrasoundMedium";
constexpr const char* kSpeedKey = "SoundSpeed_m_s";
constexpr const char* kImpedanceKey = "AcousticImpedance_g_cm2s";
constexpr const char* kAttenuationKey = "AttenuationCoeff_dB_MHzcm";
constexpr const char* kNameKey = "name";

std::string lowerCase(const std::string& text) { return AsciiText::lower(text); }

/// The default tissue for a new label: the medium whose name matches the label's, Background
/// when none does or the match has no acoustic properties (Undefined Medium).
AcousticTissueParameters tissueForLabelName(const std::string& labelName) {
  const std::string wanted = lowerCase(labelName);
  AcousticTissueParameters candidate{Medium::UndefinedMedium};
  // Runs from the highest medium down, so if two media shared a name the higher number would win.
  // A label "FAT" matches a medium named "Fat" whatever the case.
  for (int medium = kMediumCount - 1; medium >= 0; --medium)
    if (lowerCase(defaultMediumName(static_cast<Medium>(medium))) == wanted) {
      candidate = AcousticTissueParameters(static_cast<Medium>(medium));
      break;
    }
  // Catches both no match and a match with Undefined Medium, since neither fills in a speed.
  if (candidate.speedOfSound == 0.0f)
    candidate = AcousticTissueParameters(Medium::Background);
  // The entry carries the label's own spelling, not the medium's name.
  candidate.name = labelName;
  return candidate;
}

std::string mediumChoices() {
  std::string values;
  for (int medium = 0; medium < kMediumCount; ++medium)
    values += (medium ? ", " : "") + defaultMediumName(static_cast<Medium>(medium));
  return values;
}

// Has to list the media in the same order as mediumChoices, because the two lists are stored side
// by side as the names and numbers of one choice.
std::string mediumKeys() {
  std::string keys;
  for (int medium = 0; medium < kMediumCount; ++medium)
    keys += (medium ? "," : "") + std::to_string(medium);
  return keys;
}

/// Whether a speed, impedance or attenuation may be `value`: a finite float of at least 0. The
/// one test of reading (which ignores another value) and writing (which refuses it), so that a
/// stored model reads back whole.
bool isQuantity(double value) { return std::isfinite(value) && value >= 0.0 && value <= 3.4e38; }

/// Reads one non-negative finite float when the block holds it; a value that is no such float
/// is logged and leaves `value` as it was.
void readQuantity(const Properties& block, const char* key, float& value) {
  if (!block.hasParam(key))
    return;
  // Read as a double so that the range is tested before narrowing: 1e39 is refused here, while as
  // a float it would no longer be a finite number.
  double read = 0.0;
  if (!block.getParam(key, read) || !isQuantity(read)) {
    Log::error("", fmt::format("Ignoring {} of {}: not a finite value of at least 0.", key, block.name()));
    return;
  }
  value = static_cast<float>(read);
}

// Changes only what the block gives. A new medium does not bring its default values along: a block
// holding just the medium leaves speed, impedance and attenuation as they were. The name is left
// to the caller.
void readEntry(const Properties& block, AcousticTissueParameters& entry) {
  if (block.hasParam(kMediumKey)) {
    int medium = -1;
    if (block.getParam(kMediumKey, medium) && medium >= 0 && medium < kMediumCount)
      entry.medium = static_cast<Medium>(medium);
    else
      Log::error("", fmt::format("Ignoring {} of {}: not a medium from 0 to {}.", kMediumKey, block.name(),
                                   kMediumCount - 1));
  }
  readQuantity(block, kSpeedKey, entry.speedOfSound);
  readQuantity(block, kImpedanceKey, entry.impedance);
  readQuantity(block, kAttenuationKey, entry.attenuation);
}

/// Throws std::runtime_error when two blocks of `p` name one label: the component keeps one
/// entry per label.
void refuseLabelsGivenTwice(const Properties& p) {
  // Keyed by the parsed number rather than the text, so two spellings of one label collide. Blocks
  // whose names give no label are passed over.
  KeysGivenOnce<int> labels;
  for (const auto& block : p.allSubProperties())
    if (const std::optional<int> label = AcousticParametersDataComponent::labelOfName(block->name()))
      labels.add(*label, fmt::format("label {}", *label), {"the block '" + block->name() + "'", block->sourceLine()});
}

}  // namespace

AcousticParametersDataComponent::AcousticParametersDataComponent(const LabelDataComponent& labels) {
  updateLabels(labels);
}

AcousticParametersDataComponent::AcousticParametersDataComponent(const AcousticParametersDataComponent& other)
  : DataComponent(other), m_parameters(other.m_parameters) {}

AcousticParametersDataComponent&
AcousticParametersDataComponent::operator=(const AcousticParametersDataComponent& other) {
  if (this == &other || m_parameters == other.m_parameters)
    return *this;
  // Only the map is taken over, so this object's listeners stay connected and are told of the
  // change.
  m_parameters = other.m_parameters;
  signalChanged();
  return *this;
}

AcousticParametersDataComponent::~AcousticParametersDataComponent() = default;

std::unique_ptr<DataComponent> AcousticParametersDataComponent::clone() const {
  return std::make_unique<AcousticParametersDataComponent>(*this);
}

// A component of another type is ignored without an error.
void AcousticParametersDataComponent::assign(const DataComponent& other) {
  if (const auto* acoustic = dynamic_cast<const AcousticParametersDataComponent*>(&other))
    *this = *acoustic;
}

bool AcousticParametersDataComponent::equals(const DataComponent& other) const {
  const auto* acoustic = dynamic_cast<const AcousticParametersDataComponent*>(&other);
  return acoustic && *this == *acoustic;
}

// With entries for labels 1 and 2 and a label map naming 2 and 5, entry 1 is erased, entry 2 is
// renamed but keeps its values, and entry 5 is made from its name.
void AcousticParametersDataComponent::updateLabels(const LabelDataComponent& labels) {
  const auto& named = labels.labels();
  for (auto it = m_parameters.begin(); it != m_parameters.end();)
    it = named.count(it->first) ? std::next(it) : m_parameters.erase(it);
  for (const auto& [value, label] : named) {
    const auto existing = m_parameters.find(value);
    if (existing != m_parameters.end())
      existing->second.name = label.name;
    else
      m_parameters.emplace(value, tissueForLabelName(label.name));
  }
}

std::optional<AcousticTissueParameters> AcousticParametersDataComponent::acousticParameters(int label) const {
  const auto it = m_parameters.find(label);
  if (it == m_parameters.end())
    return std::nullopt;
  return it->second;
}

void AcousticParametersDataComponent::setAcousticParameters(int label, const AcousticTissueParameters& parameters) {
  const auto [it, inserted] = m_parameters.try_emplace(label);
  // A new label is already inserted with default values at this point; without the test of
  // `inserted`, storing those same defaults would return without a signal.
  if (!inserted && it->second == parameters)
    return;
  it->second = parameters;
  signalChanged();
}

void AcousticParametersDataComponent::setAcousticParameters(const Map& parameters) {
  // Stops a listener that sets the same map again from starting another round of signals.
  if (m_parameters == parameters)
    return;
  m_parameters = parameters;
  signalChanged();
}

void AcousticParametersDataComponent::configure(const Properties* p) {
  if (!p)
    return;
  // Comes before any entry is touched, so a throw leaves the map as it was.
  refuseLabelsGivenTwice(*p);
  // The copy allows one comparison at the end, and so one signal however many entries change.
  const Map before = m_parameters;
  std::unordered_set<int> read;
  if (m_parameters.empty()) {
    // A restored component: every stored label comes back, named as it was stored.
    for (const auto& block : p->allSubProperties()) {
      const std::optional<int> label = labelOfName(block->name());
      if (!label || m_parameters.count(*label))
        continue;
      AcousticTissueParameters entry;
      readEntry(*block, entry);
      // Has to follow readEntry, because the fallback name depends on the medium just read.
      entry.name = block->hasParam(kNameKey) ? block->param<std::string>(kNameKey) : defaultMediumName(entry.medium);
      m_parameters.emplace(*label, std::move(entry));
    }
  } else {
    // One pass over the blocks: looking each label's block up by name would take time growing
    // with the square of the labels (200,000 labels: minutes). The first block of a name counts.
    for (const auto& block : p->allSubProperties()) {
      const std::optional<int> label = labelOfName(block->name());
      const auto entry = label ? m_parameters.find(*label) : m_parameters.end();
      // Only the spelling that configuration() writes counts here: "Label_02" gives label 2 but is
      // skipped. The first test also covers a name without a label, so `*label` is read only when
      // it holds a value.
      if (entry == m_parameters.end() || block->name() != kBlockPrefix + std::to_string(*label) ||
          !read.insert(*label).second)
        continue;
      readEntry(*block, entry->second);
    }
  }
  if (m_parameters != before)
    signalChanged();
}

// Reports the first bad value, by ascending label and then speed, impedance, attenuation. The
// setters accept any number, so a negative or NaN value set there shows up here.
std::string AcousticParametersDataComponent::storedValueProblem() const {
  for (const auto& [label, entry] : m_parameters)
    for (const auto& [key, value] : {std::pair{kSpeedKey, entry.speedOfSound},
                                     std::pair{kImpedanceKey, entry.impedance},
                                     std::pair{kAttenuationKey, entry.attenuation}})
      if (!isQuantity(value))
        return fmt::format("{}{}: {} {} is not a finite value of at least 0", kBlockPrefix, label, key, value);
  return {};
}

std::optional<int> AcousticParametersDataComponent::labelOfName(std::string_view name) {
  const std::string_view prefix(kBlockPrefix);
  if (!name.starts_with(prefix))
    return std::nullopt;
  // Digits only (a sign allowed): "Label_ 1" or "Label_+1" name no label.
  const std::string_view digits = name.substr(prefix.size());
  if (digits.find_first_not_of("-0123456789") != std::string_view::npos)
    return std::nullopt;
  // Parsed wider than int so that "Label_2147483648" is refused by the range test instead of
  // wrapping to a negative label. Misplaced signs such as "1-2" pass the character test and are
  // left to the parser.
  const std::optional<long long> value = NumberText::parseInteger(digits);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

void AcousticParametersDataComponent::configuration(Properties* p) const {
  if (!p)
    return;
  // The media are fixed, so both lists are built once and shared by all later calls.
  static const std::string choices = mediumChoices();
  static const std::string keys = mediumKeys();
  for (const auto& [label, entry] : m_parameters) {
    Properties* block = p->addSubProperties(kBlockPrefix + std::to_string(label));
    block->setAttribute("description", "the acoustic properties of the label of that value: its medium, speed of "
                                       "sound, impedance, attenuation and scattering");
    // Stored by number, so renumbering the media would change the meaning of stored models.
    block->setParam(kMediumKey, static_cast<int>(entry.medium));
    block->setParamAttributes(kMediumKey, {{"kind", std::to_string(ParameterBase::KindEnumeration)},
                                           {"label", "Ultrasound Medium"},
                                           {"values", choices},
                                           {"keys", keys}});
    block->setParam(kSpeedKey, entry.speedOfSound);
    block->setParamAttributes(kSpeedKey, {{"label", "Speed of Sound [m/s]"}});
    block->setParam(kImpedanceKey, entry.impedance);
    block->setParamAttributes(kImpedanceKey, {{"label", "Acoustic Impedance [g/(cm^2 s)]"}});
    block->setParam(kAttenuationKey, entry.attenuation);
    block->setParamAttributes(kAttenuationKey, {{"label", "Attenuation Coefficient [dB/(MHz cm)]"}});
    // Hidden from the editor but needed for restoring: configure() takes the name from here when
    // its map is empty.
    block->setParam(kNameKey, entry.name);
    block->setParamAttributes(kNameKey, {{"hidden", "true"}});
  }
}

}  // namespace Velkaron::US
