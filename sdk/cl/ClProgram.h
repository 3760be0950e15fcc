#pragma once

#include "sdk/cl/ClExport.h"

#include <memory>
#include <string>

typedef struct _cl_program* cl_program;

namespace Velkaron {

class ClKernel;

/// An OpenCL program built for the device of ClContext::get(), from source text or from a
/// source served by the resource system. Preprocessor defines given as text ("#define NAME
/// value\n" lines) go in front of the source; setDefines() rebuilds the program with new ones.
class VELKARON_CL_EXPORT ClProgram {
public:
  /// Builds `source` with the build `options` ("-D NAME=value ..."). Throws
  /// std::runtime_error with the compiler's log when building fails, or when no OpenCL
  /// device is usable.
  explicit ClProgram(const std::string& source, const std::string& options = {});
  /// The source of the resource `name` (Resource::queryText); throws std::runtime_error when
  /// it is not in the resource system, then as above.
  static std::unique_ptr<ClProgram> fromResource(const std::string& name, const std::string& options = {});
  /// The resource `name` with the define text `defines` in front of it; as above.
  static std::unique_ptr<ClProgram> fromResource(const std::string& name, const std::string& options,
                                                 const std::string& defines);
  ~ClProgram();
  ClProgram(const ClProgram&) = delete;
  ClProgram& operator=(const ClProgram&) = delete;

  /// Rebuilds the program with `defines` in front of its source (nothing happens when they
  /// equal the current ones). Throws std::runtime_error with the build log when building
  /// fails; the program built before stays in use then. Kernels made before keep the program
  /// they were made from.
  void setDefines(const std::string& defines);
  const std::string& defines() const { return m_defines; }

  /// The kernel `name` of the program; throws std::runtime_error when there is none.
  std::unique_ptr<ClKernel> kernel(const std::string& name) const;
  /// The same: a kernel of the program as it is built now, for one launch configuration of
  /// its caller (the caller rebuilds it after setDefines()).
  std::unique_ptr<ClKernel> createSPKernel(const std::string& name) const { return kernel(name); }
  cl_program program() const { return m_program; }

private:
  static cl_program build(const std::string& source, const std::string& options);

  std::string m_source;
  std::string m_options;
  std::string m_defines;
  cl_program m_program = nullptr;
};

}  // namespace Velkaron
