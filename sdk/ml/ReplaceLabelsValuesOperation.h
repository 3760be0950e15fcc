#pragma once

#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/MlExport.h"
#include "sdk/ml/Operation.h"

#include <vector>

namespace Velkaron::ML {

/// Replaces label values in label maps: every pixel holding "old_values"[k] gets
/// "new_values"[k] (both lists of the same length, each old value at most once). With a
/// "default_value" of 0 or more, every pixel holding none of the old values gets that value;
/// a negative "default_value" (the default) leaves such pixels as they are. With
/// "update_labelsets" the set's LabelDataComponent follows: a replaced label takes the new
/// value (keeping its name unless the new value is named already), and with a default value
/// the labels that are no new value are dropped. Works on integer label maps of any width;
/// a new value that the pixel type cannot hold is an operation error, as are lists of
/// different lengths.
class VELKARON_ML_EXPORT ReplaceLabelsValuesOperation : public Operation {
public:
  ReplaceLabelsValuesOperation();
  ReplaceLabelsValuesOperation(const std::vector<int>& oldValues, const std::vector<int>& newValues,
                               bool updateLabelSets, int defaultValue = -1);

  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override;

  AdvancedParameter<std::vector<int>> oldValues{"old_values", {}, this, ParamRequired::Yes, "label values replaced"};
  AdvancedParameter<std::vector<int>> newValues{"new_values", {}, this, ParamRequired::Yes,
                                                "their new values, in the same order"};
  AdvancedParameter<bool> updateLabelSets{"update_labelsets", true, this, ParamRequired::No,
                                          "let the label names follow their values"};
  AdvancedParameter<int> defaultValue{"default_value", -1, this, ParamRequired::No,
                                      "value of every other pixel; negative: unchanged"};

private:
  void checkValues(const SharedImageSet& input) const;
  void updateLabelNames(SharedImageSet& set) const;
};

}  // namespace Velkaron::ML
