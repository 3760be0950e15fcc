#pragma once

#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <cstdint>

/// The numeric codes the plug-in passes to the data model, named once.
///
/// The values are part of the contract (they appear in files, in comparisons and in the
/// plug-in's calls) and never change; docs/sdk.md, "Data model: codes and conventions",
/// lists them with their meaning.
namespace Velkaron {

/// What a data item is (`Data::Kind`). Any is a filter only.
enum class DataKind : int {
  Any = 0,
  Image = 1,      ///< a single 2D image (no image set reports it; kept as a filter value)
  Volume = 2,     ///< an image set holding one 3D image
  ImageSet = 3,   ///< an image set of 2D images
  VolumeSet = 4,  ///< an image set of several 3D images
  Tracking = 5,   ///< a tracking sequence
  Mesh = 6,       ///< a triangle mesh (Mesh)
  PointCloud = 7, ///< a point cloud (PointCloud, FrameBasedPointCloud)
};

/// The kind in words, for messages and listings ("volume set").
constexpr const char* dataKindName(DataKind kind) {
  switch (kind) {
    case DataKind::Any: return "any";
    case DataKind::Image: return "image";
    case DataKind::Volume: return "volume";
    case DataKind::ImageSet: return "image set";
    case DataKind::VolumeSet: return "volume set";
    case DataKind::Tracking: return "tracking sequence";
    case DataKind::Mesh: return "mesh";
    case DataKind::PointCloud: return "point cloud";
  }
  return "unknown";
}

/// Whether items of the kind are image sets (SharedImageSet), the items image files hold.
constexpr bool isImageSetKind(DataKind kind) {
  return kind == DataKind::Image || kind == DataKind::Volume || kind == DataKind::ImageSet ||
         kind == DataKind::VolumeSet;
}

/// What was imaged (`Data::Modality`). 0 is "none" as a value and "any" as a filter.
enum class DataModality : int {
  None = 0,
  Any = 0,
  XRay = 1,
  CT = 2,
  MRI = 3,
  Ultrasound = 4,
  Label = 8,  ///< label map
};

/// Pixel value types, by their OpenGL type codes.
enum class PixelType : int {
  Byte = 5120,    ///< GL_BYTE, int8
  UByte = 5121,   ///< GL_UNSIGNED_BYTE, uint8
  Short = 5122,   ///< GL_SHORT, int16
  UShort = 5123,  ///< GL_UNSIGNED_SHORT, uint16
  Int = 5124,     ///< GL_INT, int32
  UInt = 5125,    ///< GL_UNSIGNED_INT, uint32
  Float = 5126,   ///< GL_FLOAT, 32-bit float
  Double = 5130,  ///< GL_DOUBLE, 64-bit float
};

/// Bytes of one value of the type; 0 for a code that is no PixelType.
constexpr size_t pixelTypeSize(PixelType type) {
  switch (type) {
    case PixelType::Byte:
    case PixelType::UByte:
      return 1;
    case PixelType::Short:
    case PixelType::UShort:
      return 2;
    case PixelType::Int:
    case PixelType::UInt:
    case PixelType::Float:
      return 4;
    case PixelType::Double:
      return 8;
  }
  return 0;
}

/// True for the codes above.
constexpr bool isPixelType(int code) { return pixelTypeSize(static_cast<PixelType>(code)) != 0; }

/// The PixelType of a C++ value type.
template <typename T>
struct PixelTypeOf;
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<int8_t> { static constexpr PixelType value = PixelType::Byte; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<uint8_t> { static constexpr PixelType value = PixelType::UByte; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<int16_t> { static constexpr PixelType value = PixelType::Short; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<uint16_t> { static constexpr PixelType value = PixelType::UShort; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<int32_t> { static constexpr PixelType value = PixelType::Int; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<uint32_t> { static constexpr PixelType value = PixelType::UInt; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<float> { static constexpr PixelType value = PixelType::Float; };
template <> struct VELKARON_LIB_EXPORT PixelTypeOf<double> { static constexpr PixelType value = PixelType::Double; };

/// Aspects of two image descriptors that `ImageDescriptor::isApprox` compares; a set bit
/// means "compare". The plug-in passes 0x71 (size, spacing, metric flag, slices: a mask
/// fits an image) and 0x61 (size, metric flag, slices: a label map fits a volume).
enum class ImageComparison : unsigned {
  Size = 1u << 0,           ///< width and height
  PixelType = 1u << 1,      ///< value type
  Channels = 1u << 2,       ///< channels per pixel
  BytesPerPixel = 1u << 3,  ///< value size times channels
  Spacing = 1u << 4,        ///< spacing, to a relative 1e-6
  Metric = 1u << 5,         ///< the metric flag of the spacing
  Slices = 1u << 6,         ///< number of slices
  All = 0x7f,
};

/// Options of `SharedImageSet::clone`. No option is a deep copy of everything.
enum class ImageSetCloneOption : unsigned {
  NoFrames = 1u << 0,     ///< no frames, nor anything per frame (timestamps, per-frame components, masks)
  ShareFrames = 1u << 1,  ///< the copy holds the same SharedImage objects instead of copies
};

/// How `Selection::isSelected` treats a selection without any selected index.
enum class SelectionNonePolicy : int {
  All = 0,    ///< an empty selection selects every index
  Focus = 1,  ///< an empty selection selects the focus only
  Empty = 2,  ///< an empty selection selects nothing
};

}  // namespace Velkaron
