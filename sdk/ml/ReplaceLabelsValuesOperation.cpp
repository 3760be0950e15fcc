/*
 * Rewrites the pixel values of label maps in place by a table of old and new values.
 * processImages() first has checkValues() test the request against every frame, then replaces the
 * pixels, and last lets updateLabelNames() move the label names along if updateLabelSets is set. A
 * default value of 0 or more is written to pixels the table does not list; a negative one leaves
 * them alone.
 */
#include "sdk/ml/ReplaceLabelsValuesOperation.h"

#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <type_traits>

namespace Velkaron::ML {

ReplaceLabelsValuesOperation::ReplaceLabelsValuesOperation()
  : Operation("ReplaceLabelsValues", ProcessingPolicy::OnlyLabels) {}

ReplaceLabelsValuesOperation::ReplaceLabelsValuesOperation(const std::vector<int>& oldValues,
                                                           const std::vector<int>& newValues, bool updateLabelSets,
                                                           int defaultValue)
  : ReplaceLabelsValuesOperation() {
  this->oldValues = oldValues;
  this->newValues = newValues;
  this->updateLabelSets = updateLabelSets;
  this->defaultValue = defaultValue;
}

// Must run before the first write: a value that does not fit one frame then raises while all
// frames are still untouched. The equal lengths enforced here let the other methods use one index
// for both lists. On an unsigned 8-bit map a new value of 300 raises, because the limit is 255.
void ReplaceLabelsValuesOperation::checkValues(const SharedImageSet& input) const {
  const auto& from = oldValues.value();
  const auto& to = newValues.value();
  if (from.size() != to.size())
    raise("old_values holds " + std::to_string(from.size()) + " values, new_values " + std::to_string(to.size()));
  if (std::set<int>(from.begin(), from.end()).size() != from.size())
    raise("old_values names a value twice");
  // A negative default is never written, so it need not fit the pixel type.
  std::vector<int> written = to;
  if (defaultValue.value() >= 0)
    written.push_back(defaultValue.value());
  for (int i = 0; i < input.size(); ++i) {
    withValueType(input.mem(i)->pixelType(), [&](auto tag) {
      using T = decltype(tag);
      if constexpr (std::is_floating_point_v<T>) {
        raise("label maps hold integers, not floating-point values");
      } else {
        for (int v : written)
          if (static_cast<long long>(v) < static_cast<long long>(std::numeric_limits<T>::min()) ||
              static_cast<long long>(v) > static_cast<long long>(std::numeric_limits<T>::max()))
            raise("the value " + std::to_string(v) + " does not fit the label map's pixel type");
      }
    });
  }
}

std::shared_ptr<SharedImageSet> ReplaceLabelsValuesOperation::processImages(std::shared_ptr<SharedImageSet> input) {
  if (inputIsEmptyOrNull(input))
    return input;
  checkValues(*input);
  // Each pixel is looked up once, by its original value, so replacements do not chain: old values
  // 1, 2 with new values 2, 1 swap the two labels.
  std::map<long long, int> replacement;
  for (size_t k = 0; k < oldValues.value().size(); ++k)
    replacement[oldValues.value()[k]] = newValues.value()[k];
  const int fallback = defaultValue.value();
  for (int i = 0; i < input->size(); ++i) {
    withValueType(input->mem(i)->pixelType(), [&](auto tag) {
      using T = decltype(tag);
      if constexpr (!std::is_floating_point_v<T>) {
        auto& image = static_cast<TypedImage<T>&>(*input->mem(i));
        for (T& v : std::span<T>(image.pointer(), image.valueCount())) {
          auto it = replacement.find(static_cast<long long>(v));
          if (it != replacement.end())
            v = static_cast<T>(it->second);
          else if (fallback >= 0)
            v = static_cast<T>(fallback);
        }
      }
    });
    input->get(i)->setDirtyMem();
  }
  if (updateLabelSets.value())
    updateLabelNames(*input);
  return input;
}

// With old value 1, new value 2 and a negative default, the name of label 1 is first entered for
// 2, then overwritten by the name label 2 already had, since its pixels stay. With a default of 0
// or more, the names of unlisted labels are dropped.
void ReplaceLabelsValuesOperation::updateLabelNames(SharedImageSet& set) const {
  auto* labels = set.components().get<LabelDataComponent>();
  if (!labels)
    return;
  const auto& from = oldValues.value();
  const auto& to = newValues.value();
  const bool othersKept = defaultValue.value() < 0;
  std::map<int, std::string> names;
  for (const auto& [value, config] : labels->labels()) {
    auto it = std::find(from.begin(), from.end(), value);
    if (it != from.end())
      names.emplace(to[size_t(it - from.begin())], config.name);  // of two labels merged, the lower keeps its name
  }
  // A label whose pixels keep their value keeps its name.
  for (const auto& [value, config] : labels->labels())
    if (othersKept && std::find(from.begin(), from.end(), value) == from.end())
      names[value] = config.name;
  std::vector<int> previous;
  for (const auto& entry : labels->labels())
    previous.push_back(entry.first);
  // The old labels all go before the first new one is set; the other way round, a new label
  // sharing its value with an old one would be removed again.
  for (int value : previous)
    labels->removeLabel(value);
  for (const auto& [value, name] : names)
    labels->setLabel(value, name);
}

}  // namespace Velkaron::ML
