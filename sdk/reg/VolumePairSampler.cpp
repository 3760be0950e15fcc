#include "sdk/reg/VolumePairSampler.h"

#include "sdk/core/ParallelFor.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/LC2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

namespace {


/// Trilinear reading of interleaved per-voxel records (`stride` floats each), coordinates
/// clamped to the voxel centres; float arithmetic, as the GPU does it. The second volume's
/// (value, mask) pairs are read through it, and its (value, dx, dy, dz) records.
struct InterleavedVolume {
  const float* values;
  int stride;
  int w, h, d;

  const float* record(int x, int y, int z) const {
    return values + static_cast<size_t>(stride) * ((static_cast<size_t>(z) * h + y) * w + x);
  }
  /// The first `channels` channels at (px, py, pz) into `out`.
  template <int channels>
  void trilinear(float px, float py, float pz, float* out) const {
    px = std::clamp(px, 0.0f, static_cast<float>(w - 1));
    py = std::clamp(py, 0.0f, static_cast<float>(h - 1));
    pz = std::clamp(pz, 0.0f, static_cast<float>(d - 1));
    const int x0 = std::min(static_cast<int>(px), std::max(w - 2, 0));
    const int y0 = std::min(static_cast<int>(py), std::max(h - 2, 0));
    const int z0 = std::min(static_cast<int>(pz), std::max(d - 2, 0));
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1), z1 = std::min(z0 + 1, d - 1);
    const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0), fz = pz - static_cast<float>(z0);
    const float* a = record(x0, y0, z0);
    const float* b = record(x1, y0, z0);
    const float* c = record(x0, y1, z0);
    const float* e = record(x1, y1, z0);
    const float* f = record(x0, y0, z1);
    const float* g = record(x1, y0, z1);
    const float* k = record(x0, y1, z1);
    const float* m = record(x1, y1, z1);
    for (int i = 0; i < channels; ++i) {
      const float c00 = a[i] * (1.0f - fx) + b[i] * fx;
      const float c10 = c[i] * (1.0f - fx) + e[i] * fx;
      const float c01 = f[i] * (1.0f - fx) + g[i] * fx;
      const float c11 = k[i] * (1.0f - fx) + m[i] * fx;
      const float c0 = c00 * (1.0f - fy) + c10 * fy;
      const float c1 = c01 * (1.0f - fy) + c11 * fy;
      out[i] = c0 * (1.0f - fz) + c1 * fz;
    }
  }
  bool inside(float px, float py, float pz) const {
    return px >= 0.0f && py >= 0.0f && pz >= 0.0f && px <= static_cast<float>(w - 1) &&
           py <= static_cast<float>(h - 1) && pz <= static_cast<float>(d - 1);
  }
};

}  // namespace

std::vector<float> VolumePairSampler::firstValues(const SharedImage& first, const SharedImage* weights, bool useMask,
                                                  bool ignoreZeros) {
  const MemImage& mem = *first.mem();
  const int w = mem.width(), h = mem.height(), d = mem.slices();
  const MemImage* weightMem = weights ? weights->mem() : nullptr;
  if (weightMem && (weightMem->width() != w || weightMem->height() != h || weightMem->slices() != d))
    throw std::invalid_argument("the weight volume must have the size of the volume it weights");
  const Mask* mask = useMask ? first.mask() : nullptr;
  std::vector<float> out(2 * static_cast<size_t>(w) * h * d);
#pragma omp parallel for schedule(static) if (static_cast<long long>(w) * h * d >= LC2::kParallelVoxels)
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (static_cast<size_t>(z) * h + y) * w + x;
        const double u = mem.valueAsDouble(x, y, z, 0);
        bool enters = std::isfinite(u) && !(ignoreZeros && u == 0.0);
        if (enters && mask)
          enters = mask->maskValue(Eigen::Vector3i(x, y, z), Eigen::Vector4f(static_cast<float>(u), 0, 0, 0)) != 0;
        const double weight = weightMem ? weightMem->valueAsDouble(x, y, z, 0) : 1.0;
        out[2 * i] = enters ? static_cast<float>(u) : NAN;
        out[2 * i + 1] = std::isfinite(weight) ? static_cast<float>(weight) : 0.0f;
      }
  return out;
}

std::vector<float> VolumePairSampler::secondValues(const SharedImage& second, bool useMask) {
  const MemImage& mem = *second.mem();
  const int w = mem.width(), h = mem.height(), d = mem.slices();
  const Mask* mask = useMask ? second.mask() : nullptr;
  std::vector<float> out(2 * static_cast<size_t>(w) * h * d);
#pragma omp parallel for schedule(static) if (static_cast<long long>(w) * h * d >= LC2::kParallelVoxels)
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (static_cast<size_t>(z) * h + y) * w + x;
        const double v = mem.valueAsDouble(x, y, z, 0);
        out[2 * i] = static_cast<float>(v);
        out[2 * i + 1] =
            mask ? (mask->maskValue(Eigen::Vector3i(x, y, z), Eigen::Vector4f(static_cast<float>(v), 0, 0, 0)) ? 1.0f
                                                                                                             : 0.0f)
                 : 1.0f;
      }
  return out;
}

std::vector<float> VolumePairSampler::secondDifferences(const ImageDescriptor& second,
                                                        const std::vector<float>& secondValues) {
  const int w = second.width(), h = second.height(), d = second.slices();
  const InterleavedVolume volume{secondValues.data(), 2, w, h, d};
  const Eigen::Vector3f twiceSpacing = 2.0f * second.spacing().cast<float>();
  std::vector<float> out(4 * static_cast<size_t>(w) * h * d);
#pragma omp parallel for schedule(static) if (static_cast<long long>(w) * h * d >= LC2::kParallelVoxels)
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float* o = out.data() + 4 * ((static_cast<size_t>(z) * h + y) * w + x);
        o[0] = volume.record(x, y, z)[0];
        o[1] = (volume.record(std::min(x + 1, w - 1), y, z)[0] - volume.record(std::max(x - 1, 0), y, z)[0]) /
               twiceSpacing.x();
        o[2] = (volume.record(x, std::min(y + 1, h - 1), z)[0] - volume.record(x, std::max(y - 1, 0), z)[0]) /
               twiceSpacing.y();
        o[3] = (volume.record(x, y, std::min(z + 1, d - 1))[0] - volume.record(x, y, std::max(z - 1, 0))[0]) /
               twiceSpacing.z();
      }
  return out;
}

void VolumePairSampler::sample(const ImageDescriptor& first, const Eigen::Matrix4d& firstPixelToWorld,
                               const std::vector<float>& firstValues, const ImageDescriptor& second,
                               const Eigen::Matrix4d& worldToSecondPixel, const std::vector<float>& secondValues,
                               const std::vector<float>& secondDifferences, const Deformation* deformation,
                               std::vector<float>& out) {
  const std::vector<float> madeHere =
      secondDifferences.empty() ? VolumePairSampler::secondDifferences(second, secondValues) : std::vector<float>();
  const std::vector<float>& differences = secondDifferences.empty() ? madeHere : secondDifferences;
  const int w = first.width(), h = first.height(), d = first.slices();
  const InterleavedVolume masks{secondValues.data(), 2, second.width(), second.height(), second.slices()};
  const InterleavedVolume volume{differences.data(), 4, second.width(), second.height(), second.slices()};
  const Eigen::Matrix4d firstToSecond = worldToSecondPixel * firstPixelToWorld;
  const bool deformed = deformation && !deformation->isIdentity();
  // Every voxel's four values are written below: a buffer kept from the last pose is not cleared.
  out.resize(4 * static_cast<size_t>(w) * h * d);
  parallelFor(0, d, static_cast<long long>(w) * h * d >= LC2::kParallelVoxels, [&](int z) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (static_cast<size_t>(z) * h + y) * w + x;
        float* s = out.data() + 4 * i;
        const float u = firstValues[2 * i];
        s[0] = s[1] = s[3] = 0.0f;
        s[2] = u;
        if (!std::isfinite(u))
          continue;
        Eigen::Vector3d p;
        if (deformed) {
          const Eigen::Vector3d world = (firstPixelToWorld * Eigen::Vector4d(x, y, z, 1)).head<3>();
          p = (worldToSecondPixel * deformation->displacePoint(world).homogeneous()).head<3>();
        } else {
          p = (firstToSecond * Eigen::Vector4d(x, y, z, 1)).head<3>();
        }
        const Eigen::Vector3f q = p.cast<float>();
        if (!volume.inside(q.x(), q.y(), q.z()))
          continue;
        float sampled[4];
        volume.trilinear<4>(q.x(), q.y(), q.z(), sampled);
        const float value = sampled[0];
        const float gradient = std::sqrt(sampled[1] * sampled[1] + sampled[2] * sampled[2] + sampled[3] * sampled[3]);
        // Nearest voxel, halves upward (as floor(p + 0.5) on the GPU).
        const bool maskIn = masks.record(static_cast<int>(std::floor(q.x() + 0.5f)),
                                         static_cast<int>(std::floor(q.y() + 0.5f)),
                                         static_cast<int>(std::floor(q.z() + 0.5f)))[1] > 0.5f;
        s[0] = value;
        s[1] = gradient;
        s[3] = (maskIn && std::isfinite(value) && std::isfinite(gradient)) ? firstValues[2 * i + 1] : 0.0f;
      }
  });
}

}  // namespace Velkaron
