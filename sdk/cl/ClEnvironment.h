#pragma once

#include "sdk/cl/ClExport.h"

#include <optional>
#include <string>

namespace Velkaron {

/// Whether OpenCL can be used in this process.
///
/// The ICD loader is probed once, on first question: OpenCL is there when some platform offers
/// a device that is available, has a compiler and accepts a context. On machines without a GPU
/// driver, PoCL serves the CPU.
class VELKARON_CL_EXPORT ClEnvironment {
public:
  /// True when a usable device exists (or when forced).
  static bool hasOpenCL();
  /// Overrides the probe's answer (tests); nullopt returns to the probed answer.
  static void forceOpenCL(std::optional<bool> available);
  /// "platform name: device name (OpenCL version)" of the device found first, or the reason
  /// why none is usable. Describes the probe, whatever is forced.
  static std::string deviceDescription();
};

}  // namespace Velkaron
