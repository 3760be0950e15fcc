/*
 * Turns a map of sampling positions into a table with one entry per output pixel, then replays
 * that table on each frame. The constructor does the geometric work: it converts positions to a
 * first pixel index, steps to the neighbours and blend weights. apply checks a frame against the
 * table and picks the typed loop, which blends, asks the optional mask and writes either the
 * rounded blend or the fill value. Conversion leaves the table unchanged, so one table serves many
 * frames.
 */
#include "us/scanconversion/ScanConversionRemap.h"

#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/VolumeSampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace Velkaron::US {

namespace {

/// A blended value stored as GL stores a fragment's output: integers rounded to the nearest,
/// within the type's range.
template <typename T>
T stored(float value) {
  if constexpr (std::is_floating_point_v<T>)
    return value;
  else {
    // Clamping comes before the cast because converting an out-of-range float to an integer is
    // undefined. For uint8_t, 300 becomes 255 and -3 becomes 0.
    const float clamped = std::clamp(value, float(std::numeric_limits<T>::lowest()), float(std::numeric_limits<T>::max()));
    return static_cast<T>(std::nearbyint(clamped));
  }
}

}  // namespace

ScanConversionRemap::ScanConversionRemap(const MemImage& positions, int inputWidth, int inputHeight)
  : m_inputWidth(inputWidth), m_inputHeight(inputHeight) {
  if (positions.pixelType() != PixelType::Float || positions.channels() != 4)
    throw std::invalid_argument("ScanConversionRemap: the position map must hold 4 float channels");
  const auto* p = static_cast<const float*>(positions.data());
  const int count = positions.width() * positions.height();
  // Sized before the parallel loop, so each thread writes only its own entries and nothing
  // reallocates.
  m_taps.resize(static_cast<size_t>(count));
  const VolumeSampler sampler(inputWidth, inputHeight, 1, VolumeSampler::Border::clamp());
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    const float* position = p + 4 * static_cast<ptrdiff_t>(i);
    // A skipped entry keeps its default first of -1, which applyTyped turns into the fill value.
    if (position[2] < 0.5f)
      continue;
    // GL's linear filter: texel centres at (i + 0.5) / size, neighbours clamped to the edge. A
    // neighbour of weight 0 is not read.
    VolumeSampler::Cell<float> cell;
    // With a width of 4, position 0.5 gives 0.5 * 4 - 0.5 = 1.5, halfway between the centres of
    // columns 1 and 2.
    if (!sampler.cell(position[0] * float(inputWidth) - 0.5f, position[1] * float(inputHeight) - 0.5f, 0.0f, cell))
      continue;
    Tap& tap = m_taps[static_cast<size_t>(i)];
    tap.first = cell.y0 * inputWidth + cell.x0;
    // A step of 0 makes the blend read the same pixel twice. In float frames this keeps a NaN in
    // an unweighted neighbour out of the result, since 0 * NaN is NaN.
    tap.stepX = cell.fx > 0.0f ? cell.x1 - cell.x0 : 0;
    tap.stepY = cell.fy > 0.0f ? (cell.y1 - cell.y0) * inputWidth : 0;
    tap.fx = cell.fx;
    tap.fy = cell.fy;
    // The mask is asked about the pixel the position falls in, so there is no half-pixel shift
    // here. With a width of 4, position 0.5 gives column 2, and position 1.0 gives 4, clamped to
    // 3.
    const int maskColumn = std::clamp(static_cast<int>(position[0] * float(inputWidth)), 0, inputWidth - 1);
    const int maskRow = std::clamp(static_cast<int>(position[1] * float(inputHeight)), 0, inputHeight - 1);
    tap.maskPixel = maskRow * inputWidth + maskColumn;
  }
}

ScanConversionRemap::~ScanConversionRemap() = default;

bool ScanConversionRemap::supports(PixelType type) {
  return type == PixelType::UByte || type == PixelType::UShort || type == PixelType::Short ||
         type == PixelType::Float;
}

bool ScanConversionRemap::fits(const ImageDescriptor& input) const {
  return input.width() == m_inputWidth && input.height() == m_inputHeight && input.slices() == 1;
}

void ScanConversionRemap::apply(const MemImage& input, MemImage& output, float fill, const Mask* inputMask) const {
  // applyTyped indexes raw memory without bounds checks, so mismatched frames must be stopped
  // here.
  if (!fits(input.descriptor()) || output.width() * output.height() != static_cast<int>(m_taps.size()) ||
      output.pixelType() != input.pixelType() || output.channels() != input.channels())
    throw std::invalid_argument("ScanConversionRemap: the frames do not match the table");
  switch (input.pixelType()) {
    case PixelType::UByte: return applyTyped<uint8_t>(input, output, fill, inputMask);
    case PixelType::UShort: return applyTyped<uint16_t>(input, output, fill, inputMask);
    case PixelType::Short: return applyTyped<int16_t>(input, output, fill, inputMask);
    case PixelType::Float: return applyTyped<float>(input, output, fill, inputMask);
    default: throw std::invalid_argument("ScanConversionRemap: unsupported pixel type");
  }
}

template <typename T>
void ScanConversionRemap::applyTyped(const MemImage& input, MemImage& output, float fill,
                                     const Mask* inputMask) const {
  const auto* in = static_cast<const T*>(input.data());
  auto* out = static_cast<T*>(output.data());
  const int channels = input.channels();
  const T filled = stored<T>(fill);
  const int count = static_cast<int>(m_taps.size());
#pragma omp parallel for schedule(static)
  for (int i = 0; i < count; ++i) {
    const Tap& tap = m_taps[static_cast<size_t>(i)];
    T* pixel = out + static_cast<ptrdiff_t>(i) * channels;
    if (tap.first < 0) {
      std::fill(pixel, pixel + channels, filled);
      continue;
    }
    // Channels the frame lacks stay 0 in the vector the mask receives.
    Eigen::Vector4f value = Eigen::Vector4f::Zero();
    for (int c = 0; c < channels; ++c) {
      const T* a = in + static_cast<ptrdiff_t>(tap.first) * channels + c;
      // Steps count pixels, hence the factor of channels. Values 10 and 20 with a weight of 0.25
      // give 12.5.
      const float top = float(a[0]) + tap.fx * (float(a[tap.stepX * channels]) - float(a[0]));
      const T* b = a + static_cast<ptrdiff_t>(tap.stepY) * channels;
      const float bottom = float(b[0]) + tap.fx * (float(b[tap.stepX * channels]) - float(b[0]));
      value[c] = top + tap.fy * (bottom - top);
    }
    if (inputMask) {
      // Undoes x + y * width: with a width of 4, index 6 is column 2, row 1. The mask sees the
      // blended value before it is rounded to the pixel type.
      const Eigen::Vector3i maskPixel(tap.maskPixel % m_inputWidth, tap.maskPixel / m_inputWidth, 0);
      if (inputMask->maskValue(maskPixel, value) == 0) {
        std::fill(pixel, pixel + channels, filled);
        continue;
      }
    }
    for (int c = 0; c < channels; ++c)
      pixel[c] = stored<T>(value[c]);
  }
}

}  // namespace Velkaron::US
