#include "sdk/lib/DistanceTransform.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace Velkaron {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Squared distances along one line (Felzenszwalb and Huttenlocher): out[p] = min over q of
// (spacing * (p - q))^2 + in[q]. With `targetsBeyond`, positions -1 and n hold 0, the pixels
// outside the image that count as targets.
class LinePass {
public:
  explicit LinePass(size_t n) : m_positions(n + 2), m_values(n + 2), m_bounds(n + 3) {}

  void run(const double* in, double* out, size_t n, double spacing, bool targetsBeyond) {
    size_t k = 0;  // parabolas in the lower envelope
    auto push = [&](double x, double f) {
      if (f == infinity)
        return;
      while (k > 0) {
        const double s = intersection(m_positions[k - 1], m_values[k - 1], x, f);
        if (s > m_bounds[k - 1])
          break;
        --k;
      }
      m_positions[k] = x;
      m_values[k] = f;
      m_bounds[k] = k == 0 ? -infinity : intersection(m_positions[k - 1], m_values[k - 1], x, f);
      ++k;
    };
    if (targetsBeyond)
      push(-spacing, 0.0);
    for (size_t q = 0; q < n; ++q)
      push(static_cast<double>(q) * spacing, in[q]);
    if (targetsBeyond)
      push(static_cast<double>(n) * spacing, 0.0);
    if (k == 0) {
      std::fill(out, out + n, infinity);
      return;
    }
    m_bounds[k] = infinity;
    size_t j = 0;
    for (size_t p = 0; p < n; ++p) {
      const double x = static_cast<double>(p) * spacing;
      while (m_bounds[j + 1] < x)
        ++j;
      const double d = x - m_positions[j];
      out[p] = d * d + m_values[j];
    }
  }

private:
  // Where the parabolas of (xa, fa) and (xb, fb) meet; xb > xa.
  static double intersection(double xa, double fa, double xb, double fb) {
    return ((fb + xb * xb) - (fa + xa * xa)) / (2.0 * (xb - xa));
  }

  std::vector<double> m_positions;
  std::vector<double> m_values;
  std::vector<double> m_bounds;
};

// Runs work(first, last) over [0, count) on several threads when the work is large.
template <typename Work>
void parallelFor(size_t count, size_t costPerItem, const Work& work) {
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min(hardware, std::max<size_t>(1, count * costPerItem / 65536));
  if (threads <= 1 || count < 2) {
    work(size_t{0}, count);
    return;
  }
  std::vector<std::thread> pool;
  const size_t chunk = (count + threads - 1) / threads;
  for (size_t first = 0; first < count; first += chunk)
    pool.emplace_back(work, first, std::min(count, first + chunk));
  for (auto& thread : pool)
    thread.join();
}

bool isZeroPixel(const unsigned char* pixel, size_t bytes) {
  for (size_t b = 0; b < bytes; ++b)
    if (pixel[b] != 0)
      return false;
  return true;
}

// Whether the pixel's channels are all zero, reading floating-point values as values so that
// -0.0 counts as zero.
template <typename T>
bool isZeroValue(const unsigned char* pixel, int channels) {
  for (int c = 0; c < channels; ++c) {
    T value;
    std::memcpy(&value, pixel + c * sizeof(T), sizeof(T));
    if (value != T(0))
      return false;
  }
  return true;
}

// Squared distances from every pixel to the nearest target pixel (0 at targets), measured
// with `spacing`; empty when there is nothing to measure to.
std::vector<double> squaredDistances(const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing,
                                     const std::vector<char>& targets, bool targetsBeyond) {
  const size_t count = targets.size();
  std::vector<double> field(count);
  bool anyTarget = targetsBeyond;
  for (size_t i = 0; i < count; ++i) {
    field[i] = targets[i] ? 0.0 : infinity;
    anyTarget = anyTarget || targets[i];
  }
  if (!anyTarget)
    return {};

  const size_t size[3] = {static_cast<size_t>(dims.x()), static_cast<size_t>(dims.y()), static_cast<size_t>(dims.z())};
  const size_t stride[3] = {1, size[0], size[0] * size[1]};
  for (int axis = 0; axis < 3; ++axis) {
    const size_t n = size[axis];
    // A single pixel along an axis has nothing to measure across, except the outside; a 2D
    // image has no outside across its plane.
    if (n == 1 && (!targetsBeyond || axis == 2))
      continue;
    const size_t lines = count / n;
    const int a1 = axis == 0 ? 1 : 0;
    const int a2 = axis == 2 ? 1 : 2;
    parallelFor(lines, n * 8, [&](size_t first, size_t last) {
      LinePass pass(n);
      std::vector<double> in(n), out(n);
      for (size_t line = first; line < last; ++line) {
        const size_t i1 = line % size[a1];
        const size_t i2 = line / size[a1];
        const size_t start = i1 * stride[a1] + i2 * stride[a2];
        for (size_t p = 0; p < n; ++p)
          in[p] = field[start + p * stride[axis]];
        pass.run(in.data(), out.data(), n, spacing[axis], targetsBeyond);
        for (size_t p = 0; p < n; ++p)
          field[start + p * stride[axis]] = out[p];
      }
    });
  }
  // Cannot happen with a target present, but never hand out infinities.
  if (std::find(field.begin(), field.end(), infinity) != field.end())
    return {};
  return field;
}

std::unique_ptr<TypedImage<float>> emptyResult(const ImageDescriptor& descriptor) {
  const Eigen::Vector3i dims = descriptor.dimensions();
  auto result = std::make_unique<TypedImage<float>>(dims.x(), dims.y(), dims.z(), 1);
  result->setSpacing(descriptor.spacing(), descriptor.isMetric());
  return result;
}

}  // namespace

std::unique_ptr<TypedImage<float>> DistanceTransform::computeChamfer(const MemImage& image, bool toZero, bool metric,
                                                                     int border) {
  const ImageDescriptor& descriptor = image.descriptor();
  if (!descriptor.isValid() || descriptor.pixelCount() == 0)
    return nullptr;
  const size_t count = descriptor.pixelCount();
  const size_t pixelBytes = descriptor.pixelSize();
  const auto* bytes = static_cast<const unsigned char*>(image.data());
  const int channels = descriptor.channels();
  std::vector<char> targets(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* pixel = bytes + i * pixelBytes;
    bool zero;
    if (descriptor.pixelType() == PixelType::Float)
      zero = isZeroValue<float>(pixel, channels);
    else if (descriptor.pixelType() == PixelType::Double)
      zero = isZeroValue<double>(pixel, channels);
    else
      zero = isZeroPixel(pixel, pixelBytes);
    targets[i] = zero == toZero;
  }
  const Eigen::Vector3d spacing = metric ? descriptor.spacing() : Eigen::Vector3d::Ones();
  const std::vector<double> field = squaredDistances(descriptor.dimensions(), spacing, targets, border == OutsideIsTarget);
  if (field.empty())
    return nullptr;
  auto result = emptyResult(descriptor);
  float* out = result->pointer();
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(std::sqrt(field[i]));
  return result;
}

std::unique_ptr<TypedImage<float>> DistanceTransform::computeChamferSigned(const MemImage& image, bool metric,
                                                                           double regionValue, double scale) {
  const ImageDescriptor& descriptor = image.descriptor();
  if (!descriptor.isValid() || descriptor.pixelCount() == 0)
    return nullptr;
  const size_t count = descriptor.pixelCount();
  const int channels = descriptor.channels();
  std::vector<char> inside(count), outside(count);
  withValueType(descriptor.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    const T* values = static_cast<const T*>(image.data());
    for (size_t i = 0; i < count; ++i) {
      inside[i] = static_cast<double>(values[i * static_cast<size_t>(channels)]) == regionValue;
      outside[i] = !inside[i];
    }
  });
  const Eigen::Vector3d spacing = metric ? descriptor.spacing() : Eigen::Vector3d::Ones();
  // Distances to the region (for the pixels outside it) and to the rest (for those inside).
  const std::vector<double> toRegion = squaredDistances(descriptor.dimensions(), spacing, inside, false);
  const std::vector<double> toRest = squaredDistances(descriptor.dimensions(), spacing, outside, false);
  if (toRegion.empty() || toRest.empty())
    return nullptr;
  // The surface lies halfway between the centres of a region pixel and its neighbour outside.
  const double halfStep = 0.5 * spacing.minCoeff();
  auto result = emptyResult(descriptor);
  float* out = result->pointer();
  for (size_t i = 0; i < count; ++i) {
    const double distance = inside[i] ? -(std::sqrt(toRest[i]) - halfStep) : std::sqrt(toRegion[i]) - halfStep;
    out[i] = static_cast<float>(distance * scale);
  }
  return result;
}

std::unique_ptr<TypedImage<float>> DistanceTransform::computeChamferSigned(const SharedImage& image, bool metric,
                                                                           double regionValue, double scale) {
  const MemImage* mem = image.mem();
  return mem ? computeChamferSigned(*mem, metric, regionValue, scale) : nullptr;
}

std::unique_ptr<TypedImage<float>> DistanceTransform::computeChamfer(const SharedImage& image, bool toZero, bool metric,
                                                                     int border) {
  const MemImage* mem = image.mem();
  return mem ? computeChamfer(*mem, toZero, metric, border) : nullptr;
}

}  // namespace Velkaron
