#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

#include <map>
#include <optional>
#include <string>

namespace Velkaron {

/// The labels of a label map (id "LabelDataComponent"): for each label value that the map
/// uses, its configuration, of which the name is what other parts read ("Liver", "Bone").
/// Labels are kept in ascending order of their value; values may be negative.
///
/// Stored as one sub-block "Label" per label, in ascending value order, holding "value" (the
/// label value) and "name". A block without a whole-number "value" is skipped; a repeated
/// value keeps the last block's name.
class VELKARON_LIB_EXPORT LabelDataComponent : public DataComponent {
public:
  struct LabelConfig {
    std::string name;
    bool operator==(const LabelConfig& other) const { return name == other.name; }
    bool operator!=(const LabelConfig& other) const { return !(*this == other); }
  };

  LabelDataComponent() = default;

  std::string id() const override { return "LabelDataComponent"; }
  std::unique_ptr<DataComponent> clone() const override;

  /// Every label, by ascending value.
  const std::map<int, LabelConfig>& labels() const { return m_labels; }
  /// The configuration of a label value, or nothing when the map does not name it.
  std::optional<LabelConfig> label(int value) const;
  /// Adds the label or renames it.
  void setLabel(int value, std::string name);
  /// Forgets a label; false when there was none.
  bool removeLabel(int value);

  /// Replaces the labels by those of the block.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

private:
  std::map<int, LabelConfig> m_labels;
};

}  // namespace Velkaron
