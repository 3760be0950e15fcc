#pragma once

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <memory>

namespace Velkaron {

/// An image in main memory whose value type is known at run time. It owns its pixel buffer,
/// which large images take from huge pages (PixelMemory.h).
///
/// Layout: channels interleaved, then x, then y, then z; the value (x, y, z, c) lies at
/// index ((z * height + y) * width + x) * channels + c of the buffer. Every MemImage is in
/// fact a TypedImage<T> of the matching value type (see TypedImage.h), so code that needs
/// typed access casts to it.
class VELKARON_LIB_EXPORT MemImage {
public:
  virtual ~MemImage();
  MemImage(const MemImage&) = delete;
  MemImage& operator=(const MemImage&) = delete;

  /// What a new pixel buffer holds: zeros, or nothing defined yet, for code that writes every
  /// byte before anything reads it (file readers, copies): filling a buffer only to overwrite
  /// it touches every page of it twice.
  enum class Initial { Zeros, Undefined };

  /// An image of the descriptor's value type, zero-filled unless asked otherwise. Throws
  /// std::invalid_argument for an invalid descriptor.
  static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor, Initial initial = Initial::Zeros);

  const ImageDescriptor& descriptor() const { return m_descriptor; }
  PixelType pixelType() const { return m_descriptor.pixelType(); }
  int width() const { return m_descriptor.width(); }
  int height() const { return m_descriptor.height(); }
  int slices() const { return m_descriptor.slices(); }
  int channels() const { return m_descriptor.channels(); }

  /// Changes the spacing (and its metric flag) only; the pixels stay as they are.
  void setSpacing(const Eigen::Vector3d& spacing, bool isMetric) { m_descriptor.setSpacing(spacing, isMetric); }

  void* data() { return m_buffer.get(); }
  const void* data() const { return m_buffer.get(); }
  size_t byteSize() const { return m_byteSize; }

  /// A deep copy of the same value type.
  std::unique_ptr<MemImage> clone() const;

  /// Index of value (x, y, z, c) in the buffer, in values. Throws std::out_of_range with the
  /// coordinates and the image size when the pixel or channel lies outside.
  size_t valueIndex(int x, int y, int z = 0, int c = 0) const;
  /// Value (x, y, z, c) converted to double, whatever the value type; throws like valueIndex.
  double valueAsDouble(int x, int y, int z = 0, int c = 0) const;

protected:
  /// Allocates the buffer, zero-filled unless asked otherwise; throws std::invalid_argument for
  /// an invalid descriptor.
  explicit MemImage(const ImageDescriptor& descriptor, Initial initial = Initial::Zeros);
  /// An image of the same descriptor and value type whose pixels are still undefined.
  virtual std::unique_ptr<MemImage> createEmpty() const = 0;

private:
  /// Gives the buffer back to PixelMemory, which needs its size.
  struct ReleaseBuffer {
    size_t bytes = 0;
    void operator()(std::byte* buffer) const noexcept;
  };

  ImageDescriptor m_descriptor;
  size_t m_byteSize = 0;
  std::unique_ptr<std::byte[], ReleaseBuffer> m_buffer;
};

}  // namespace Velkaron
