/*
 * Wraps one OpenCL kernel: the setArgument() overloads convert host values to the layout OpenCL
 * expects and pass them through setRaw(), and run() launches the kernel on the queue of
 * ClContext::get() and waits. Arguments stay set between runs, so only changed ones need setting
 * again, but each must be set before the first run. computeKernelWorkSize() is a separate step for
 * callers that want sizes fitted to the device; run() takes its sizes as given.
 */
#include "sdk/cl/ClKernel.h"

#include "sdk/cl/ClContext.h"
#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/cl/OpenClLibrary.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

ClKernel::ClKernel(const ClProgram& program, const std::string& name) : m_name(name) {
  cl_int error = CL_SUCCESS;
  m_kernel = VELKARON_CL(clCreateKernel)(program.program(), name.c_str(), &error);
  if (error != CL_SUCCESS || !m_kernel)
    throw std::runtime_error(fmt::format("ClKernel: the program has no kernel \"{}\" (error {})", name, error));
}

ClKernel::~ClKernel() {
  if (m_kernel)
    VELKARON_CL(clReleaseKernel)(m_kernel);
}

int ClKernel::argumentCount() const {
  cl_uint count = 0;
  VELKARON_CL(clGetKernelInfo)(m_kernel, CL_KERNEL_NUM_ARGS, sizeof(count), &count, nullptr);
  return static_cast<int>(count);
}

// clSetKernelArg copies the bytes before it returns, which lets the overloads pass the address of
// a local variable. A null value with a size reserves local memory instead.
void ClKernel::setRaw(int index, size_t size, const void* value) {
  throwOnClError(VELKARON_CL(clSetKernelArg)(m_kernel, static_cast<cl_uint>(index), size, value),
                 fmt::format("ClKernel \"{}\": argument {}", m_name, index));
}

void ClKernel::setArgument(int index, int value) {
  const cl_int v = value;
  setRaw(index, sizeof(v), &v);
}

void ClKernel::setArgument(int index, unsigned int value) {
  const cl_uint v = value;
  setRaw(index, sizeof(v), &v);
}

void ClKernel::setArgument(int index, float value) { setRaw(index, sizeof(value), &value); }

// An OpenCL float3 takes 16 bytes while a Vector3f holds 12, and an argument of the wrong size is
// rejected.
void ClKernel::setArgument(int index, const Eigen::Vector3f& value) {
  const cl_float3 v = {{value.x(), value.y(), value.z(), 0.0f}};
  setRaw(index, sizeof(v), &v);
}

void ClKernel::setArgument(int index, const Eigen::Vector4f& value) {
  const cl_float4 v = {{value.x(), value.y(), value.z(), value.w()}};
  setRaw(index, sizeof(v), &v);
}

void ClKernel::setArgument(int index, const Eigen::Vector4i& value) {
  const cl_int4 v = {{value.x(), value.y(), value.z(), value.w()}};
  setRaw(index, sizeof(v), &v);
}

void ClKernel::setArgument(int index, const Eigen::Matrix4f& value) {
  cl_float16 v;
  // Eigen stores matrices column by column by default, so copying its memory would give the kernel
  // the transpose. Element (1, 2) goes to s[6] here, while Eigen keeps it at position 9.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      v.s[4 * r + c] = value(r, c);
  setRaw(index, sizeof(v), &v);
}

// A kernel holds no reference to its memory arguments, so the image must stay alive until run()
// has returned.
void ClKernel::setArgument(int index, const ClImage& image) {
  const cl_mem memory = image.memory();
  setRaw(index, sizeof(memory), &memory);
}

void ClKernel::setLocalArgument(int index, size_t bytes) { setRaw(index, bytes, nullptr); }

void ClKernel::computeKernelWorkSize(int dimensions, size_t* globalSize, size_t* localSize) const {
  if (dimensions < 1 || dimensions > 3 || !globalSize)
    throw std::invalid_argument(fmt::format("ClKernel \"{}\": a range has 1 to 3 sizes", m_name));
  size_t largestGroup = 1;
  if (localSize)
    VELKARON_CL(clGetKernelWorkGroupInfo)(m_kernel, ClContext::get().device(), CL_KERNEL_WORK_GROUP_SIZE,
                                          sizeof(largestGroup), &largestGroup, nullptr);
  for (int i = 0; i < dimensions; ++i) {
    globalSize[i] = std::max<size_t>(globalSize[i], 1);
    if (!localSize)
      continue;
    // The inner max keeps the upper bound at 1 or more, since clamp needs its bounds in order.
    localSize[i] = std::clamp<size_t>(localSize[i], 1, std::max<size_t>(largestGroup, 1));
    // Rounds up by integer division: a global size of 1000 with a local size of 64 gives 1063 / 64
    // = 16 groups, so 1024 items.
    globalSize[i] = (globalSize[i] + localSize[i] - 1) / localSize[i] * localSize[i];
  }
}

void ClKernel::run(const std::vector<size_t>& globalSize, const std::vector<size_t>& localSize) {
  if (globalSize.empty() || globalSize.size() > 3)
    throw std::invalid_argument(fmt::format("ClKernel \"{}\": a range has 1 to 3 sizes", m_name));
  if (!localSize.empty() && localSize.size() != globalSize.size())
    throw std::invalid_argument(fmt::format("ClKernel \"{}\": local sizes must match the range", m_name));
  // A zero is refused here, while computeKernelWorkSize() raises it to 1.
  for (size_t s : globalSize)
    if (s == 0)
      throw std::invalid_argument(fmt::format("ClKernel \"{}\": empty range", m_name));
  const cl_command_queue queue = ClContext::get().queue();
  throwOnClError(VELKARON_CL(clEnqueueNDRangeKernel)(queue, m_kernel, static_cast<cl_uint>(globalSize.size()), nullptr,
                                                     globalSize.data(), localSize.empty() ? nullptr : localSize.data(),
                                                     0, nullptr, nullptr),
                 fmt::format("ClKernel \"{}\": running", m_name));
  // Waits for the whole queue, so non-blocking uploads enqueued earlier are done too and their
  // host data may change again.
  throwOnClError(VELKARON_CL(clFinish)(queue), fmt::format("ClKernel \"{}\": finishing", m_name));
}

}  // namespace Velkaron
