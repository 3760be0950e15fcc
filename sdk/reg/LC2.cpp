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

}  // namespace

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
  long long patches = 0;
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
          ++patches;
        }
        if (perPixel && z < perPixel->slices())
          static_cast<float*>(perPixel->data())[perPixel->valueIndex(x, y, z)] = static_cast<float>(v);
      }
  }
  if (weight)
    *weight = patches > 0 ? sumW / static_cast<double>(patches) : 0.0;
  return sumW > 0.0 ? sumVW / sumW : 0.0;
}

}  // namespace Velkaron
