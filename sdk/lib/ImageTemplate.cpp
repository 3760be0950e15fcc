/*
 * Scores how well an image shows the same content as a reference image, region by region. match()
 * hands each region to matchRegion(), which first rules out images and rectangles that cannot be
 * compared, then copies the same rectangle out of both images into tightly packed buffers. Equal
 * buffers score 1 at once; others go through the OpenCV operations, and the result is brought to a
 * range where higher is better. The lowest region score is the result, so one differing region is
 * enough to reject an image.
 */
#include "sdk/lib/ImageTemplate.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/OpenCvOperations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Velkaron {

namespace {

/// A rectangle of pixels.
struct TemplateRect {
  int x, y, width, height;
};

/// The pixels of `rect` of the first slice, row by row: 8-bit images as they are, images of
/// other value types converted to float.
struct TemplateRegion {
  // Its data points into `bytes` or `values` below. Moving the struct keeps that pointer valid,
  // but a copy would still point at the buffer of the original.
  OpenCv::ImageView view;
  // Filled for 8-bit images only; otherwise `values` is filled and this stays empty.
  std::vector<unsigned char> bytes;
  std::vector<float> values;
};

// Does no bounds check: `rect` must lie inside the image, which matchRegion() ensures before
// calling.
TemplateRegion templateRegionPixels(const MemImage& image, const TemplateRect& rect) {
  const int channels = image.channels();
  TemplateRegion region;
  region.view = OpenCv::ImageView{rect.width, rect.height, channels, image.pixelType() != PixelType::UByte, nullptr};
  const size_t rowValues = static_cast<size_t>(rect.width) * channels;
  if (!region.view.isFloat) {
    region.bytes.resize(rowValues * rect.height);
    const auto* pixels = static_cast<const unsigned char*>(image.data());
    // Rows are contiguous in the image, so with a width of 100, 3 channels, column 10 and row 5
    // the copy starts at byte (5 * 100 + 10) * 3 = 1530.
    for (int y = 0; y < rect.height; ++y)
      std::memcpy(&region.bytes[y * rowValues], pixels + (static_cast<size_t>(rect.y + y) * image.width() + rect.x) * channels,
                  rowValues);
    region.view.data = region.bytes.data();
    return region;
  }
  region.values.resize(rowValues * rect.height);
  for (int y = 0; y < rect.height; ++y)
    for (int x = 0; x < rect.width; ++x)
      for (int c = 0; c < channels; ++c)
        region.values[y * rowValues + static_cast<size_t>(x) * channels + c] =
          static_cast<float>(image.valueAsDouble(rect.x + x, rect.y + y, 0, c));
  // Set only after the resize, which may move the buffer.
  region.view.data = region.values.data();
  return region;
}

/// Byte for byte, as the values were stored (a NaN equals itself here).
bool sameValues(const TemplateRegion& a, const TemplateRegion& b) {
  // Empty regions hold no buffer, and memcmp must not be given null pointers even for 0 bytes.
  return a.bytes == b.bytes && a.values.size() == b.values.size() &&
         (a.values.empty() || std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0);
}

int openCvMethod(int metric) {
  switch (metric) {
    case ImageTemplate::SquaredDifference: return OpenCv::SquaredDifferenceNormed;
    case ImageTemplate::CorrelationCoefficient: return OpenCv::CorrelationCoefficientNormed;
    // Takes CrossCorrelation and also any number outside the enum.
    default: return OpenCv::CrossCorrelationNormed;
  }
}

}  // namespace

ImageTemplate::ImageTemplate(std::unique_ptr<MemImage> reference, int metric, double threshold)
    : m_reference(std::move(reference)), m_metric(metric), m_threshold(threshold) {
  if (!m_reference)
    throw std::invalid_argument("ImageTemplate: the reference image must not be null");
}

ImageTemplate::~ImageTemplate() = default;

std::unique_ptr<ImageTemplate> ImageTemplate::clone() const {
  auto copy = std::make_unique<ImageTemplate>(m_reference->clone(), m_metric, m_threshold);
  // The constructor takes no regions, so they are copied separately.
  copy->m_regions = m_regions;
  return copy;
}

ImageTemplate::Region& ImageTemplate::region(int i) {
  if (i < 0 || i >= static_cast<int>(m_regions.size()))
    throw std::out_of_range("ImageTemplate::region: index " + std::to_string(i) + " of " +
                            std::to_string(m_regions.size()) + " regions");
  // The reference is into the vector, so a later addRegion() may invalidate it.
  return m_regions[static_cast<size_t>(i)];
}

double ImageTemplate::match(const MemImage& image) const {
  // A default Region has both corners at zero, which matchRegion() takes as the whole image.
  if (m_regions.empty())
    return matchRegion(image, Region{});
  double score = 1.0;
  for (const Region& r : m_regions)
    score = std::min(score, matchRegion(image, r));
  return score;
}

double ImageTemplate::matchRegion(const MemImage& image, const Region& region) const {
  const MemImage& ref = *m_reference;
  if (image.channels() != ref.channels() || image.pixelType() != ref.pixelType() || ref.channels() > 4)
    return 0.0;
  const bool whole = region.topLeft.isZero() && region.bottomRight.isZero();
  // Whole images must agree in size, whereas a given rectangle just has to fit inside both, so
  // images of different sizes can still match by region.
  if (whole && (image.width() != ref.width() || image.height() != ref.height()))
    return 0.0;
  const Eigen::Vector2i tl = whole ? Eigen::Vector2i::Zero() : region.topLeft;
  const Eigen::Vector2i br = whole ? Eigen::Vector2i(ref.width(), ref.height()) : region.bottomRight;
  const int right = std::min(image.width(), ref.width());
  const int bottom = std::min(image.height(), ref.height());
  // An empty or inverted rectangle is refused too, so the width and height below are at least 1.
  if (tl.x() < 0 || tl.y() < 0 || br.x() > right || br.y() > bottom || tl.x() >= br.x() || tl.y() >= br.y())
    return 0.0;
  const TemplateRect rect{tl.x(), tl.y(), br.x() - tl.x(), br.y() - tl.y()};
  const TemplateRegion a = templateRegionPixels(image, rect);
  const TemplateRegion b = templateRegionPixels(ref, rect);
  // Equal content is a perfect match, whatever rounding the correlation would add.
  if (sameValues(a, b))
    return 1.0;
  double value = static_cast<double>(OpenCv::operations().matchTemplate(a.view, b.view, openCvMethod(m_metric)));
  // The normalised squared difference is 0 for equal content, so it is flipped: 0.25 becomes a
  // score of 0.75.
  if (m_metric == SquaredDifference)
    value = 1.0 - value;
  // A correlation coefficient can be negative and then counts as 0. The finite check comes first
  // because clamping would not remove a NaN.
  return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
}

bool ImageTemplate::operator==(const ImageTemplate& other) const {
  const MemImage& a = *m_reference;
  const MemImage& b = *other.m_reference;
  // The descriptors are compared before the pixels because memcmp reads a.byteSize() bytes from
  // both images. Region names and their order count as well.
  return m_metric == other.m_metric && m_threshold == other.m_threshold && m_regions == other.m_regions &&
         a.descriptor() == b.descriptor() && std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

}  // namespace Velkaron
