/*
 * Enters a plug-in's factories in the shared registry with the plug-in's own address as owner, and
 * withdraws them by that address on destruction.
 */
#include "sdk/lib/VelkaronLibPlugin.h"

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/FactoryRegistry.h"

namespace Velkaron {

VelkaronLibPlugin::~VelkaronLibPlugin() {
  FactoryRegistry::instance().removeFactoriesOf(this);
}

void VelkaronLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithmFactory,
                                          std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
                                          std::unique_ptr<DataAnnotationFactory> annotationFactory) {
  auto& registry = FactoryRegistry::instance();
  // The owner passed here must be the pointer the destructor removes by, or entries would outlive
  // the library holding their code.
  registry.addAlgorithmFactory(std::move(algorithmFactory), this);
  registry.addControllerFactory(std::move(controllerFactory), this);
  registry.addAnnotationFactory(std::move(annotationFactory), this);
}

}  // namespace Velkaron
