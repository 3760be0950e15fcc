#include "sdk/reg/LC2.h"

#include "sdk/lib/MemImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace Velkaron {

namespace {

constexpr int kSums = 10;  // n, I, G, U, II, IG, IU, GG, GU, UU

/// Running-sum tables of the ten per-pixel products, (width + 1) x (height + 1) each.
struct ProductTables {
  int width = 0, height = 0;
  std::vector<std::array<double, kSums>> sums;

  ProductTables(const MemImage& image, int slice) : width(image.width()), height(image.height()) {
    sums.assign(static_cast<size_t>(width + 1) * (height + 1), {});
    const int channels = image.channels();
    const float* data = static_cast<const float*>(image.data()) + static_cast<size_t>(slice) * width * height * channels;
    for (int y = 0; y < height; ++y) {
      std::array<double, kSums> row{};
      for (int x = 0; x < width; ++x) {
        const float* p = data + (static_cast<size_t>(y) * width + x) * channels;
        const std::array<double, kSums> v = products(p, channels);
        for (int k = 0; k < kSums; ++k) {
          row[k] += v[k];
          at(x + 1, y + 1)[k] = at(x + 1, y)[k] + row[k];
        }
      }
    }
  }
  static bool enters(const float* p, int channels) {
    const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    return finite && (channels < 4 || p[3] > 0.0f);
  }
  static std::array<double, kSums> products(const float* p, int channels) {
    if (!enters(p, channels))
      return {};
    const double i = p[0], g = p[1], u = p[2];
    return {1.0, i, g, u, i * i, i * g, i * u, g * g, g * u, u * u};
  }
  std::array<double, kSums>& at(int x, int y) { return sums[static_cast<size_t>(y) * (width + 1) + x]; }
  const std::array<double, kSums>& at(int x, int y) const { return sums[static_cast<size_t>(y) * (width + 1) + x]; }
  std::array<double, kSums> box(int x0, int y0, int x1, int y1) const {
    std::array<double, kSums> out;
    for (int k = 0; k < kSums; ++k)
      out[k] = at(x1, y1)[k] - at(x0, y1)[k] - at(x1, y0)[k] + at(x0, y0)[k];
    return out;
  }
};

/// Whether a sample (I, G, U, W) enters.
bool sampleEnters(const float* s) {
  return s[3] > 0.0f && std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]);
}

/// The ten products of a sample, or zeros for a sample that does not enter.
void sampleProducts(const float* s, double* products) {
  if (!sampleEnters(s)) {
    std::fill(products, products + kSums, 0.0);
    return;
  }
  const double iv = s[0], g = s[1], u = s[2];
  const double values[kSums] = {1.0, iv, g, u, iv * iv, iv * g, iv * u, g * g, g * u, u * u};
  std::copy(values, values + kSums, products);
}

/// Box sums of the ten products along one axis, radius r, clipped at the border: `in` holds
/// ten sums per voxel (or, for the first axis, is null and the products come from the samples,
/// each formed once per line into a buffer of the thread's own). Each line keeps a running sum:
/// the element entering the window is added, the one leaving it subtracted, so the cost per
/// voxel does not grow with the radius.
void boxSumAlongAxis(const float* samples, const std::vector<double>* in, std::vector<double>& out, int axis, int r,
                     int w, int h, int d) {
  const int size[3] = {w, h, d};
  const size_t stride[3] = {1, static_cast<size_t>(w), static_cast<size_t>(w) * h};
  // The lines along `axis` are indexed by the other two coordinates.
  const int a = axis == 0 ? 1 : 0, b = axis == 2 ? 1 : 2;
  const int n = size[axis];
  const long long lines = static_cast<long long>(size[a]) * size[b];
#pragma omp parallel if (static_cast<long long>(w) * h * d >= LC2::kParallelVoxels)
  {
    std::vector<double> lineProducts(in ? 0 : static_cast<size_t>(n) * kSums);
#pragma omp for schedule(static)
    for (long long line = 0; line < lines; ++line) {
      const size_t first = static_cast<size_t>(line % size[a]) * stride[a] + static_cast<size_t>(line / size[a]) * stride[b];
      const size_t step = stride[axis];
      if (!in)
        for (int t = 0; t < n; ++t)
          sampleProducts(samples + 4 * (first + static_cast<size_t>(t) * step), lineProducts.data() + static_cast<size_t>(t) * kSums);
      const auto elementAt = [&](int t) {
        return in ? in->data() + (first + static_cast<size_t>(t) * step) * kSums
                  : lineProducts.data() + static_cast<size_t>(t) * kSums;
      };
      double sum[kSums] = {};
      for (int t = 0; t <= std::min(r, n - 1); ++t) {
        const double* element = elementAt(t);
        for (int k = 0; k < kSums; ++k)
          sum[k] += element[k];
      }
      for (int t = 0; t < n; ++t) {
        std::copy(sum, sum + kSums, out.begin() + static_cast<std::ptrdiff_t>((first + static_cast<size_t>(t) * step) * kSums));
        if (t + r + 1 < n) {
          const double* element = elementAt(t + r + 1);
          for (int k = 0; k < kSums; ++k)
            sum[k] += element[k];
        }
        if (t - r >= 0) {
          const double* element = elementAt(t - r);
          for (int k = 0; k < kSums; ++k)
            sum[k] -= element[k];
        }
      }
    }
  }
}

}  // namespace

double LC2::computeVolume(int radius, const float* samples, int w, int h, int d, double* weight, long long* voxels,
                          Workspace* workspace) {
  const int r = std::clamp(radius, 0, 1 << 12);
  const size_t count = static_cast<size_t>(w) * h * d;
  // Every entry is written before it is read, so a lent workspace is resized, never cleared.
  Workspace own;
  Workspace& scratch = workspace ? *workspace : own;
  std::vector<double>& a = scratch.first;
  std::vector<double>& b = scratch.second;
  a.resize(count * kSums);
  b.resize(count * kSums);
  boxSumAlongAxis(samples, nullptr, a, 0, r, w, h, d);
  boxSumAlongAxis(samples, &a, b, 1, r, w, h, d);
  boxSumAlongAxis(samples, &b, a, 2, r, w, h, d);
  const double* const sums = a.data();
  // Partial sums over fixed blocks of voxels, added in block order: the value does not depend
  // on the number of threads or on which finishes first, so an optimiser sees the same value
  // for the same pose in every run.
  constexpr long long kBlocks = 64;
  const long long blockSize = (static_cast<long long>(count) + kBlocks - 1) / kBlocks;
  double blockVW[kBlocks] = {}, blockW[kBlocks] = {};
  long long blockEntered[kBlocks] = {};
#pragma omp parallel for schedule(static) if (static_cast<long long>(count) >= LC2::kParallelVoxels)
  for (long long block = 0; block < kBlocks; ++block) {
    const long long end = std::min(static_cast<long long>(count), (block + 1) * blockSize);
    for (long long i = block * blockSize; i < end; ++i) {
      const float* s = samples + 4 * i;
      if (!sampleEnters(s))
        continue;
      double v = 0.0, wt = 0.0;
      patchValue(sums[i * kSums], sums + i * kSums + 1, v, wt);
      blockVW[block] += v * wt * s[3];
      blockW[block] += wt * s[3];
      ++blockEntered[block];
    }
  }
  double sumVW = 0.0, sumW = 0.0;
  long long entered = 0;
  for (long long block = 0; block < kBlocks; ++block) {
    sumVW += blockVW[block];
    sumW += blockW[block];
    entered += blockEntered[block];
  }
  if (weight)
    *weight = sumW;
  if (voxels)
    *voxels = entered;
  return sumW > 0.0 ? sumVW / sumW : 0.0;
}

void LC2::patchValue(double n, const double* s, double& value, double& weight) {
  value = 0.0;
  weight = 0.0;
  if (n < 3.0)
    return;
  // Centred second moments.
  const double sii = s[3] - s[0] * s[0] / n, sig = s[4] - s[0] * s[1] / n, siu = s[5] - s[0] * s[2] / n;
  const double sgg = s[6] - s[1] * s[1] / n, sgu = s[7] - s[1] * s[2] / n, suu = s[8] - s[2] * s[2] / n;
  const double tolerance = 1e-10;
  if (suu <= tolerance * std::max(1e-12, s[8]) || suu <= 1e-12)
    return;
  double explained = 0.0;
  const double det = sii * sgg - sig * sig;
  if (sii > 1e-12 && sgg > 1e-12 && det > tolerance * sii * sgg) {
    const double a = (sgg * siu - sig * sgu) / det;
    const double b = (sii * sgu - sig * siu) / det;
    explained = a * siu + b * sgu;
  } else if (sii >= sgg && sii > 1e-12) {
    explained = siu * siu / sii;
  } else if (sgg > 1e-12) {
    explained = sgu * sgu / sgg;
  }
  value = std::clamp(explained / suu, 0.0, 1.0);
  weight = std::sqrt(suu / n);
}

double LC2::compute(int patchSize, const MemImage& image, MemImage* perPixel, double* weight) {
  if (image.pixelType() != PixelType::Float || image.channels() < 3)
    throw std::invalid_argument("LC2 needs a float image of at least three channels");
  const int w = image.width(), h = image.height(), channels = image.channels();
  if (perPixel && (perPixel->pixelType() != PixelType::Float || perPixel->width() != w || perPixel->height() != h))
    throw std::invalid_argument("the LC2 map must be a float image of the input's size");
  const int size = std::clamp(patchSize, 1, 1 << 16);
  const int half = size / 2;
  double sumVW = 0.0, sumW = 0.0;
  for (int z = 0; z < image.slices(); ++z) {
    const ProductTables tables(image, z);
    const float* data = static_cast<const float*>(image.data()) + static_cast<size_t>(z) * w * h * channels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double v = 0.0, wt = 0.0;
        if (ProductTables::enters(data + (static_cast<size_t>(y) * w + x) * channels, channels)) {
          const std::array<double, kSums> s =
              tables.box(std::max(0, x - half), std::max(0, y - half), std::min(w, x - half + size),
                         std::min(h, y - half + size));
          patchValue(s[0], s.data() + 1, v, wt);
          sumVW += v * wt;
          sumW += wt;
        }
        if (perPixel && z < perPixel->slices())
          static_cast<float*>(perPixel->data())[perPixel->valueIndex(x, y, z)] = static_cast<float>(v);
      }
  }
  if (weight)
    *weight = sumW;
  return sumW > 0.0 ? sumVW / sumW : 0.0;
}

}  // namespace Velkaron
