/*
 * Chooses the panel for an algorithm by its dynamic type, testing two types in turn; the panel is
 * made with new and no pointer to it is kept here.
 */
#include "app/workstation/HostControllerFactory.h"

#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/gui/TrackedSharedImageSetProperties.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"

namespace Velkaron::App {

HostControllerFactory::HostControllerFactory() : AlgorithmControllerFactory("Base") {}

HostControllerFactory::~HostControllerFactory() = default;

AlgorithmController* HostControllerFactory::create(Algorithm* algorithm) const {
  if (auto* properties = dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(algorithm))
    return new TrackedSharedImageSetProperties(properties);
  if (auto* descriptors = dynamic_cast<DescriptorsRegistrationAlgorithm*>(algorithm))
    return new DescriptorsRegistrationController(descriptors);
  // A null algorithm also ends here, since dynamic_cast of null gives null.
  return nullptr;
}

}  // namespace Velkaron::App
