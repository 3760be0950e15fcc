#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/MemImage.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace Velkaron {

/// A MemImage whose value type T is known at compile time (one of the PixelTypeOf types).
template <typename T>
class VELKARON_LIB_EXPORT TypedImage : public MemImage {
public:
  static constexpr PixelType pixelTypeCode = PixelTypeOf<T>::value;

  TypedImage(int width, int height, int slices = 1, int channels = 1)
      : MemImage(ImageDescriptor(pixelTypeCode, width, height, slices, channels)) {}
  /// Throws std::invalid_argument when the descriptor's pixel type is not T's or it is invalid.
  explicit TypedImage(const ImageDescriptor& descriptor, Initial initial = Initial::Zeros)
      : MemImage(checked(descriptor), initial) {}

  /// Value (x, y, z, c); throws std::out_of_range outside the image.
  T& at(int x, int y, int z = 0, int c = 0) { return pointer()[valueIndex(x, y, z, c)]; }
  const T& at(int x, int y, int z = 0, int c = 0) const { return pointer()[valueIndex(x, y, z, c)]; }

  T* pointer() { return static_cast<T*>(data()); }
  const T* pointer() const { return static_cast<const T*>(data()); }
  size_t valueCount() const { return byteSize() / sizeof(T); }

  void fill(T value) { std::fill(pointer(), pointer() + valueCount(), value); }

  std::unique_ptr<TypedImage<T>> cloneTyped() const {
    auto copy = clone();
    return std::unique_ptr<TypedImage<T>>(static_cast<TypedImage<T>*>(copy.release()));
  }

protected:
  std::unique_ptr<MemImage> createEmpty() const override {
    return std::make_unique<TypedImage<T>>(descriptor(), Initial::Undefined);
  }

private:
  static const ImageDescriptor& checked(const ImageDescriptor& descriptor) {
    if (descriptor.pixelType() != pixelTypeCode)
      throw std::invalid_argument("TypedImage: descriptor's pixel type " +
                                  std::to_string(static_cast<int>(descriptor.pixelType())) +
                                  " does not match the image's value type " +
                                  std::to_string(static_cast<int>(pixelTypeCode)));
    return descriptor;
  }
};

}  // namespace Velkaron
