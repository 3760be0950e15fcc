#include "sdk/cl/ClEnvironment.h"

#include "sdk/cl/ClContext.h"
#include "sdk/core/Log.h"

#include <CL/cl.h>

#include <fmt/format.h>

#include <atomic>
#include <type_traits>
#include <vector>

namespace Velkaron {

namespace {

struct Probe {
  bool usable = false;
  std::string description;
};

// A text property of a platform or device (clGetPlatformInfo, clGetDeviceInfo); empty when
// it cannot be read.
template <typename Object, typename Info>
std::string infoText(cl_int (*query)(Object, Info, size_t, void*, size_t*), Object object,
                     std::type_identity_t<Info> what) {
  size_t size = 0;
  if (query(object, what, 0, nullptr, &size) != CL_SUCCESS || size == 0)
    return {};
  std::string text(size, '\0');
  query(object, what, size, text.data(), nullptr);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

cl_bool deviceFlag(cl_device_id device, cl_device_info what) {
  cl_bool value = CL_FALSE;
  if (clGetDeviceInfo(device, what, sizeof(value), &value, nullptr) != CL_SUCCESS)
    return CL_FALSE;
  return value;
}

// Why a device cannot be used, empty when it can.
std::string deviceProblem(cl_platform_id platform, cl_device_id device) {
  if (!deviceFlag(device, CL_DEVICE_AVAILABLE))
    return "not available";
  if (!deviceFlag(device, CL_DEVICE_COMPILER_AVAILABLE))
    return "no compiler";
  const cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform),
                                              0};
  cl_int error = CL_SUCCESS;
  cl_context context = clCreateContext(properties, 1, &device, nullptr, nullptr, &error);
  if (!context || error != CL_SUCCESS)
    return fmt::format("no context (error {})", error);
  clReleaseContext(context);
  return {};
}

Probe runProbe() {
  cl_uint platformCount = 0;
  const cl_int error = clGetPlatformIDs(0, nullptr, &platformCount);
  if (error != CL_SUCCESS || platformCount == 0)
    return {false, fmt::format("No OpenCL platform (the ICD loader reports error {} and {} platforms)", error,
                               platformCount)};
  std::vector<cl_platform_id> platforms(platformCount);
  clGetPlatformIDs(platformCount, platforms.data(), nullptr);
  std::vector<std::string> problems;
  for (cl_platform_id platform : platforms) {
    const std::string platformName = infoText(&clGetPlatformInfo, platform, CL_PLATFORM_NAME);
    cl_uint deviceCount = 0;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &deviceCount) != CL_SUCCESS || deviceCount == 0) {
      problems.push_back(platformName + ": no device");
      continue;
    }
    std::vector<cl_device_id> devices(deviceCount);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, deviceCount, devices.data(), nullptr);
    for (cl_device_id device : devices) {
      const std::string deviceName = infoText(&clGetDeviceInfo, device, CL_DEVICE_NAME);
      if (const std::string problem = deviceProblem(platform, device); !problem.empty()) {
        problems.push_back(fmt::format("{}: {}: {}", platformName, deviceName, problem));
        continue;
      }
      return {true, fmt::format("{}: {} ({})", platformName, deviceName,
                                infoText(&clGetDeviceInfo, device, CL_DEVICE_VERSION))};
    }
  }
  std::string text = "No usable OpenCL device";
  for (size_t i = 0; i < problems.size(); ++i)
    text += (i ? "; " : ": ") + problems[i];
  return {false, text};
}

const Probe& probe() {
  static const Probe result = [] {
    Probe p = runProbe();
    Log::log(p.usable ? Log::Debug : Log::Info, "ClEnvironment", p.description);
    return p;
  }();
  return result;
}

// -1: not forced, 0: forced off, 1: forced on.
std::atomic<int> forced{-1};

}  // namespace

bool ClEnvironment::hasOpenCL() {
  const int f = forced.load();
  if (f >= 0)
    return f == 1;
  return probe().usable;
}

void ClEnvironment::forceOpenCL(std::optional<bool> available) {
  forced.store(available ? (*available ? 1 : 0) : -1);
}

std::string ClEnvironment::deviceDescription() {
  return probe().description;
}

ClEnvironment& ClEnvironment::defaultEnvironment() {
  static ClEnvironment environment;
  return environment;
}

cl_context ClEnvironment::defaultContext() const { return ClContext::get().context(); }
cl_device_id ClEnvironment::defaultDevice() const { return ClContext::get().device(); }
cl_command_queue ClEnvironment::defaultQueue() const { return ClContext::get().queue(); }

}  // namespace Velkaron
