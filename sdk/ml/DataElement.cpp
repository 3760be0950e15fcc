/*
 * Looks an item up by name and hands back shared ownership only when the variant holds an image
 * set.
 */
#include "sdk/ml/DataElement.h"

namespace Velkaron::ML {

std::shared_ptr<SharedImageSet> DataElement::image(const std::string& name) const {
  auto it = m_items.find(name);
  if (it == m_items.end())
    return nullptr;
  if (auto* set = std::get_if<std::shared_ptr<SharedImageSet>>(&it->second))
    return *set;
  return nullptr;
}

}  // namespace Velkaron::ML
