#include "sdk/lib/DataComponent.h"

namespace Velkaron {

DataComponent::~DataComponent() = default;

}  // namespace Velkaron
