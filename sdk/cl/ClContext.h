#pragma once

#include "sdk/cl/ClExport.h"

#include <memory>
#include <string>

typedef struct _cl_context* cl_context;
typedef struct _cl_device_id* cl_device_id;
typedef struct _cl_command_queue* cl_command_queue;

namespace Velkaron {

/// The process's OpenCL context: the first usable device (the one ClEnvironment describes),
/// a context on it and one in-order command queue. Made on first use and kept; OpenCL objects
/// of the SDK (ClProgram, ClKernel, ClImage) live in it.
class VELKARON_CL_EXPORT ClContext {
public:
  /// The shared context; throws std::runtime_error with ClEnvironment's reason when no device
  /// is usable.
  static ClContext& get();

  cl_context context() const { return m_context; }
  cl_device_id device() const { return m_device; }
  cl_command_queue queue() const { return m_queue; }
  /// Blocks until the queue has done its work.
  void finish() const;

  ~ClContext();
  ClContext(const ClContext&) = delete;
  ClContext& operator=(const ClContext&) = delete;

private:
  ClContext();
  cl_context m_context = nullptr;
  cl_device_id m_device = nullptr;
  cl_command_queue m_queue = nullptr;
};

/// Throws std::runtime_error "<what>: OpenCL error <code>" unless `code` is CL_SUCCESS.
VELKARON_CL_EXPORT void throwOnClError(int code, const std::string& what);

}  // namespace Velkaron
