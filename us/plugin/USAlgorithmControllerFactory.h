#pragma once

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// Gives the panels of the plug-in's algorithms and registers its data controllers.
///
/// create() tests the algorithm against a fixed chain of classes, in order, and the first
/// match decides; a class derived from a listed class therefore gets the panel of the first
/// listed base it meets. Algorithms the chain does not list get no panel (null), also those
/// of other plug-ins.
class VELKARON_US_EXPORT USAlgorithmControllerFactory : public AlgorithmControllerFactory {
public:
  /// Named "US"; registers the data controllers.
  USAlgorithmControllerFactory();
  ~USAlgorithmControllerFactory() override;

  /// A new panel for `algorithm`, owned by the caller; null for null or an unlisted class.
  AlgorithmController* create(Algorithm* algorithm) const override;
};

}  // namespace Velkaron::US
