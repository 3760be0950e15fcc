#include "sdk/reg/VolumePairSampler.h"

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


/// Trilinear reading of channel 0 of the second volume's (value, mask) pairs, coordinates
/// clamped to the voxel centres; float arithmetic, as the GPU does it.
struct SecondVolume {
  const std::vector<float>& values;
  int w, h, d;

  float at(int x, int y, int z) const { return values[2 * ((static_cast<size_t>(z) * h + y) * w + x)]; }
  float maskAt(int x, int y, int z) const { return values[2 * ((static_cast<size_t>(z) * h + y) * w + x) + 1]; }
  float trilinear(float px, float py, float pz) const {
    px = std::clamp(px, 0.0f, static_cast<float>(w - 1));
    py = std::clamp(py, 0.0f, static_cast<float>(h - 1));
    pz = std::clamp(pz, 0.0f, static_cast<float>(d - 1));
    const int x0 = std::min(static_cast<int>(px), std::max(w - 2, 0));
    const int y0 = std::min(static_cast<int>(py), std::max(h - 2, 0));
    const int z0 = std::min(static_cast<int>(pz), std::max(d - 2, 0));
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1), z1 = std::min(z0 + 1, d - 1);
    const float fx = px - static_cast<float>(x0), fy = py - static_cast<float>(y0), fz = pz - static_cast<float>(z0);
    const float c00 = at(x0, y0, z0) * (1.0f - fx) + at(x1, y0, z0) * fx;
    const float c10 = at(x0, y1, z0) * (1.0f - fx) + at(x1, y1, z0) * fx;
    const float c01 = at(x0, y0, z1) * (1.0f - fx) + at(x1, y0, z1) * fx;
    const float c11 = at(x0, y1, z1) * (1.0f - fx) + at(x1, y1, z1) * fx;
    const float c0 = c00 * (1.0f - fy) + c10 * fy;
    const float c1 = c01 * (1.0f - fy) + c11 * fy;
    return c0 * (1.0f - fz) + c1 * fz;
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

void VolumePairSampler::sample(const ImageDescriptor& first, const Eigen::Matrix4d& firstPixelToWorld,
                               const std::vector<float>& firstValues, const ImageDescriptor& second,
                               const Eigen::Matrix4d& worldToSecondPixel, const std::vector<float>& secondValues,
                               const Deformation* deformation, std::vector<float>& out) {
  const int w = first.width(), h = first.height(), d = first.slices();
  const SecondVolume volume{secondValues, second.width(), second.height(), second.slices()};
  const Eigen::Vector3f spacing = second.spacing().cast<float>();
  const Eigen::Matrix4d firstToSecond = worldToSecondPixel * firstPixelToWorld;
  const bool deformed = deformation && !deformation->isIdentity();
  out.assign(4 * static_cast<size_t>(w) * h * d, 0.0f);
#pragma omp parallel for schedule(static) if (static_cast<long long>(w) * h * d >= LC2::kParallelVoxels)
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (static_cast<size_t>(z) * h + y) * w + x;
        float* s = out.data() + 4 * i;
        const float u = firstValues[2 * i];
        Eigen::Vector3d p;
        if (deformed) {
          const Eigen::Vector3d world = (firstPixelToWorld * Eigen::Vector4d(x, y, z, 1)).head<3>();
          p = (worldToSecondPixel * deformation->displacePoint(world).homogeneous()).head<3>();
        } else {
          p = (firstToSecond * Eigen::Vector4d(x, y, z, 1)).head<3>();
        }
        const Eigen::Vector3f q = p.cast<float>();
        s[2] = u;
        if (!std::isfinite(u) || !volume.inside(q.x(), q.y(), q.z()))
          continue;
        const float value = volume.trilinear(q.x(), q.y(), q.z());
        const float gx = (volume.trilinear(q.x() + 1, q.y(), q.z()) - volume.trilinear(q.x() - 1, q.y(), q.z())) /
                         (2.0f * spacing.x());
        const float gy = (volume.trilinear(q.x(), q.y() + 1, q.z()) - volume.trilinear(q.x(), q.y() - 1, q.z())) /
                         (2.0f * spacing.y());
        const float gz = (volume.trilinear(q.x(), q.y(), q.z() + 1) - volume.trilinear(q.x(), q.y(), q.z() - 1)) /
                         (2.0f * spacing.z());
        const float gradient = std::sqrt(gx * gx + gy * gy + gz * gz);
        // Nearest voxel, halves upward (as floor(p + 0.5) on the GPU).
        const bool maskIn = volume.maskAt(static_cast<int>(std::floor(q.x() + 0.5f)),
                                          static_cast<int>(std::floor(q.y() + 0.5f)),
                                          static_cast<int>(std::floor(q.z() + 0.5f))) > 0.5f;
        s[0] = value;
        s[1] = gradient;
        s[3] = (maskIn && std::isfinite(value) && std::isfinite(gradient)) ? firstValues[2 * i + 1] : 0.0f;
      }
}

}  // namespace Velkaron
