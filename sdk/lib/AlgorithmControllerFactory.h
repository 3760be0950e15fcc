#pragma once

namespace Velkaron {

/// Gives the panel (controller) of an algorithm. The panels framework fills this in; until
/// then a plug-in hands over no controller factory or one of these as an opaque object
/// whose ownership passes to the FactoryRegistry.
class AlgorithmControllerFactory {
public:
  AlgorithmControllerFactory() = default;
  AlgorithmControllerFactory(const AlgorithmControllerFactory&) = delete;
  AlgorithmControllerFactory& operator=(const AlgorithmControllerFactory&) = delete;
  virtual ~AlgorithmControllerFactory() = default;
};

}  // namespace Velkaron
