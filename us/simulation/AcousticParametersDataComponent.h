#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"
#include "us/simulation/AcousticTissueParameters.h"

#include <map>
#include <optional>
#include <string_view>

namespace Velkaron {
class LabelDataComponent;
}

namespace Velkaron::US {

/// The acoustic tissue model of a label map (id "AcousticParametersDataComponent"): one
/// `AcousticTissueParameters` per label value, in ascending label order. Built from the label
/// map's `LabelDataComponent` by matching label names to medium names, edited by the acoustic
/// properties editor, and stored with the label map.
///
/// Stored as one sub-block "Label_<value>" per label (decimal: "Label_3", "Label_-1") holding
/// "ultrasoundMedium" (the medium's number, a choice among the 18 media), "SoundSpeed_m_s",
/// "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm" and, hidden, "name".
///
/// `signalChanged` fires after every change of configure, assignment and setAcousticParameters,
/// never after updateLabels.
class VELKARON_US_EXPORT AcousticParametersDataComponent : public DataComponent {
public:
  using Map = std::map<int, AcousticTissueParameters>;

  AcousticParametersDataComponent() = default;
  /// An entry for every label of `labels`, as updateLabels makes it.
  explicit AcousticParametersDataComponent(const LabelDataComponent& labels);
  /// Copies the map; the copy has its own signal, without connections.
  AcousticParametersDataComponent(const AcousticParametersDataComponent& other);
  /// Takes the other's map; nothing happens (no signal) when the maps are already equal.
  AcousticParametersDataComponent& operator=(const AcousticParametersDataComponent& other);
  ~AcousticParametersDataComponent() override;

  std::string id() const override { return "AcousticParametersDataComponent"; }
  std::unique_ptr<DataComponent> clone() const override;
  void assign(const DataComponent& other) override;
  bool equals(const DataComponent& other) const override;
  bool operator==(const AcousticParametersDataComponent& other) const { return m_parameters == other.m_parameters; }
  bool operator!=(const AcousticParametersDataComponent& other) const { return !(*this == other); }

  /// Brings the map in line with the labels: entries of vanished labels go, existing entries
  /// take the label's name and keep their values, new labels get the default tissue of the
  /// medium whose name matches theirs (ignoring letter case; Background when none matches or
  /// the match has no speed of sound) under the label's name. Emits nothing.
  void updateLabels(const LabelDataComponent& labels);

  const Map& acousticParameters() const { return m_parameters; }
  /// A copy of the label's entry, or nothing when the map has no such label.
  std::optional<AcousticTissueParameters> acousticParameters(int label) const;
  /// Stores the entry (inserting the label when new); emits when the label was new or the
  /// entry changed.
  void setAcousticParameters(int label, const AcousticTissueParameters& parameters);
  /// Replaces the whole map; emits when it differs.
  void setAcousticParameters(const Map& parameters);

  /// Reads the "Label_<value>" sub-blocks into the entries of their labels, each key only when
  /// present and valid (a medium from 0 to 17; finite speed, impedance and attenuation of at
  /// least 0); names of existing entries stay, since they follow the label map. Blocks of labels
  /// the map does not hold are ignored, except when the map is empty: a component restored from
  /// a file then takes every block, with its stored name (or the medium's default name).
  /// Emits once when anything changed. Two blocks of one label ("Label_2" twice, or "Label_2"
  /// and "Label_02") throw std::runtime_error naming both, before anything changes.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// Why configure() would ignore a value of the block configuration() writes (a speed,
  /// impedance or attenuation that is not a finite value of at least 0), naming the label's
  /// block and the key; empty when it would read every value.
  std::string storedValueProblem() const override;

  /// The label value a name "Label_<decimal>" gives (the blocks above, the simulation's
  /// LabelMedia entries); nothing for any other name.
  static std::optional<int> labelOfName(std::string_view name);

  Signal<> signalChanged;

private:
  Map m_parameters;
};

}  // namespace Velkaron::US
