/*
 * Handles images whose value type is known only at run time: create maps the pixel type to a
 * TypedImage, the constructor sizes and allocates the raw buffer, and valueAsDouble maps the type
 * back when reading. Both switches list the same eight pixel types, so a new type needs a case in
 * each. The byte size taken at construction serves allocation, clone and release alike.
 */
#include "sdk/lib/MemImage.h"

#include "sdk/lib/PixelMemory.h"
#include "sdk/lib/TypedImage.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {
// Returns its argument so that the check can run inside the constructor's initialiser list, before
// a byte size is computed or memory requested.
const ImageDescriptor& requireValid(const ImageDescriptor& descriptor) {
  if (!descriptor.isValid())
    throw std::invalid_argument("MemImage: invalid image descriptor (" + std::to_string(descriptor.width()) + " x " +
                                std::to_string(descriptor.height()) + " x " + std::to_string(descriptor.slices()) +
                                ", " + std::to_string(descriptor.channels()) + " channels, pixel type " +
                                std::to_string(static_cast<int>(descriptor.pixelType())) + ")");
  return descriptor;
}
}  // namespace

// Members initialise in the order the class declares them: descriptor, size, buffer. The buffer
// needs m_byteSize for both the allocation and its deleter, so declaring m_byteSize after m_buffer
// would read it before it is set.
MemImage::MemImage(const ImageDescriptor& descriptor, Initial initial)
    : m_descriptor(requireValid(descriptor)),
      m_byteSize(descriptor.byteSize()),
      m_buffer(PixelMemory::allocate(m_byteSize, initial == Initial::Zeros), ReleaseBuffer{m_byteSize}) {}

void MemImage::ReleaseBuffer::operator()(std::byte* buffer) const noexcept {
  PixelMemory::release(buffer, bytes);
}

MemImage::~MemImage() = default;

std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor, Initial initial) {
  requireValid(descriptor);
  switch (descriptor.pixelType()) {
    case PixelType::Byte:
      return std::make_unique<TypedImage<int8_t>>(descriptor, initial);
    case PixelType::UByte:
      return std::make_unique<TypedImage<uint8_t>>(descriptor, initial);
    case PixelType::Short:
      return std::make_unique<TypedImage<int16_t>>(descriptor, initial);
    case PixelType::UShort:
      return std::make_unique<TypedImage<uint16_t>>(descriptor, initial);
    case PixelType::Int:
      return std::make_unique<TypedImage<int32_t>>(descriptor, initial);
    case PixelType::UInt:
      return std::make_unique<TypedImage<uint32_t>>(descriptor, initial);
    case PixelType::Float:
      return std::make_unique<TypedImage<float>>(descriptor, initial);
    case PixelType::Double:
      return std::make_unique<TypedImage<double>>(descriptor, initial);
  }
  throw std::invalid_argument("MemImage::create: unknown pixel type");
}

// createEmpty gives a buffer of the same size with undefined pixels, so no time goes into zeros
// that the copy overwrites at once.
std::unique_ptr<MemImage> MemImage::clone() const {
  std::unique_ptr<MemImage> copy = createEmpty();
  if (m_byteSize > 0)
    std::memcpy(copy->data(), data(), m_byteSize);
  return copy;
}

size_t MemImage::valueIndex(int x, int y, int z, int c) const {
  const ImageDescriptor& d = m_descriptor;
  if (x < 0 || y < 0 || z < 0 || c < 0 || x >= d.width() || y >= d.height() || z >= d.slices() || c >= d.channels())
    throw std::out_of_range("MemImage: value (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
                            std::to_string(z) + ", channel " + std::to_string(c) + ") outside the image of " +
                            std::to_string(d.width()) + " x " + std::to_string(d.height()) + " x " +
                            std::to_string(d.slices()) + " pixels with " + std::to_string(d.channels()) +
                            " channels");
  const auto w = static_cast<size_t>(d.width());
  const auto h = static_cast<size_t>(d.height());
  // In an image 4 wide, 3 high and 2 channels deep, value (1, 2, 1, 1) lies at ((1 * 3 + 2) * 4 +
  // 1) * 2 + 1 = 43. The factors are widened to size_t before multiplying, so a large image does
  // not overflow int.
  return ((static_cast<size_t>(z) * h + static_cast<size_t>(y)) * w + static_cast<size_t>(x)) *
             static_cast<size_t>(d.channels()) +
         static_cast<size_t>(c);
}

double MemImage::valueAsDouble(int x, int y, int z, int c) const {
  const size_t i = valueIndex(x, y, z, c);
  // The cast must match the buffer's real value type, because i counts values, not bytes. The
  // integers have at most 32 bits, so double holds them exactly.
  switch (pixelType()) {
    case PixelType::Byte:
      return static_cast<const int8_t*>(data())[i];
    case PixelType::UByte:
      return static_cast<const uint8_t*>(data())[i];
    case PixelType::Short:
      return static_cast<const int16_t*>(data())[i];
    case PixelType::UShort:
      return static_cast<const uint16_t*>(data())[i];
    case PixelType::Int:
      return static_cast<const int32_t*>(data())[i];
    case PixelType::UInt:
      return static_cast<const uint32_t*>(data())[i];
    case PixelType::Float:
      return static_cast<const float*>(data())[i];
    case PixelType::Double:
      return static_cast<const double*>(data())[i];
  }
  return 0.0;
}

}  // namespace Velkaron
