#pragma once

#include "sdk/lib/AlgorithmControllerFactory.h"

namespace Velkaron::App {

/// The panels of the workstation's own algorithms. Registered after the plug-ins, so that a
/// plug-in's panel for one of them (the sweep's tracking properties) is asked first.
class HostControllerFactory : public AlgorithmControllerFactory {
public:
  HostControllerFactory();
  ~HostControllerFactory() override;

  AlgorithmController* create(Algorithm* algorithm) const override;
};

}  // namespace Velkaron::App
