#pragma once

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/PluginBase.h"

#include <memory>

namespace Velkaron {

/// A plug-in that contributes algorithms, panels or annotations through factories.
///
/// The factories it registers belong to the FactoryRegistry; they are removed again when the
/// plug-in object is destroyed, because their code lives in the plug-in's library, which the
/// host unloads right after.
class VELKARON_LIB_EXPORT VelkaronLibPlugin : public PluginBase {
public:
  ~VelkaronLibPlugin() override;

protected:
  /// Hands the factories to the FactoryRegistry; null factories are skipped.
  void registerFactories(std::unique_ptr<AlgorithmFactory> algorithmFactory,
                         std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
                         std::unique_ptr<DataAnnotationFactory> annotationFactory);
};

}  // namespace Velkaron
