/*
 * Allocates a buffer or image object in the context of ClContext::get() and moves pixel values
 * between it and host memory. The descriptor given at construction fixes the size of each
 * transfer, so host pointers must cover byteSize() bytes. The constructors that take data delegate
 * to the one that allocates, then fill the memory through update(); download() goes through
 * read(). Transfers use the queue that ClKernel::run() also uses.
 */
#include "sdk/cl/ClImage.h"

#include "sdk/cl/ClContext.h"
#include "sdk/cl/OpenClLibrary.h"
#include "sdk/lib/MemImage.h"

#include <stdexcept>
#include <vector>

namespace Velkaron {

namespace {

// ReadWrite leaves the switch for the last return, so a value outside the enum also gets read and
// write access.
cl_mem_flags accessFlags(ClImage::Access access) {
  switch (access) {
    case ClImage::ReadOnly:
      return CL_MEM_READ_ONLY;
    case ClImage::WriteOnly:
      return CL_MEM_WRITE_ONLY;
    case ClImage::ReadWrite:
      break;
  }
  return CL_MEM_READ_WRITE;
}

// Called for the Image kind only, so the limits on channels and pixel types don't apply to
// buffers. Integer pixels get normalized formats: read_imagef hands a kernel 1.0 for a UByte of
// 255 or a Short of 32767, not the stored integer.
cl_image_format imageFormat(const ImageDescriptor& d) {
  cl_image_format format{};
  switch (d.channels()) {
    case 1:
      format.image_channel_order = CL_R;
      break;
    case 2:
      format.image_channel_order = CL_RG;
      break;
    case 4:
      format.image_channel_order = CL_RGBA;
      break;
    default:
      throw std::invalid_argument("ClImage: OpenCL images hold 1, 2 or 4 channels");
  }
  switch (d.pixelType()) {
    case PixelType::Float:
      format.image_channel_data_type = CL_FLOAT;
      break;
    case PixelType::UByte:
      format.image_channel_data_type = CL_UNORM_INT8;
      break;
    case PixelType::UShort:
      format.image_channel_data_type = CL_UNORM_INT16;
      break;
    case PixelType::Short:
      format.image_channel_data_type = CL_SNORM_INT16;
      break;
    default:
      throw std::invalid_argument("ClImage: no OpenCL image format for this pixel type");
  }
  return format;
}

}  // namespace

ClImage::ClImage(Type type, Access access, const ImageDescriptor& descriptor)
    : m_type(type), m_access(access), m_descriptor(descriptor) {
  if (!descriptor.isValid())
    throw std::invalid_argument("ClImage: invalid image descriptor");
  const cl_context context = ClContext::get().context();
  cl_int error = CL_SUCCESS;
  if (type == Buffer) {
    m_memory = VELKARON_CL(clCreateBuffer)(context, accessFlags(access), byteSize(), nullptr, &error);
  } else {
    const cl_image_format format = imageFormat(descriptor);
    cl_image_desc desc{};
    // One slice makes a 2D image, which a kernel takes as image2d_t; two or more make an
    // image3d_t.
    desc.image_type = descriptor.slices() > 1 ? CL_MEM_OBJECT_IMAGE3D : CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(descriptor.width());
    desc.image_height = static_cast<size_t>(descriptor.height());
    desc.image_depth = static_cast<size_t>(descriptor.slices());
    m_memory = VELKARON_CL(clCreateImage)(context, accessFlags(access), &format, &desc, nullptr, &error);
  }
  // The destructor doesn't run when this throws, but a failed creation returns no handle that
  // would need a release.
  throwOnClError(error, "ClImage: creating OpenCL memory");
}

// The object counts as constructed once the delegated constructor returns, so if update() throws
// here the destructor still releases the memory.
ClImage::ClImage(Type type, Access access, const ImageDescriptor& descriptor, const void* hostData)
    : ClImage(type, access, descriptor) {
  if (hostData) {
    update(hostData);
  } else {
    // The upload blocks by default, so the zeros live until they are copied.
    const std::vector<unsigned char> zeros(byteSize(), 0);
    update(zeros.data());
  }
}

ClImage::ClImage(Type type, Access access, const MemImage& image) : ClImage(type, access, image.descriptor()) {
  update(image.data());
}

ClImage::ClImage(Type type, const MemImage& image) : ClImage(type, ReadOnly, image) {}

ClImage::~ClImage() {
  if (m_memory)
    VELKARON_CL(clReleaseMemObject)(m_memory);
}

size_t ClImage::byteSize() const { return m_descriptor.byteSize(); }

void ClImage::update(const void* data, bool blocking) {
  const cl_command_queue queue = ClContext::get().queue();
  const cl_bool block = blocking ? CL_TRUE : CL_FALSE;
  if (m_type == Buffer) {
    throwOnClError(VELKARON_CL(clEnqueueWriteBuffer)(queue, m_memory, block, 0, byteSize(), data, 0, nullptr, nullptr),
                   "ClImage: uploading");
    return;
  }
  const size_t origin[3] = {0, 0, 0};
  const size_t region[3] = {static_cast<size_t>(width()), static_cast<size_t>(m_descriptor.height()),
                            static_cast<size_t>(m_descriptor.slices())};
  // The two zeros after the region are the row and slice pitch: they declare host rows packed
  // without padding.
  throwOnClError(
      VELKARON_CL(clEnqueueWriteImage)(queue, m_memory, block, origin, region, 0, 0, data, 0, nullptr, nullptr),
      "ClImage: uploading");
}

// The queue works in order, so the blocking read also sees the results of uploads and kernels
// enqueued before it.
void ClImage::read(void* data) const {
  const cl_command_queue queue = ClContext::get().queue();
  if (m_type == Buffer) {
    throwOnClError(VELKARON_CL(clEnqueueReadBuffer)(queue, m_memory, CL_TRUE, 0, byteSize(), data, 0, nullptr, nullptr),
                   "ClImage: downloading");
    return;
  }
  const size_t origin[3] = {0, 0, 0};
  const size_t region[3] = {static_cast<size_t>(width()), static_cast<size_t>(m_descriptor.height()),
                            static_cast<size_t>(m_descriptor.slices())};
  throwOnClError(
      VELKARON_CL(clEnqueueReadImage)(queue, m_memory, CL_TRUE, origin, region, 0, 0, data, 0, nullptr, nullptr),
      "ClImage: downloading");
}

std::unique_ptr<MemImage> ClImage::download() const {
  auto image = MemImage::create(m_descriptor);
  read(image->data());
  return image;
}

}  // namespace Velkaron
