/*
 * Compiles OpenCL source for the device of ClContext::get() and owns the resulting program handle.
 * Both the constructor and setDefines() go through build(), which returns a finished program or
 * throws, so a constructed object holds a built program. The source is kept without its defines,
 * so that each rebuild starts from the same text.
 */
#include "sdk/cl/ClProgram.h"

#include "sdk/cl/ClContext.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/OpenClLibrary.h"
#include "sdk/core/Log.h"
#include "sdk/core/ResourceRepository.h"

#include <stdexcept>

namespace Velkaron {

namespace {

std::string buildLog(cl_program program, cl_device_id device) {
  size_t size = 0;
  VELKARON_CL(clGetProgramBuildInfo)(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  if (size > 0)
    VELKARON_CL(clGetProgramBuildInfo)(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
  // The reported size counts the closing NUL, so an empty log can arrive as one character.
  // Untrimmed, build() would take it for a compiler note and log it.
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n'))
    log.pop_back();
  return log;
}

constexpr const char* kLogCategory = "ClProgram";

/// The options a build runs with. PoCL writes the compiler's count ("15 warnings generated.")
/// to the standard error itself, on the terminal of whoever runs the program, while the
/// warnings go to the build log: they are asked for only when the log keeps debug lines
/// (VELKARON_LOG_LEVEL=1), which then take the build log, and silenced (-w) otherwise.
std::string effectiveOptions(const std::string& options) {
  if (Log::threshold() <= Log::Debug)
    return options;
  // The space keeps the flag apart from the last option: "-D N=4" becomes "-D N=4 -w".
  return options.empty() ? "-w" : options + " -w";
}

}  // namespace

cl_program ClProgram::build(const std::string& source, const std::string& options) {
  const ClContext& cl = ClContext::get();
  const char* text = source.c_str();
  const size_t length = source.size();
  cl_int error = CL_SUCCESS;
  cl_program program = VELKARON_CL(clCreateProgramWithSource)(cl.context(), 1, &text, &length, &error);
  throwOnClError(error, "ClProgram: creating the program");
  cl_device_id device = cl.device();
  if (VELKARON_CL(clBuildProgram)(program, 1, &device, effectiveOptions(options).c_str(), nullptr, nullptr) !=
      CL_SUCCESS) {
    // The log is read from the program object, so this must come before the release.
    const std::string log = buildLog(program, device);
    VELKARON_CL(clReleaseProgram)(program);
    throw std::runtime_error("ClProgram: building failed:\n" + log);
  }
  if (const std::string log = buildLog(program, device); !log.empty())
    Log::log(Log::Debug, kLogCategory, "The OpenCL compiler's notes on a program it built:\n" + log);
  return program;
}

ClProgram::ClProgram(const std::string& source, const std::string& options)
    : m_source(source), m_options(options), m_program(build(source, options)) {}

std::unique_ptr<ClProgram> ClProgram::fromResource(const std::string& name, const std::string& options) {
  const std::optional<std::string> source = Resource::queryText(name);
  if (!source)
    throw std::runtime_error("ClProgram: \"" + name + "\" is not in the resource system");
  return std::make_unique<ClProgram>(*source, options);
}

// With non-empty defines this builds twice, first the bare source and then the source with the
// defines in front, so the source has to compile both ways.
std::unique_ptr<ClProgram> ClProgram::fromResource(const std::string& name, const std::string& options,
                                                   const std::string& defines) {
  auto program = fromResource(name, options);
  program->setDefines(defines);
  return program;
}

void ClProgram::setDefines(const std::string& defines) {
  if (defines == m_defines)
    return;
  // The new program is built before the old one is released, and m_defines changes last: if
  // build() throws, the object is unchanged and the same defines can be tried again. The texts are
  // joined as they are, so the defines must end with a newline or their last line runs into the
  // source.
  cl_program rebuilt = build(defines + m_source, m_options);
  if (m_program)
    VELKARON_CL(clReleaseProgram)(m_program);
  m_program = rebuilt;
  m_defines = defines;
}

ClProgram::~ClProgram() {
  if (m_program)
    VELKARON_CL(clReleaseProgram)(m_program);
}

std::unique_ptr<ClKernel> ClProgram::kernel(const std::string& name) const {
  return std::make_unique<ClKernel>(*this, name);
}

}  // namespace Velkaron
