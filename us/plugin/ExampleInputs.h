#pragma once

#include "sdk/lib/AlgorithmFactory.h"
#include "us/UsExport.h"

#include <vector>

namespace Velkaron::US {

/// Small inputs of every kind the plug-in's algorithms take (no input, sweeps, colour sweeps,
/// untracked frames, volumes, label frames, frames with a frame-grabbing configuration). A
/// host creates an algorithm on them to list its parameters and the inputs it takes without
/// data of the user's; they are made on request and hold a few tiny frames each.
class VELKARON_US_EXPORT ExampleInputs {
public:
  static std::vector<AlgorithmFactory::ExampleInput> all();
};

}  // namespace Velkaron::US
