/*
 * Describes how an image is laid out and converts between its pixel, texture and image
 * coordinates. The setters and configure() store values as given, and isValid() judges them
 * afterwards; pixelCount() and byteSize() depend on that check and return 0 when it fails. The
 * conversions do not check, so those that divide by the spacing need it to be non-zero. The matrix
 * and the vector forms use the same centre and must be changed together.
 */
#include "sdk/lib/ImageDescriptor.h"

#include "sdk/core/Properties.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Velkaron {

ImageDescriptor::ImageDescriptor(PixelType type, int width, int height, int slices, int channels)
    : ImageDescriptor(type, Eigen::Vector3i(width, height, slices), channels) {}

ImageDescriptor::ImageDescriptor(PixelType type, const Eigen::Vector3i& dimensions, int channels)
    : m_pixelType(type), m_channels(channels), m_dimensions(dimensions) {}

void ImageDescriptor::setSpacing(const Eigen::Vector3d& spacing, bool isMetric) {
  m_spacing = spacing;
  m_isMetric = isMetric;
}

Eigen::Vector3d ImageDescriptor::extent() const { return m_dimensions.cast<double>().cwiseProduct(m_spacing); }

std::string ImageDescriptor::spacingProblem(const Eigen::Vector3i& dimensions, const Eigen::Vector3d& spacing) {
  static constexpr char kAxes[] = "xyz";
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(spacing[i]) || spacing[i] <= 0.0)
      return fmt::format("the {} spacing {:g} is not a positive number", kAxes[i], spacing[i]);
    // For 512 pixels at 1e10 mm the extent is 5.12e12, above the limit. The negated comparison
    // also refuses a NaN, and a product that overflows to infinity fails it too. Dimensions below
    // 1 are not reported here but by isValid().
    const double extent = spacing[i] * dimensions[i];
    if (!(extent <= kMaxExtent))
      return fmt::format("the {} spacing {:g} mm makes the {} pixels span {:g} mm, more than the {:g} mm an image may "
                         "span",
                         kAxes[i], spacing[i], dimensions[i], extent, kMaxExtent);
  }
  return {};
}

bool ImageDescriptor::isValid() const {
  if ((m_dimensions.array() < 1).any() || m_channels < 1 || typeSize() == 0)
    return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(m_spacing[i]) || m_spacing[i] <= 0.0)
      return false;
  return true;
}

size_t ImageDescriptor::pixelCount() const {
  // Past this check every dimension is at least 1, so the casts below cannot wrap a negative
  // number and max / d never divides by zero.
  if (!isValid())
    return 0;
  constexpr size_t max = std::numeric_limits<size_t>::max();
  size_t count = 1;
  for (int i = 0; i < 3; ++i) {
    const auto d = static_cast<size_t>(m_dimensions[i]);
    // Tested before multiplying, because unsigned overflow would wrap silently to a small count.
    if (count > max / d)
      throw std::overflow_error("ImageDescriptor: image too large for this machine's address space");
    count *= d;
  }
  return count;
}

size_t ImageDescriptor::byteSize() const {
  const size_t count = pixelCount();
  const size_t perPixel = pixelSize();
  // The pixel count may fit while the bytes do not, so this product needs its own test.
  if (perPixel != 0 && count > std::numeric_limits<size_t>::max() / perPixel)
    throw std::overflow_error("ImageDescriptor: image too large for this machine's address space");
  return count * perPixel;
}

Eigen::Matrix4d ImageDescriptor::pixelToImageMatrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // Halfway between the first and last pixel centres: 5 pixels give 2, 4 pixels give 1.5.
  const Eigen::Vector3d centre = (m_dimensions.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
  m.diagonal().head<3>() = m_spacing;
  // The offset is scaled because it applies after the spacing: with 5 pixels of 2 mm, pixel 0
  // lands at -4 mm and pixel 4 at +4 mm.
  m.block<3, 1>(0, 3) = -centre.cwiseProduct(m_spacing);
  return m;
}

Eigen::Matrix4d ImageDescriptor::imageToPixelMatrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  const Eigen::Vector3d centre = (m_dimensions.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
  m.diagonal().head<3>() = m_spacing.cwiseInverse();
  // Here the offset is in pixels, since the division by the spacing comes first; image position 0
  // maps to the centre pixel.
  m.block<3, 1>(0, 3) = centre;
  return m;
}

Eigen::Matrix4d ImageDescriptor::textureToImageMatrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  const Eigen::Vector3d size = extent();
  m.diagonal().head<3>() = size;
  // Uses half the full extent, not the pixel centres: 5 pixels of 2 mm run from -5 to +5 mm, half
  // a pixel beyond the outer centres.
  m.block<3, 1>(0, 3) = -0.5 * size;
  return m;
}

Eigen::Vector3d ImageDescriptor::pixelToImage(const Eigen::Vector3d& pixel) const {
  const Eigen::Vector3d centre = (m_dimensions.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
  return (pixel - centre).cwiseProduct(m_spacing);
}

Eigen::Vector3d ImageDescriptor::imageToPixel(const Eigen::Vector3d& image) const {
  const Eigen::Vector3d centre = (m_dimensions.cast<double>() - Eigen::Vector3d::Ones()) * 0.5;
  return image.cwiseQuotient(m_spacing) + centre;
}

namespace {
bool spacingApprox(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  for (int i = 0; i < 3; ++i) {
    // Scaling by the larger magnitude makes the test symmetric in a and b; 1.0 and 1.0000005
    // match, 1.0 and 1.00001 do not. A NaN on either side fails the negated comparison.
    const double scale = std::max({std::abs(a[i]), std::abs(b[i]), 1e-300});
    if (!(std::abs(a[i] - b[i]) <= 1e-6 * scale))
      return false;
  }
  return true;
}
}  // namespace

bool ImageDescriptor::isApprox(const ImageDescriptor& other, Flags<Comparison> flags) const {
  if (flags.test(Comparison::Size) && (width() != other.width() || height() != other.height()))
    return false;
  if (flags.test(Comparison::Slices) && slices() != other.slices())
    return false;
  if (flags.test(Comparison::PixelType) && m_pixelType != other.m_pixelType)
    return false;
  if (flags.test(Comparison::Channels) && m_channels != other.m_channels)
    return false;
  // Only the product counts: four channels of one byte equal two channels of two bytes.
  if (flags.test(Comparison::BytesPerPixel) && pixelSize() != other.pixelSize())
    return false;
  if (flags.test(Comparison::Spacing) && !spacingApprox(m_spacing, other.m_spacing))
    return false;
  if (flags.test(Comparison::Metric) && m_isMetric != other.m_isMetric)
    return false;
  return true;
}

bool ImageDescriptor::isPixelBufferCompatible(const ImageDescriptor& other) const {
  // Slices is named separately because Size compares only width and height. Spacing is left out,
  // as it does not affect the buffer.
  return isApprox(other, Flags(Comparison::Size) | Comparison::Slices | Comparison::BytesPerPixel);
}

bool ImageDescriptor::operator==(const ImageDescriptor& other) const {
  return m_pixelType == other.m_pixelType && m_channels == other.m_channels && m_dimensions == other.m_dimensions &&
         m_spacing == other.m_spacing && m_isMetric == other.m_isMetric;
}

void ImageDescriptor::configure(const Properties* p) {
  if (!p)
    return;
  // Read as an int and checked first, so an unknown code keeps the current type instead of
  // becoming an invalid enum value.
  int type = static_cast<int>(m_pixelType);
  if (p->getParam("pixelType", type) && isPixelType(type))
    m_pixelType = static_cast<PixelType>(type);
  p->getParam("channels", m_channels);
  p->getParam("dimensions", m_dimensions);
  p->getParam("spacing", m_spacing);
  p->getParam("isMetric", m_isMetric);
}

void ImageDescriptor::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("pixelType", static_cast<int>(m_pixelType));
  p->setParam("channels", m_channels);
  p->setParam("dimensions", m_dimensions);
  p->setParam("spacing", m_spacing);
  p->setParam("isMetric", m_isMetric);
}

}  // namespace Velkaron
