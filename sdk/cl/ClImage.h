#pragma once

#include "sdk/cl/ClExport.h"
#include "sdk/lib/ImageDescriptor.h"

#include <memory>

typedef struct _cl_mem* cl_mem;

namespace Velkaron {

class MemImage;

/// Image data in OpenCL memory, described like a host image (pixel type, size, channels,
/// spacing). Two kinds (the codes are part of the SDK's contract, docs/sdk.md):
/// - Buffer (1): a plain buffer of width x height x slices x channels values, row after row,
///   channels interleaved; kernels take it as a `__global T*`;
/// - Image (0): an OpenCL 2D or 3D image (1, 2 or 4 channels of 8/16-bit integers or 32-bit
///   floats), read by kernels through a sampler.
/// Access modes (0 read only, 1 read and write, 2 write only) are the kernel's view.
/// The memory lives in ClContext::get(); construction throws std::runtime_error when no
/// OpenCL device is usable or the memory cannot be had, std::invalid_argument for an invalid
/// descriptor or an image format OpenCL has no name for.
class VELKARON_CL_EXPORT ClImage {
public:
  enum Type : int { Image = 0, Buffer = 1 };
  enum Access : int { ReadOnly = 0, ReadWrite = 1, WriteOnly = 2 };

  ClImage(Type type, Access access, const ImageDescriptor& descriptor);
  /// Over host memory: the values at `hostData` (descriptor().byteSize() bytes, or zeros when
  /// null) are copied in (blocking); the host memory may change afterwards, update() brings
  /// it across again.
  ClImage(Type type, Access access, const ImageDescriptor& descriptor, const void* hostData);
  /// A copy of a host image of that kind with that access.
  ClImage(Type type, Access access, const MemImage& image);
  /// A read-only copy of a host image of that kind.
  ClImage(Type type, const MemImage& image);
  ~ClImage();
  ClImage(const ClImage&) = delete;
  ClImage& operator=(const ClImage&) = delete;

  Type type() const { return m_type; }
  Access access() const { return m_access; }
  const ImageDescriptor& descriptor() const { return m_descriptor; }
  int width() const { return m_descriptor.width(); }
  /// Bytes the values take.
  size_t byteSize() const;
  cl_mem memory() const { return m_memory; }

  /// Copies byteSize() bytes from `data` into the device memory. Blocking returns when the
  /// copy is done; otherwise `data` must stay unchanged until the queue has finished.
  void update(const void* data, bool blocking = true);
  /// Copies the device memory into `data` (byteSize() bytes, blocking).
  void read(void* data) const;
  /// A host copy of the values.
  std::unique_ptr<MemImage> download() const;

private:
  Type m_type;
  Access m_access;
  ImageDescriptor m_descriptor;
  cl_mem m_memory = nullptr;
};

}  // namespace Velkaron
