/*
 * Keeps names for label values in an ordered map and converts them to and from "Label" property
 * blocks. A static initialiser registers the type with the component factory when the program or
 * library loads, so that it can be created by its id.
 */
#include "sdk/lib/LabelDataComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

namespace Velkaron {

namespace {

// The SDK's own component is known to every file reader without a plug-in registering it.
const bool labelComponentRegistered =
  DataComponentFactory::instance().registerComponent<LabelDataComponent>("LabelDataComponent");

constexpr const char* kLabelBlock = "Label";

}  // namespace

std::unique_ptr<DataComponent> LabelDataComponent::clone() const {
  (void)labelComponentRegistered;
  // The copy constructor is enough for a deep copy, as the map holds its values directly.
  return std::make_unique<LabelDataComponent>(*this);
}

std::optional<LabelDataComponent::LabelConfig> LabelDataComponent::label(int value) const {
  const auto it = m_labels.find(value);
  if (it == m_labels.end())
    return std::nullopt;
  return it->second;
}

// Indexing creates a missing entry first, so adding and renaming take the same path.
void LabelDataComponent::setLabel(int value, std::string name) { m_labels[value].name = std::move(name); }

bool LabelDataComponent::removeLabel(int value) { return m_labels.erase(value) > 0; }

void LabelDataComponent::configure(const Properties* p) {
  if (!p)
    return;
  // Cleared even if no block follows, whereas a null `p` leaves the labels as they were.
  m_labels.clear();
  for (const Properties* block : p->subPropertiesAll(kLabelBlock)) {
    int value = 0;
    if (!block->getParam("value", value))
      continue;
    m_labels[value].name = block->param<std::string>("name");
  }
}

void LabelDataComponent::configuration(Properties* p) const {
  if (!p)
    return;
  for (const auto& [value, config] : m_labels) {
    Properties* block = p->addSubProperties(kLabelBlock);
    block->setParam("value", value);
    block->setParam("name", config.name);
  }
}

}  // namespace Velkaron
