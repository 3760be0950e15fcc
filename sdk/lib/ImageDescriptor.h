#pragma once

#include "sdk/core/Flags.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <string>

namespace Velkaron {

class Properties;

/// Layout of an image: value type, channels, dimensions and spacing.
///
/// Coordinates:
/// - pixel coordinates: the origin is the centre of the first pixel, one unit per pixel
///   (x along a row, y down the rows, z across slices);
/// - image coordinates: millimetres (when the spacing is metric), origin at the centre of
///   the image, axes along the pixel axes.
/// So image = (pixel - (dimensions - 1) / 2) * spacing, per axis.
///
/// A descriptor is valid when every dimension and the channel count are at least 1, the
/// pixel type is one of PixelType and every spacing is finite and positive.
class VELKARON_LIB_EXPORT ImageDescriptor {
public:
  using Comparison = ImageComparison;

  /// An invalid descriptor (no dimensions).
  ImageDescriptor() = default;
  ImageDescriptor(PixelType type, int width, int height, int slices = 1, int channels = 1);
  ImageDescriptor(PixelType type, const Eigen::Vector3i& dimensions, int channels = 1);

  PixelType pixelType() const { return m_pixelType; }
  void setPixelType(PixelType type) { m_pixelType = type; }
  int channels() const { return m_channels; }
  void setChannels(int channels) { m_channels = channels; }

  int width() const { return m_dimensions.x(); }
  int height() const { return m_dimensions.y(); }
  int slices() const { return m_dimensions.z(); }
  const Eigen::Vector3i& dimensions() const { return m_dimensions; }
  void setDimensions(const Eigen::Vector3i& dimensions) { m_dimensions = dimensions; }
  /// 3 for more than one slice, else 2.
  int dimension() const { return m_dimensions.z() > 1 ? 3 : 2; }

  /// Millimetres per pixel along x, y, z; (1, 1, 1) until set.
  const Eigen::Vector3d& spacing() const { return m_spacing; }
  /// `isMetric` says whether the spacing is a physical measure (millimetres) or only a
  /// placeholder, as for images of unknown scale.
  void setSpacing(const Eigen::Vector3d& spacing, bool isMetric);
  bool isMetric() const { return m_isMetric; }

  /// Dimensions times spacing: the size of the image in millimetres (pixel edges to edges).
  Eigen::Vector3d extent() const;

  /// The widest an image may be along an axis, in millimetres (a million kilometres): beyond
  /// any image, and far enough below the largest double that the image's poses, bounds and
  /// squared distances stay finite.
  static constexpr double kMaxExtent = 1e12;
  /// Why `spacing` cannot be the spacing of an image of `dimensions`: a spacing that is not a
  /// finite positive number, or an extent beyond kMaxExtent along an axis; empty when it can.
  /// The readers of image files refuse what it names, and their writers refuse it before
  /// anything is replaced.
  static std::string spacingProblem(const Eigen::Vector3i& dimensions, const Eigen::Vector3d& spacing);
  /// spacingProblem of this descriptor's dimensions and spacing.
  std::string spacingProblem() const { return spacingProblem(m_dimensions, m_spacing); }

  bool isValid() const;
  /// Bytes of one value (of one channel).
  size_t typeSize() const { return pixelTypeSize(m_pixelType); }
  /// Bytes of one pixel, all channels.
  size_t pixelSize() const { return typeSize() * static_cast<size_t>(m_channels); }
  /// Pixels in the image (0 when invalid).
  size_t pixelCount() const;
  /// Bytes of the pixel buffer (0 when invalid). Throws std::overflow_error when the size
  /// does not fit in size_t.
  size_t byteSize() const;

  /// Pixel coordinates to image millimetres (see the class comment) and back.
  Eigen::Matrix4d pixelToImageMatrix() const;
  Eigen::Matrix4d imageToPixelMatrix() const;
  Eigen::Vector3d pixelToImage(const Eigen::Vector3d& pixel) const;
  Eigen::Vector3d imageToPixel(const Eigen::Vector3d& image) const;
  /// Texture coordinates (0..1 from the first pixel's outer edge to the last pixel's outer
  /// edge, per axis, as GL samples a texture of this image) to image millimetres:
  /// image = (texture - 0.5) * extent.
  Eigen::Matrix4d textureToImageMatrix() const;

  /// Compares the aspects selected by `flags`; spacing to a relative 1e-6.
  bool isApprox(const ImageDescriptor& other, Flags<Comparison> flags = Comparison::All) const;
  /// Same dimensions and the same bytes per pixel: one's pixel buffer can hold the other's.
  bool isPixelBufferCompatible(const ImageDescriptor& other) const;
  /// Every aspect exactly equal.
  bool operator==(const ImageDescriptor& other) const;

  /// Reads "pixelType", "channels", "dimensions", "spacing" and "isMetric" from a block;
  /// missing keys keep their value. Does nothing for null.
  void configure(const Properties* p);
  /// Writes the keys read by configure(). Does nothing for null.
  void configuration(Properties* p) const;

private:
  PixelType m_pixelType = PixelType::UByte;
  int m_channels = 1;
  Eigen::Vector3i m_dimensions = Eigen::Vector3i::Zero();
  Eigen::Vector3d m_spacing = Eigen::Vector3d::Ones();
  bool m_isMetric = false;
};

}  // namespace Velkaron
