/*
 * Finds the first OpenCL device on which both a context and a command queue can be made, and keeps
 * the three handles for the life of the process. The search runs inside the first call of get();
 * when it finds nothing it throws with the text of ClEnvironment's probe. A throwing constructor
 * leaves the static uninitialised, so the next get() searches again.
 */
#include "sdk/cl/ClContext.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/OpenClLibrary.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace Velkaron {

void throwOnClError(int code, const std::string& what) {
  if (code != CL_SUCCESS)
    throw std::runtime_error(fmt::format("{}: OpenCL error {}", what, code));
}

namespace {

// Both flags start false, so a query that writes nothing makes the device count as unusable.
bool usable(cl_device_id device) {
  cl_bool available = CL_FALSE;
  cl_bool compiler = CL_FALSE;
  VELKARON_CL(clGetDeviceInfo)(device, CL_DEVICE_AVAILABLE, sizeof(available), &available, nullptr);
  VELKARON_CL(clGetDeviceInfo)(device, CL_DEVICE_COMPILER_AVAILABLE, sizeof(compiler), &compiler, nullptr);
  return available && compiler;
}

}  // namespace

ClContext& ClContext::get() {
  static ClContext context;
  return context;
}

ClContext::ClContext() {
  cl_uint platformCount = 0;
  if (VELKARON_CL(clGetPlatformIDs)(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0)
    throw std::runtime_error(ClEnvironment::deviceDescription());
  std::vector<cl_platform_id> platforms(platformCount);
  VELKARON_CL(clGetPlatformIDs)(platformCount, platforms.data(), nullptr);
  for (cl_platform_id platform : platforms) {
    cl_uint deviceCount = 0;
    if (VELKARON_CL(clGetDeviceIDs)(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &deviceCount) != CL_SUCCESS ||
        deviceCount == 0)
      continue;
    std::vector<cl_device_id> devices(deviceCount);
    VELKARON_CL(clGetDeviceIDs)(platform, CL_DEVICE_TYPE_ALL, deviceCount, devices.data(), nullptr);
    for (cl_device_id device : devices) {
      if (!usable(device))
        continue;
      // The property list is pairs of name and value, ended by a zero.
      const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                                  reinterpret_cast<cl_context_properties>(platform), 0};
      cl_int error = CL_SUCCESS;
      cl_context context = VELKARON_CL(clCreateContext)(properties, 1, &device, nullptr, nullptr, &error);
      if (!context || error != CL_SUCCESS)
        continue;
      cl_command_queue queue = VELKARON_CL(clCreateCommandQueue)(context, device, 0, &error);
      if (!queue || error != CL_SUCCESS) {
        // The context already exists here, so it is released before the next device is tried.
        VELKARON_CL(clReleaseContext)(context);
        continue;
      }
      // The members are set only once both objects exist, because the destructor does not run
      // after a throwing constructor and could not release them.
      m_context = context;
      m_device = device;
      m_queue = queue;
      return;
    }
  }
  throw std::runtime_error(ClEnvironment::deviceDescription());
}

ClContext::~ClContext() {
  // The queue belongs to the context, so it is released first.
  if (m_queue)
    VELKARON_CL(clReleaseCommandQueue)(m_queue);
  if (m_context)
    VELKARON_CL(clReleaseContext)(m_context);
}

void ClContext::finish() const { throwOnClError(VELKARON_CL(clFinish)(m_queue), "Finishing the OpenCL queue"); }

}  // namespace Velkaron
