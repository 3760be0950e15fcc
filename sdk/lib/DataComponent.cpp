#include "sdk/lib/DataComponent.h"

#include "sdk/core/Properties.h"

#include <typeinfo>

namespace Velkaron {

DataComponent::~DataComponent() = default;

void DataComponent::assign(const DataComponent& other) {
  if (&other == this || typeid(other) != typeid(*this))
    return;
  Properties block;
  other.configuration(&block);
  // Defaults first: a key the other component does not write (an absent optional part)
  // must not keep this component's old value.
  configureDefaults();
  configure(&block);
}

bool DataComponent::equals(const DataComponent& other) const {
  if (typeid(other) != typeid(*this))
    return false;
  Properties mine, theirs;
  configuration(&mine);
  other.configuration(&theirs);
  return mine == theirs;
}

std::string DataComponent::storedValueProblem() const { return {}; }

}  // namespace Velkaron
