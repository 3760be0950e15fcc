#pragma once

#include "sdk/cl/ClExport.h"

#include <optional>
#include <string>

typedef struct _cl_context* cl_context;
typedef struct _cl_device_id* cl_device_id;
typedef struct _cl_command_queue* cl_command_queue;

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
  /// The answer of hasOpenCL() as last probed on this machine, for listing algorithms: asking
  /// the driver loads it with its compiler, which costs more than a listing itself. The answer
  /// is kept in the user's cache folder ($XDG_CACHE_HOME/Velkaron/opencl-probe, else
  /// ~/.cache/Velkaron/opencl-probe) under a key of the ICD vendor files (names, sizes, times,
  /// the libraries they name) and the loader's environment variables; any change to them, or
  /// an unreadable cache, probes again and stores the new answer. A forced answer wins.
  static bool hasOpenCLCached();
  /// Overrides the probe's answer (tests); nullopt returns to the probed answer.
  static void forceOpenCL(std::optional<bool> available);
  /// "platform name: device name (OpenCL version)" of the device found first, or the reason
  /// why none is usable. Describes the probe, whatever is forced.
  static std::string deviceDescription();

  /// The process's default environment: the context, device and queue of ClContext::get(),
  /// where the SDK's OpenCL objects live. Callers that take an environment pointer use this
  /// one when given none.
  static ClEnvironment& defaultEnvironment();
  /// The default context, device and in-order queue; throw std::runtime_error with the
  /// probe's reason when no device is usable.
  cl_context defaultContext() const;
  cl_device_id defaultDevice() const;
  cl_command_queue defaultQueue() const;

private:
  ClEnvironment() = default;
};

}  // namespace Velkaron
