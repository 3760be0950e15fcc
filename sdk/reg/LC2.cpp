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

/// Whether a pixel (I, G, U[, W]) of an image of `channels` channels enters.
bool pixelEnters(const float* p, int channels) {
  const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  return finite && (channels < 4 || p[3] > 0.0f);
}

/// The ten products of a pixel (I, G, U[, W]) into `products`, or zeros where it does not enter.
void pixelProducts(const float* p, int channels, double* products) {
  if (!pixelEnters(p, channels)) {
    std::fill(products, products + kSums, 0.0);
    return;
  }
  const double i = p[0], g = p[1], u = p[2];
  const double values[kSums] = {1.0, i, g, u, i * i, i * g, i * u, g * g, g * u, u * u};
  std::copy(values, values + kSums, products);
}

/// The table of the ten products of slice z of an image of `channels` channels per pixel.
void buildProductTable(const float* data, int z, int w, int h, int channels, BoxSumTable& table, bool parallel) {
  const float* slice = data + static_cast<size_t>(z) * w * h * channels;
  table.build(
      w, h, kSums,
      [&](int x, int y, double* out) { pixelProducts(slice + (static_cast<size_t>(y) * w + x) * channels, channels, out); },
      parallel);
}

/// The sums of the ten products over the patches (side 2 r + 1, clipped) of slice z of the
/// samples into `out` (w x h, ten sums per voxel), through the workspace's table.
void slicePatchSums(const float* samples, int z, int r, int w, int h, BoxSumTable& table, double* out, bool parallel) {
  buildProductTable(samples, z, w, h, 4, table, parallel);
  parallelFor(0, h, parallel, [&](int y) {
    for (int x = 0; x < w; ++x)
      table.patchSums(x, y, 2 * r + 1, 2 * r + 1, out + (static_cast<size_t>(y) * w + x) * kSums);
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
  std::vector<double>& ring = scratch.ring;
  std::vector<double>& runningSums = scratch.running;
  ring.resize(static_cast<size_t>(ringSlices) * sliceSize * kSums);
  runningSums.resize(sliceSize * kSums);
  double* const running = runningSums.data();
  const auto slot = [&](int z) { return ring.data() + static_cast<size_t>(z % ringSlices) * sliceSize * kSums; };
  const auto addSlice = [&](int z, double sign) {
    const double* s = slot(z);
    parallelFor(0LL, static_cast<long long>(sliceSize * kSums), parallel, [&](long long i) { running[i] += sign * s[i]; });
  };
  std::fill(running, running + sliceSize * kSums, 0.0);
  for (int z = 0; z <= std::min(r, d - 1); ++z) {
    slicePatchSums(samples, z, r, w, h, scratch.table, slot(z), parallel);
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
        if (!pixelEnters(s, 4))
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
      slicePatchSums(samples, z + r + 1, r, w, h, scratch.table, slot(z + r + 1), parallel);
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
  double sumVW = 0.0, sumW = 0.0;
  BoxSumTable table;
  const float* data = static_cast<const float*>(image.data());
  for (int z = 0; z < image.slices(); ++z) {
    buildProductTable(data, z, w, h, channels, table, false);
    const float* slice = data + static_cast<size_t>(z) * w * h * channels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double v = 0.0, wt = 0.0;
        if (pixelEnters(slice + (static_cast<size_t>(y) * w + x) * channels, channels)) {
          std::array<double, kSums> s;
          table.patchSums(x, y, size, size, s.data());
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
