#include "sdk/cl/ClProgram.h"

#include "sdk/cl/ClContext.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/core/ResourceRepository.h"

#include <CL/cl.h>

#include <stdexcept>

namespace Velkaron {

namespace {

std::string buildLog(cl_program program, cl_device_id device) {
  size_t size = 0;
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  if (size > 0)
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n'))
    log.pop_back();
  return log;
}

}  // namespace

ClProgram::ClProgram(const std::string& source, const std::string& options) {
  const ClContext& cl = ClContext::get();
  const char* text = source.c_str();
  const size_t length = source.size();
  cl_int error = CL_SUCCESS;
  m_program = clCreateProgramWithSource(cl.context(), 1, &text, &length, &error);
  throwOnClError(error, "ClProgram: creating the program");
  cl_device_id device = cl.device();
  if (clBuildProgram(m_program, 1, &device, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
    const std::string log = buildLog(m_program, device);
    clReleaseProgram(m_program);
    m_program = nullptr;
    throw std::runtime_error("ClProgram: building failed:\n" + log);
  }
}

std::unique_ptr<ClProgram> ClProgram::fromResource(const std::string& name, const std::string& options) {
  const std::optional<std::string> source = Resource::queryText(name);
  if (!source)
    throw std::runtime_error("ClProgram: \"" + name + "\" is not in the resource system");
  return std::make_unique<ClProgram>(*source, options);
}

ClProgram::~ClProgram() {
  if (m_program)
    clReleaseProgram(m_program);
}

std::unique_ptr<ClKernel> ClProgram::kernel(const std::string& name) const {
  return std::make_unique<ClKernel>(*this, name);
}

}  // namespace Velkaron
