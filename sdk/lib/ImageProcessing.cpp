/*
 * Derives new images from a MemImage (grayscale, float, cropped, downsampled, rotated, resampled),
 * copies boxes between images and flips an image in place. A new image usually starts as a copy of
 * the source descriptor with only the differing properties changed, is allocated from it and then
 * filled. Work on values goes through withValueType, which turns the run-time pixel type into a
 * template type, while crops, copies, flips and turns move raw bytes. Both ways rely on packed
 * pixels: channels together, x running fastest, then y, then z. createRotated finishes with
 * computeFlipped, and createResampledToSpacing builds on ImageResamplingAlgorithm::resample.
 */
#include "sdk/lib/ImageProcessing.h"

#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace Velkaron::ImageProcessing {

namespace {

// Each output pixel is the mean of the input block that starts at its own index times the factor,
// taken per channel. The sums are kept in double, so a large block cannot overflow a narrow T.
// With factor 2 the uint8 row 10, 20, 31, 40 becomes 15 and 36 (35.5 rounded).
template <typename T>
void averageBlocks(const TypedImage<T>& in, TypedImage<T>& out, const Eigen::Vector3i& factor) {
  const int channels = in.channels();
  std::vector<double> sums(static_cast<size_t>(channels));
  for (int z = 0; z < out.slices(); ++z)
    for (int y = 0; y < out.height(); ++y)
      for (int x = 0; x < out.width(); ++x) {
        // One buffer serves all output pixels, so the sums of the previous block must be cleared
        // first.
        std::fill(sums.begin(), sums.end(), 0.0);
        // The block ends are clipped to the image for partial blocks: with width 10 and factor 4,
        // output pixel 2 would span 8 to 11 but stops after 9.
        const int x1 = std::min((x + 1) * factor.x(), in.width());
        const int y1 = std::min((y + 1) * factor.y(), in.height());
        const int z1 = std::min((z + 1) * factor.z(), in.slices());
        // The pixels are counted instead of multiplying the factors, because a clipped block holds
        // fewer. The count rises once per pixel, not per channel, so it is the divisor for every
        // channel.
        int count = 0;
        for (int iz = z * factor.z(); iz < z1; ++iz)
          for (int iy = y * factor.y(); iy < y1; ++iy)
            for (int ix = x * factor.x(); ix < x1; ++ix, ++count) {
              const T* p = in.pointer() + in.valueIndex(ix, iy, iz, 0);
              for (int c = 0; c < channels; ++c)
                sums[static_cast<size_t>(c)] += static_cast<double>(p[c]);
            }
        T* q = out.pointer() + out.valueIndex(x, y, z, 0);
        for (int c = 0; c < channels; ++c) {
          const double mean = sums[static_cast<size_t>(c)] / count;
          // A plain cast to an integer type would cut off the fraction; lround goes to the nearest
          // value, halves away from zero (2.5 gives 3, -2.5 gives -3).
          q[c] = std::is_integral_v<T> ? static_cast<T>(std::lround(mean)) : static_cast<T>(mean);
        }
      }
}

// Writes the mean of `channelCount` neighbouring channels of each input pixel. `out` must have one
// channel and the same size as `in`, since its value count is used as the number of pixels.
template <typename T>
void combineChannels(const TypedImage<T>& in, TypedImage<T>& out, int firstChannel, int channelCount) {
  const size_t pixels = out.valueCount();
  const size_t stride = static_cast<size_t>(in.channels());
  const T* p = in.pointer() + firstChannel;
  T* q = out.pointer();
  // `p` advances by a whole input pixel, whatever number of channels is read. With 4 channels,
  // first channel 0 and a count of 3, values 0 to 2 are averaged, then 4 to 6, skipping 3 and 7.
  for (size_t i = 0; i < pixels; ++i, p += stride) {
    double sum = 0.0;
    for (int c = 0; c < channelCount; ++c)
      sum += static_cast<double>(p[c]);
    const double mean = sum / channelCount;
    q[i] = std::is_integral_v<T> ? static_cast<T>(std::lround(mean)) : static_cast<T>(mean);
  }
}

// Leaves out a trailing alpha: 2 channels give 1 and 4 give 3, while 1, 3 or 5 stay as they are.
int colorChannelCount(int channels) { return channels == 2 || channels == 4 ? channels - 1 : channels; }

}  // namespace

std::unique_ptr<MemImage> createGrayscale(const MemImage& image, int channel, ColorWeighting weighting) {
  // Checked before anything else, so an unknown weighting throws even when a single channel is
  // requested and no weighting would be applied.
  if (weighting != ColorWeighting::Average)
    throw std::invalid_argument("ImageProcessing::createGrayscale: unknown colour weighting " +
                                std::to_string(static_cast<int>(weighting)));
  const int channels = image.channels();
  if (channel < -1 || channel >= channels)
    throw std::invalid_argument("ImageProcessing::createGrayscale: channel " + std::to_string(channel) +
                                " of an image with " + std::to_string(channels) + " channels");
  // This comes after the range check, so channels -1 and 0 both return the copy, while channel 1
  // of a one-channel image has already thrown.
  if (channels == 1)
    return image.clone();
  ImageDescriptor descriptor = image.descriptor();
  descriptor.setChannels(1);
  auto out = MemImage::create(descriptor);
  // A single channel is treated as a mean over one value: channel 2 gives first 2 and count 1. For
  // -1 on an RGBA image the range is first 0 and count 3.
  const int first = channel < 0 ? 0 : channel;
  const int count = channel < 0 ? colorChannelCount(channels) : 1;
  // `out` was made from the source descriptor with only the channel count changed, so both images
  // have the value type T and both casts match.
  withValueType(image.pixelType(), [&](auto value) {
    using T = decltype(value);
    combineChannels(static_cast<const TypedImage<T>&>(image), static_cast<TypedImage<T>&>(*out), first, count);
  });
  return out;
}

std::unique_ptr<MemImage> createGrayscale(const MemImage& image, int channel, int weighting) {
  // ColorWeighting has int as its fixed underlying type, so any code can be cast without loss;
  // unknown ones are refused by the overload called here.
  return createGrayscale(image, channel, static_cast<ColorWeighting>(weighting));
}

std::unique_ptr<MemImage> createFloat(const MemImage& image, FloatNormalization mode) {
  if (mode != FloatNormalization::None && mode != FloatNormalization::MinMax && mode != FloatNormalization::TypeRange)
    throw std::invalid_argument("ImageProcessing::createFloat: unknown normalisation " +
                                std::to_string(static_cast<int>(mode)));
  ImageDescriptor descriptor = image.descriptor();
  descriptor.setPixelType(PixelType::Float);
  auto out = std::make_unique<TypedImage<float>>(descriptor);
  float* target = out->pointer();
  // Counts values, not pixels, so the loops below cover all channels, and MinMax finds one common
  // range for them instead of one per channel.
  const size_t n = out->valueCount();
  withValueType(image.pixelType(), [&](auto value) {
    using T = decltype(value);
    const T* source = static_cast<const TypedImage<T>&>(image).pointer();
    // Stays 1 for floating-point sources, even with TypeRange. For uint16 it becomes 1/65535;
    // signed types can go slightly below -1, as int8 -128 gives about -1.008.
    double scale = 1.0;
    if constexpr (std::is_integral_v<T>)
      if (mode == FloatNormalization::TypeRange)
        scale = 1.0 / static_cast<double>(std::numeric_limits<T>::max());
    for (size_t i = 0; i < n; ++i)
      target[i] = static_cast<float>(static_cast<double>(source[i]) * scale);
  });
  if (mode == FloatNormalization::MinMax && n > 0) {
    auto [lo, hi] = std::minmax_element(target, target + n);
    // `lo` and `hi` point into the buffer that the loop overwrites, so their values are copied out
    // first. Reading them inside the loop would use already scaled numbers. For 10, 20, 30 the low
    // is 10 and the range 20, giving 0, 0.5 and 1.
    const float low = *lo, range = *hi - *lo;
    // A constant image has range 0 and is set to 0 here, which avoids dividing zero by zero.
    for (size_t i = 0; i < n; ++i)
      target[i] = range > 0 ? (target[i] - low) / range : 0.0f;
  }
  return out;
}

std::unique_ptr<MemImage> createFloat(const MemImage& image, int mode) {
  return createFloat(image, static_cast<FloatNormalization>(mode));
}

std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& size, const Eigen::Vector3i& start) {
  const Eigen::Vector3i dims = image.descriptor().dimensions();
  Eigen::Vector3i first, extent;
  // A negative start moves to 0 without shortening the box: start -3 with size 10 gives pixels 0
  // to 9, whereas copyPixelData would drop the 3 outside. On an axis of 100, start 95 with size 10
  // or -1 gives 5 pixels. A start at or past the end leaves an extent of 0 and so returns null.
  for (int a = 0; a < 3; ++a) {
    first[a] = std::clamp(start[a] < 0 ? 0 : start[a], 0, dims[a]);
    const long long wanted = size[a] < 0 ? dims[a] : size[a];
    extent[a] = static_cast<int>(std::min<long long>(wanted, dims[a] - first[a]));
    if (extent[a] <= 0)
      return nullptr;
  }

  ImageDescriptor descriptor = image.descriptor();
  descriptor.setDimensions(extent);
  auto out = MemImage::create(descriptor);
  const size_t pixelBytes = descriptor.pixelSize();
  const size_t rowBytes = pixelBytes * static_cast<size_t>(extent.x());
  const auto* src = static_cast<const std::byte*>(image.data());
  auto* dst = static_cast<std::byte*>(out->data());
  // Each row of the box is contiguous in both images, so one memcpy moves it with all its
  // channels. The source offset steps over the full image's rows, the target offset over the
  // shorter cropped rows.
  for (int z = 0; z < extent.z(); ++z)
    for (int y = 0; y < extent.y(); ++y) {
      const size_t from = image.valueIndex(first.x(), first.y() + y, first.z() + z, 0) * descriptor.typeSize();
      const size_t to = (static_cast<size_t>(z) * extent.y() + y) * rowBytes;
      std::memcpy(dst + to, src + from, rowBytes);
    }
  return out;
}

size_t copyPixelData(const MemImage& source, MemImage& target, const Eigen::Vector3i& sourceStart,
                     const Eigen::Vector3i& targetStart, const Eigen::Vector3i& size) {
  // The rows are copied as raw bytes without conversion, so the value type and channel count have
  // to agree.
  if (source.pixelType() != target.pixelType() || source.channels() != target.channels())
    throw std::invalid_argument("ImageProcessing::copyPixelData: source and target differ in value type or channels");
  const Eigen::Vector3i sourceDims = source.descriptor().dimensions();
  const Eigen::Vector3i targetDims = target.descriptor().dimensions();
  // Clip the box per axis so that both the read and the write stay inside their images.
  Eigen::Vector3i from, to, extent;
  for (int a = 0; a < 3; ++a) {
    // `skip` is how many leading pixels fall before either image, and `last` is where the box
    // leaves the first of them. Source start -2, target start 5, size 10, source size 100 and
    // target size 10 give skip 2 and last 5, so 3 pixels go from source 0 to target 7. The sums
    // use long long so that extreme starts do not overflow int.
    const long long skip = std::max<long long>({0LL, -static_cast<long long>(sourceStart[a]),
                                                -static_cast<long long>(targetStart[a])});
    const long long last = std::min<long long>({static_cast<long long>(size[a]),
                                                static_cast<long long>(sourceDims[a]) - sourceStart[a],
                                                static_cast<long long>(targetDims[a]) - targetStart[a]});
    // Also catches a zero or negative size. Nothing has been written at this point, so the target
    // is unchanged.
    if (last - skip <= 0)
      return 0;
    from[a] = static_cast<int>(sourceStart[a] + skip);
    to[a] = static_cast<int>(targetStart[a] + skip);
    extent[a] = static_cast<int>(last - skip);
  }
  const size_t typeSize = source.descriptor().typeSize();
  const size_t rowBytes = source.descriptor().pixelSize() * static_cast<size_t>(extent.x());
  const auto* src = static_cast<const std::byte*>(source.data());
  auto* dst = static_cast<std::byte*>(target.data());
  for (int z = 0; z < extent.z(); ++z)
    for (int y = 0; y < extent.y(); ++y)
      std::memcpy(dst + target.valueIndex(to.x(), to.y() + y, to.z() + z, 0) * typeSize,
                  src + source.valueIndex(from.x(), from.y() + y, from.z() + z, 0) * typeSize, rowBytes);
  return static_cast<size_t>(extent.x()) * extent.y() * extent.z();
}

std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int fx, int fy, int fz, bool keepRemainder,
                                            ReductionMode mode) {
  if (fx < 1 || fy < 1 || fz < 1)
    throw std::invalid_argument("ImageProcessing::createDownsampled: factors must be at least 1, not " +
                                std::to_string(fx) + ", " + std::to_string(fy) + ", " + std::to_string(fz));
  if (mode != ReductionMode::Average)
    throw std::invalid_argument("ImageProcessing::createDownsampled: unknown reduction mode " +
                                std::to_string(static_cast<int>(mode)));
  const Eigen::Vector3i factor(fx, fy, fz);
  const Eigen::Vector3i dims = image.descriptor().dimensions();
  Eigen::Vector3i reduced;
  // A size of 10 with factor 4 gives 3 pixels when the remainder is kept and 2 when it is dropped.
  // A size of 3 would drop to 0, so it is raised to 1, and averageBlocks then averages the 3
  // pixels there are.
  for (int a = 0; a < 3; ++a)
    reduced[a] = std::max(1, keepRemainder ? (dims[a] + factor[a] - 1) / factor[a] : dims[a] / factor[a]);

  ImageDescriptor descriptor = image.descriptor();
  descriptor.setDimensions(reduced);
  descriptor.setSpacing(image.descriptor().spacing().cwiseProduct(factor.cast<double>()), image.descriptor().isMetric());
  auto out = MemImage::create(descriptor);
  withValueType(descriptor.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    averageBlocks(static_cast<const TypedImage<T>&>(image), static_cast<TypedImage<T>&>(*out), factor);
    return 0;
  });
  return out;
}

std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int fx, int fy, int fz, bool keepRemainder, int mode) {
  return createDownsampled(image, fx, fy, fz, keepRemainder, static_cast<ReductionMode>(mode));
}

void computeFlipped(MemImage& image, int axis) {
  if (axis < 0 || axis > 2)
    throw std::invalid_argument("ImageProcessing::computeFlipped: axis must be 0, 1 or 2, not " + std::to_string(axis));
  const Eigen::Vector3i dims = image.descriptor().dimensions();
  const size_t pixelBytes = image.descriptor().pixelSize();
  auto* bytes = static_cast<std::byte*>(image.data());
  const size_t rowBytes = pixelBytes * static_cast<size_t>(dims.x());
  const size_t sliceBytes = rowBytes * static_cast<size_t>(dims.y());
  // The two ranges must not overlap; the loops below ensure it by pairing different blocks from
  // opposite ends.
  auto swapBlocks = [](std::byte* a, std::byte* b, size_t n) { std::swap_ranges(a, a + n, b); };
  if (axis == 2) {
    // Running only to the middle swaps each pair once; going on would swap them back. With 5
    // slices, 0 trades with 4 and 1 with 3, while 2 stays.
    for (int z = 0; z < dims.z() / 2; ++z)
      swapBlocks(bytes + z * sliceBytes, bytes + (dims.z() - 1 - z) * sliceBytes, sliceBytes);
    return;
  }
  for (int z = 0; z < dims.z(); ++z) {
    std::byte* slice = bytes + z * sliceBytes;
    if (axis == 1) {
      for (int y = 0; y < dims.y() / 2; ++y)
        swapBlocks(slice + y * rowBytes, slice + (dims.y() - 1 - y) * rowBytes, rowBytes);
    } else {
      // Whole pixels are swapped instead of bytes or values, so the channels inside a pixel keep
      // their order.
      for (int y = 0; y < dims.y(); ++y)
        for (int x = 0; x < dims.x() / 2; ++x)
          swapBlocks(slice + y * rowBytes + x * pixelBytes, slice + y * rowBytes + (dims.x() - 1 - x) * pixelBytes,
                     pixelBytes);
    }
  }
}

namespace {

/// Where the pixel at `turned` of the image turned by `quarterTurns` (0 to 3) about `axis`
/// comes from. u and v are the two axes of the plane of the turn, in the order that makes
/// a quarter turn take u towards v.
Eigen::Vector3i rotationSource(const Eigen::Vector3i& turned, const Eigen::Vector3i& sourceDims, int axis,
                               int quarterTurns) {
  // The cyclic order gives (x, y) for axis z, (y, z) for axis x and (z, x) for axis y. Exchanging
  // u and v would reverse the direction of the turn.
  const int u = (axis + 1) % 3;
  const int v = (axis + 2) % 3;
  // The coordinate along the axis is never changed, and with 0 quarter turns the whole position
  // passes through. For one turn about z of a 4 x 3 image, turned pixel (2, 0) reads source (0,
  // 0).
  Eigen::Vector3i source = turned;
  switch (quarterTurns) {
    case 1:  // (u, v) -> (dimV - 1 - v, u)
      source[u] = turned[v];
      source[v] = sourceDims[v] - 1 - turned[u];
      break;
    case 2:
      source[u] = sourceDims[u] - 1 - turned[u];
      source[v] = sourceDims[v] - 1 - turned[v];
      break;
    case 3:  // (u, v) -> (v, dimU - 1 - u)
      source[u] = sourceDims[u] - 1 - turned[v];
      source[v] = turned[u];
      break;
    default:
      break;
  }
  return source;
}

}  // namespace

std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, int angleDegrees, int mirrorAxis) {
  if (axis < 0 || axis > 2)
    throw std::invalid_argument("ImageProcessing::createRotated: axis must be 0, 1 or 2, not " + std::to_string(axis));
  if (angleDegrees % 90 != 0)
    throw std::invalid_argument("ImageProcessing::createRotated: the angle must be a multiple of 90 degrees, not " +
                                std::to_string(angleDegrees));
  if (mirrorAxis < -1 || mirrorAxis > 2)
    throw std::invalid_argument("ImageProcessing::createRotated: mirror axis must be -1, 0, 1 or 2, not " +
                                std::to_string(mirrorAxis));
  // The remainder keeps the sign of the angle, so 4 is added before the second one: -90 gives -1,
  // then 3, and 450 gives 5, then 1.
  const int quarterTurns = ((angleDegrees / 90) % 4 + 4) % 4;
  const ImageDescriptor& sourceDescriptor = image.descriptor();
  const Eigen::Vector3i sourceDims = sourceDescriptor.dimensions();
  Eigen::Vector3i dims = sourceDims;
  Eigen::Vector3d spacing = sourceDescriptor.spacing();
  // An odd number of quarter turns exchanges the two axes of the plane, so size and spacing are
  // swapped together. `sourceDims` stays unswapped, because reading the source still needs its own
  // layout.
  if (quarterTurns % 2 == 1) {
    std::swap(dims[(axis + 1) % 3], dims[(axis + 2) % 3]);
    std::swap(spacing[(axis + 1) % 3], spacing[(axis + 2) % 3]);
  }
  ImageDescriptor descriptor = sourceDescriptor;
  descriptor.setDimensions(dims);
  descriptor.setSpacing(spacing, sourceDescriptor.isMetric());
  std::unique_ptr<MemImage> turned = MemImage::create(descriptor);

  const size_t pixelBytes = sourceDescriptor.pixelSize();
  const auto* from = static_cast<const std::byte*>(image.data());
  auto* to = static_cast<std::byte*>(turned->data());
  const auto sourceOffset = [&](const Eigen::Vector3i& p) {
    return ((static_cast<size_t>(p.z()) * sourceDims.y() + p.y()) * sourceDims.x() + p.x()) * pixelBytes;
  };
  // The loops walk the result in storage order, so the write offset just grows by one pixel, and
  // each result pixel is filled exactly once from its computed source.
  size_t target = 0;
  for (int z = 0; z < dims.z(); ++z)
    for (int y = 0; y < dims.y(); ++y)
      for (int x = 0; x < dims.x(); ++x, target += pixelBytes) {
        const Eigen::Vector3i source = rotationSource({x, y, z}, sourceDims, axis, quarterTurns);
        std::copy_n(from + sourceOffset(source), pixelBytes, to + target);
      }
  // Runs after the turn, so the axis is one of the turned image. With height 3, source pixel (1,
  // 0) turned by 90 about z lands at (2, 1), and mirroring along x brings it to (0, 1).
  if (mirrorAxis >= 0)
    computeFlipped(*turned, mirrorAxis);
  return turned;
}

std::unique_ptr<MemImage> createResampledToSpacing(const MemImage& image, const Eigen::Vector3d& spacing,
                                                   PixelType type) {
  // Tested before the call because resample divides by the spacing to get the pixel counts.
  if (!spacing.allFinite() || (spacing.array() <= 0.0).any())
    throw std::invalid_argument("the target spacing must be finite and positive");
  std::unique_ptr<MemImage> resampled = ImageResamplingAlgorithm::resample(image, spacing, true);
  // resample keeps the source's value type, so integer samples are already rounded here: halfway
  // between uint8 10 and 11 a float result holds 11, not 10.5.
  if (resampled->pixelType() == type)
    return resampled;
  ImageDescriptor layout = resampled->descriptor();
  layout.setPixelType(type);
  std::unique_ptr<MemImage> out = MemImage::create(layout);
  const size_t count =
      static_cast<size_t>(layout.width()) * layout.height() * layout.slices() * static_cast<size_t>(layout.channels());
  // Two nested dispatches resolve the stored type first and the requested type second, so the
  // inner loop is built for each pair of types.
  withValueType(resampled->pixelType(), [&](auto fromTag) {
    using From = decltype(fromTag);
    const From* from = static_cast<const From*>(resampled->data());
    withValueType(type, [&](auto toTag) {
      using To = decltype(toTag);
      To* to = static_cast<To*>(out->data());
      for (size_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(from[i]);
        // The value is limited before the cast, since converting a double outside the integer
        // type's range is undefined. For uint8, 300.4 becomes 255 and -5 becomes 0.
        if constexpr (std::is_integral_v<To>)
          to[i] = static_cast<To>(std::clamp(std::round(v), static_cast<double>(std::numeric_limits<To>::lowest()),
                                             static_cast<double>(std::numeric_limits<To>::max())));
        else
          to[i] = static_cast<To>(v);
      }
      return 0;
    });
    return 0;
  });
  return out;
}

}  // namespace Velkaron::ImageProcessing
