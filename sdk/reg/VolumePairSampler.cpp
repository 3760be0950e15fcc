/*
 * Turns two volumes into flat float arrays that a similarity measure can read voxel by voxel.
 * firstValues() and secondValues() depend on the images, weights and masks but not on the poses,
 * so a caller can keep their results while a volume moves; secondDifferences() is derived from the
 * latter. sample() then combines these arrays for one pose: it maps the voxels of the first volume
 * into the second and interpolates there. The arrays share one layout, x running fastest, then y,
 * then z, and exclusion travels through them as NaN in U or as a zero mask or weight.
 */
#include "sdk/reg/VolumePairSampler.h"

#include "sdk/core/ParallelFor.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "sdk/reg/LC2.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

namespace {


/// Interleaved per-voxel records (`stride` floats each): the second volume's (value, mask)
/// pairs and its (value, dx, dy, dz) records.
struct InterleavedVolume {
  // Borrowed from a vector that must outlive this view and must not be resized meanwhile.
  const float* values;
  int stride;
  int w, h, d;

  const float* record(int x, int y, int z) const {
    // The casts widen before multiplying, so that large volumes do not overflow int. With stride
    // 4, w 10 and h 5, voxel (2, 1, 1) is number (1 * 5 + 1) * 10 + 2 = 62 and starts at float
    // 248.
    return values + static_cast<size_t>(stride) * ((static_cast<size_t>(z) * h + y) * w + x);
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
        // An excluded voxel is marked by its NaN alone; its weight is still written, and sample()
        // stops at the NaN before reading it.
        out[2 * i] = enters ? static_cast<float>(u) : NAN;
        // A weight that is not finite becomes 0, which leaves the voxel out without touching its
        // U.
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
        // A value that is not finite is stored as it is; the finiteness tests at the end of
        // sample() deal with it after interpolation.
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
        // The clamps repeat the border voxel while the divisor stays twice the spacing. At x = 0
        // with values 10 and 14 and spacing 2 this gives (14 - 10) / 4 = 1; along an axis with a
        // single voxel the difference of a finite value is 0.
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
  // The parameter hides the function of the same name, hence the qualified call. madeHere has to
  // live to the end of sample(), since the reference and the view below point into it.
  const std::vector<float> madeHere =
      secondDifferences.empty() ? VolumePairSampler::secondDifferences(second, secondValues) : std::vector<float>();
  const std::vector<float>& differences = secondDifferences.empty() ? madeHere : secondDifferences;
  const int w = first.width(), h = first.height(), d = first.slices();
  const InterleavedVolume masks{secondValues.data(), 2, second.width(), second.height(), second.slices()};
  const InterleavedVolume volume{differences.data(), 4, second.width(), second.height(), second.slices()};
  // Beyond the second volume's outermost voxel centres a voxel does not enter.
  const VolumeSampler sampler(second.width(), second.height(), second.slices(), VolumeSampler::Border::nan());
  // One matrix for the whole way serves only the undeformed case: a displacement is applied in
  // world space, between the two mappings.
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
        // Set first, so that both early exits below leave a complete record with weight 0.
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
        VolumeSampler::Cell<float> cell;
        if (!sampler.cell(q.x(), q.y(), q.z(), cell))
          continue;
        float sampled[4];
        for (int k = 0; k < 4; ++k)
          sampled[k] = VolumeSampler::interpolate(cell, [&](int x, int y, int z) { return volume.record(x, y, z)[k]; });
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
