#pragma once

#include "sdk/ml/BoundingBoxSet.h"
#include "sdk/ml/KeypointSet.h"
#include "sdk/ml/MlExport.h"

#include <map>
#include <memory>
#include <string>
#include <variant>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::ML {

/// One sample of a learning pipeline: named items (the image, its labels, boxes, key
/// points) that operations transform together.
class VELKARON_ML_EXPORT DataElement {
public:
  using Item = std::variant<std::shared_ptr<SharedImageSet>, std::shared_ptr<BoundingBoxSet>,
                            std::shared_ptr<KeypointSet>>;

  void set(const std::string& name, Item item) { m_items[name] = std::move(item); }
  bool has(const std::string& name) const { return m_items.count(name) > 0; }
  /// The image set under `name`, or null when there is none (or it is another kind).
  std::shared_ptr<SharedImageSet> image(const std::string& name) const;
  std::map<std::string, Item>& items() { return m_items; }
  const std::map<std::string, Item>& items() const { return m_items; }

private:
  std::map<std::string, Item> m_items;
};

}  // namespace Velkaron::ML
