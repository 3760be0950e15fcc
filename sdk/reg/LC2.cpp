#include "sdk/reg/LC2.h"

#include "sdk/core/ParallelFor.h"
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

/// A running box sum of radius r along a line of n elements (ten sums each), clipped at the
/// ends: `element(t)` gives element t, `store(t, sum)` receives the sum of the window about t.
/// The element entering the window is added, the one leaving it subtracted, so the cost per
/// element does not grow with the radius.
template <typename Element, typename Store>
void runningBoxSum(int n, int r, const Element& element, const Store& store) {
  double sum[kSums] = {};
  for (int t = 0; t <= std::min(r, n - 1); ++t) {
    const double* e = element(t);
    for (int k = 0; k < kSums; ++k)
      sum[k] += e[k];
  }
  for (int t = 0; t < n; ++t) {
    store(t, sum);
    if (t + r + 1 < n) {
      const double* e = element(t + r + 1);
      for (int k = 0; k < kSums; ++k)
        sum[k] += e[k];
    }
    if (t - r >= 0) {
      const double* e = element(t - r);
      for (int k = 0; k < kSums; ++k)
        sum[k] -= e[k];
    }
  }
}

/// The box sums along x and y of the ten products of slice z into `out` (w x h, ten sums per
/// voxel), through `alongX` (the same size). Each row's products are formed once, into a
/// buffer of the thread's own (kept between calls: a registration sums some thousand slices
/// per second).
void sliceBoxSums(const float* samples, int z, int r, int w, int h, double* alongX, double* out, bool parallel) {
  const float* slice = samples + 4 * static_cast<size_t>(z) * w * h;
  parallelFor(0, h, parallel, [&](int y) {
    thread_local std::vector<double> products;
    products.resize(static_cast<size_t>(w) * kSums);
    for (int x = 0; x < w; ++x)
      sampleProducts(slice + 4 * (static_cast<size_t>(y) * w + x), products.data() + static_cast<size_t>(x) * kSums);
    double* row = alongX + static_cast<size_t>(y) * w * kSums;
    runningBoxSum(
        w, r, [&](int x) { return products.data() + static_cast<size_t>(x) * kSums; },
        [&](int x, const double* sum) { std::copy(sum, sum + kSums, row + static_cast<size_t>(x) * kSums); });
  });
  parallelFor(0, w, parallel, [&](int x) {
    runningBoxSum(
        h, r, [&](int y) { return alongX + (static_cast<size_t>(y) * w + x) * kSums; },
        [&](int y, const double* sum) { std::copy(sum, sum + kSums, out + (static_cast<size_t>(y) * w + x) * kSums); });
  });
}

}  // namespace

double LC2::computeVolume(int radius, const float* samples, int w, int h, int d, double* weight, long long* voxels,
                          Workspace* workspace) {
  const int r = std::clamp(radius, 0, 1 << 12);
  const size_t sliceSize = static_cast<size_t>(w) * h;
  const bool parallel = static_cast<long long>(sliceSize) * d >= LC2::kParallelVoxels;
  // The cube sums run along z over slices already summed along x and y: a ring holds the
  // slices of the window about the current one (and the one entering it), `running` their sum,
  // so that no sums of the whole volume are stored. Every entry is written before it is read,
  // so a lent workspace is resized, never cleared.
  const int ringSlices = std::max(1, std::min(2 * r + 2, d));
  Workspace own;
  Workspace& scratch = workspace ? *workspace : own;
  std::vector<double>& ring = scratch.first;
  std::vector<double>& planes = scratch.second;
  ring.resize(static_cast<size_t>(ringSlices) * sliceSize * kSums);
  planes.resize(2 * sliceSize * kSums);
  double* const alongX = planes.data();
  double* const running = planes.data() + sliceSize * kSums;
  const auto slot = [&](int z) { return ring.data() + static_cast<size_t>(z % ringSlices) * sliceSize * kSums; };
  const auto addSlice = [&](int z, double sign) {
    const double* s = slot(z);
    parallelFor(0LL, static_cast<long long>(sliceSize * kSums), parallel, [&](long long i) { running[i] += sign * s[i]; });
  };
  std::fill(running, running + sliceSize * kSums, 0.0);
  for (int z = 0; z <= std::min(r, d - 1); ++z) {
    sliceBoxSums(samples, z, r, w, h, alongX, slot(z), parallel);
    addSlice(z, 1.0);
  }
  // Rows' partial sums, added in row and slice order: the value does not depend on the number
  // of threads or on which finishes first, so an optimiser sees the same value for the same
  // pose in every run.
  std::vector<double> rowVW(static_cast<size_t>(h)), rowW(static_cast<size_t>(h));
  std::vector<long long> rowEntered(static_cast<size_t>(h));
  double sumVW = 0.0, sumW = 0.0;
  long long entered = 0;
  for (int z = 0; z < d; ++z) {
    const float* slice = samples + 4 * static_cast<size_t>(z) * sliceSize;
    parallelFor(0, h, parallel, [&](int y) {
      double vw = 0.0, wSum = 0.0;
      long long n = 0;
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        const float* s = slice + 4 * i;
        if (!sampleEnters(s))
          continue;
        double v = 0.0, wt = 0.0;
        patchValue(running[i * kSums], running + i * kSums + 1, v, wt);
        vw += v * wt * s[3];
        wSum += wt * s[3];
        ++n;
      }
      rowVW[static_cast<size_t>(y)] = vw;
      rowW[static_cast<size_t>(y)] = wSum;
      rowEntered[static_cast<size_t>(y)] = n;
    });
    for (int y = 0; y < h; ++y) {
      sumVW += rowVW[static_cast<size_t>(y)];
      sumW += rowW[static_cast<size_t>(y)];
      entered += rowEntered[static_cast<size_t>(y)];
    }
    if (z + r + 1 < d) {
      sliceBoxSums(samples, z + r + 1, r, w, h, alongX, slot(z + r + 1), parallel);
      addSlice(z + r + 1, 1.0);
    }
    if (z - r >= 0)
      addSlice(z - r, -1.0);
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
