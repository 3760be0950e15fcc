#pragma once

#include "sdk/cl/ClExport.h"

#include <memory>
#include <string>

typedef struct _cl_program* cl_program;

namespace Velkaron {

class ClKernel;

/// An OpenCL program built for the device of ClContext::get(), from source text or from a
/// source served by the resource system.
class VELKARON_CL_EXPORT ClProgram {
public:
  /// Builds `source` with the build `options` ("-D NAME=value ..."). Throws
  /// std::runtime_error with the compiler's log when building fails, or when no OpenCL
  /// device is usable.
  explicit ClProgram(const std::string& source, const std::string& options = {});
  /// The source of the resource `name` (Resource::queryText); throws std::runtime_error when
  /// it is not in the resource system, then as above.
  static std::unique_ptr<ClProgram> fromResource(const std::string& name, const std::string& options = {});
  ~ClProgram();
  ClProgram(const ClProgram&) = delete;
  ClProgram& operator=(const ClProgram&) = delete;

  /// The kernel `name` of the program; throws std::runtime_error when there is none.
  std::unique_ptr<ClKernel> kernel(const std::string& name) const;
  cl_program program() const { return m_program; }

private:
  cl_program m_program = nullptr;
};

}  // namespace Velkaron
