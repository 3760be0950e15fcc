#pragma once

#include "sdk/cl/ClExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

typedef struct _cl_kernel* cl_kernel;

namespace Velkaron {

class ClImage;
class ClProgram;

/// One kernel of a ClProgram: its arguments set by index, run on a 1D to 3D range.
/// Vectors of three floats go in as OpenCL float3 (four floats, the last unused); 4x4
/// matrices as float16, row after row. Errors throw std::runtime_error naming the kernel.
class VELKARON_CL_EXPORT ClKernel {
public:
  ClKernel(const ClProgram& program, const std::string& name);
  ~ClKernel();
  ClKernel(const ClKernel&) = delete;
  ClKernel& operator=(const ClKernel&) = delete;

  const std::string& name() const { return m_name; }
  int argumentCount() const;

  void setArgument(int index, int value);
  void setArgument(int index, unsigned int value);
  void setArgument(int index, float value);
  void setArgument(int index, const Eigen::Vector3f& value);
  void setArgument(int index, const Eigen::Vector4f& value);
  /// An OpenCL int4 (sizes of images, ...).
  void setArgument(int index, const Eigen::Vector4i& value);
  void setArgument(int index, const Eigen::Matrix4f& value);
  /// The image's memory (a __global pointer for buffers, an image object otherwise).
  void setArgument(int index, const ClImage& image);
  /// Local memory of `bytes` bytes.
  void setLocalArgument(int index, size_t bytes);

  /// Fits a launch of `dimensions` (1 to 3) axes to the device: with `localSize` given, each
  /// local size is cut to the kernel's largest work-group size (at least 1) and each global
  /// size rounded up to a multiple of its local size; without, the global sizes stay as they
  /// are (the runtime picks the groups). Global sizes of 0 become 1, so a launch is never
  /// empty; a kernel guards its index against the true count it is given.
  void computeKernelWorkSize(int dimensions, size_t* globalSize, size_t* localSize = nullptr) const;

  /// Enqueues the kernel on a global range of 1 to 3 sizes (all positive) and waits for it;
  /// with `localSize` (as many sizes), on work groups of that size.
  void run(const std::vector<size_t>& globalSize, const std::vector<size_t>& localSize = {});

private:
  void setRaw(int index, size_t size, const void* value);

  std::string m_name;
  cl_kernel m_kernel = nullptr;
};

}  // namespace Velkaron
