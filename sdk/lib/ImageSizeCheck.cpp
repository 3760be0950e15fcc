/*
 * Adds up, in doubles, the memory that requested images would take and turns the total into a
 * refusal text, so that sizes far beyond any integer type can still be counted and printed. A
 * caller names the images, calls add() for each group of them and then asks problem(), where an
 * empty string means go ahead. add() just gathers sums; the available memory is looked up when
 * problem() runs. A separate constant table lists settings that size allocations.
 */
#include "sdk/lib/ImageSizeCheck.h"

#include "sdk/core/Platform.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace Velkaron {

namespace {

/// An axis an image can hold: a positive finite count that rounds to at most the largest int.
bool representable(double pixels) {
  // NaN fails the first comparison, infinity the second. A value such as 0.4 passes although it
  // rounds to 0; add() raises it to 1.
  return pixels > 0.0 && std::isfinite(pixels) &&
         std::round(pixels) <= static_cast<double>(std::numeric_limits<int>::max());
}

std::string sizeText(const Eigen::Vector3d& pixels) {
  return fmt::format("{:.4g} x {:.4g} x {:.4g}", pixels.x(), pixels.y(), pixels.z());
}

}  // namespace

const std::vector<ImageSizeCheck::SizingSetting>& ImageSizeCheck::inventory() {
  static const std::vector<SizingSetting> settings = {
    {"US.SweepProcessing", "resampleSpacing", "the resampled frames"},
    {"US.BoneSegmentation", "Working Resolution", "the frames at the working resolution"},
    {"US.BoneSegmentationBase", "Working Resolution", "the frames at the working resolution"},
    {"US.ScanConversion3D", "outputDimensions", "the converted volumes"},
    {"US.ScanConversion3D", "outputSpacing", "the converted volumes"},
    {"US.VolumeReslicing", "Slices per frame", "the slice stacks"},
    {"US.GlSweepCompounding", "spacing", "the compounded volume"},
    {"US.SyntheticUltrasoundSweep", "frameCount", "the synthetic frames"},
    {"US.SyntheticUltrasoundSweep", "pixelsX", "the synthetic frames"},
    {"US.SyntheticUltrasoundSweep", "pixelsY", "the synthetic frames"},
    {"US.UltrasoundSimulationHybrid", "linesCount", "the RF values and frames"},
    {"US.UltrasoundSimulationHybrid", "axialSamplePoints", "the RF values and frames"},
    {"US.UltrasoundSimulationHybrid", "elevationRayCount", "the ray slots"},
    {"US.UltrasoundSimulationHybrid", "multReflection", "the ray slots"},
    {"FrameFromVolume", "output_size", "the cut frames"},
  };
  return settings;
}

ImageSizeCheck::ImageSizeCheck(std::string what) : m_what(std::move(what)) {}

void ImageSizeCheck::add(const Eigen::Vector3d& pixels, double bytesPerPixel, double count) {
  // One bad axis keeps the whole group out of the sums, so no NaN or infinite size reaches them.
  if (!(representable(pixels.x()) && representable(pixels.y()) && representable(pixels.z()))) {
    if (!m_unrepresentable)
      m_unrepresentable = pixels;
    return;
  }
  // For example, 0.4 x 99.6 x 1 becomes 1 x 100 x 1, which at 4 bytes per pixel and a count of 20
  // adds 8000 bytes.
  const Eigen::Vector3d rounded = pixels.array().round().max(1.0);
  m_bytes += rounded.prod() * bytesPerPixel * count;
  m_images += count;
  if (rounded.prod() > m_largest.prod())
    m_largest = rounded;
}

std::string ImageSizeCheck::problem() const {
  // An impossible size is reported ahead of the memory total, because that total leaves it out.
  if (m_unrepresentable)
    return fmt::format("{} would have {} pixels, which no image can hold", m_what, sizeText(*m_unrepresentable));
  const double available = static_cast<double>(Platform::memoryInfo().availableBytes);
  // Bytes beyond what a size_t counts cannot be allocated whatever the system has.
  const double addressable = static_cast<double>(std::numeric_limits<size_t>::max());
  // Zero available bytes means the amount is unknown, which leaves the address range as the limit.
  const double limit = available > 0.0 ? std::min(available, addressable) : addressable;
  if (m_bytes <= limit)
    return {};
  constexpr double megabyte = 1024.0 * 1024.0;
  const std::string images = m_images == 1.0
                               ? fmt::format("{} pixels", sizeText(m_largest))
                               : fmt::format("{:g} images of up to {} pixels", m_images, sizeText(m_largest));
  return fmt::format("{} ({}) would need {:.0f} MB, more than the {:.0f} MB of memory available", m_what, images,
                     m_bytes / megabyte, limit / megabyte);
}

}  // namespace Velkaron
