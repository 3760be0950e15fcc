#include "sdk/lib/ImageTemplate.h"

#include "sdk/lib/MemImage.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Velkaron {

namespace {

/// The pixels of `rect` of the first slice as an OpenCV matrix: 8-bit images are wrapped,
/// images of other value types converted to float.
cv::Mat templateRegionPixels(const MemImage& image, const cv::Rect& rect) {
  const int channels = image.channels();
  if (image.pixelType() == PixelType::UByte) {
    cv::Mat whole(image.height(), image.width(), CV_8UC(channels), const_cast<void*>(image.data()));
    return whole(rect);
  }
  cv::Mat converted(rect.height, rect.width, CV_32FC(channels));
  for (int y = 0; y < rect.height; ++y)
    for (int x = 0; x < rect.width; ++x)
      for (int c = 0; c < channels; ++c)
        converted.ptr<float>(y)[x * channels + c] =
          static_cast<float>(image.valueAsDouble(rect.x + x, rect.y + y, 0, c));
  return converted;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  const size_t rowBytes = static_cast<size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0)
      return false;
  return true;
}

int openCvMethod(int metric) {
  switch (metric) {
    case ImageTemplate::SquaredDifference: return cv::TM_SQDIFF_NORMED;
    case ImageTemplate::CorrelationCoefficient: return cv::TM_CCOEFF_NORMED;
    default: return cv::TM_CCORR_NORMED;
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
  copy->m_regions = m_regions;
  return copy;
}

ImageTemplate::Region& ImageTemplate::region(int i) {
  if (i < 0 || i >= static_cast<int>(m_regions.size()))
    throw std::out_of_range("ImageTemplate::region: index " + std::to_string(i) + " of " +
                            std::to_string(m_regions.size()) + " regions");
  return m_regions[static_cast<size_t>(i)];
}

double ImageTemplate::match(const MemImage& image) const {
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
  if (whole && (image.width() != ref.width() || image.height() != ref.height()))
    return 0.0;
  const Eigen::Vector2i tl = whole ? Eigen::Vector2i::Zero() : region.topLeft;
  const Eigen::Vector2i br = whole ? Eigen::Vector2i(ref.width(), ref.height()) : region.bottomRight;
  const int right = std::min(image.width(), ref.width());
  const int bottom = std::min(image.height(), ref.height());
  if (tl.x() < 0 || tl.y() < 0 || br.x() > right || br.y() > bottom || tl.x() >= br.x() || tl.y() >= br.y())
    return 0.0;
  const cv::Rect rect(tl.x(), tl.y(), br.x() - tl.x(), br.y() - tl.y());
  const cv::Mat a = templateRegionPixels(image, rect);
  const cv::Mat b = templateRegionPixels(ref, rect);
  // Equal content is a perfect match, whatever rounding the correlation would add.
  if (sameBytes(a, b))
    return 1.0;
  cv::Mat result;
  cv::matchTemplate(a, b, result, openCvMethod(m_metric));
  double value = static_cast<double>(result.at<float>(0, 0));
  if (m_metric == SquaredDifference)
    value = 1.0 - value;
  return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0;
}

bool ImageTemplate::operator==(const ImageTemplate& other) const {
  const MemImage& a = *m_reference;
  const MemImage& b = *other.m_reference;
  return m_metric == other.m_metric && m_threshold == other.m_threshold && m_regions == other.m_regions &&
         a.descriptor() == b.descriptor() && std::memcmp(a.data(), b.data(), a.byteSize()) == 0;
}

}  // namespace Velkaron
