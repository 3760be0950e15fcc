/*
 * Replaces the dense displacement fields of an image set by their inverses, in the same memory.
 * compute() walks the frames, hands the dense deformations to invert() and counts them; sample()
 * reads the original field at the displaced positions. The number of steps is fixed, with no
 * convergence test.
 */
#include "sdk/reg/InvertDeformationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VolumeSampler.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Velkaron {

namespace {

/// Channels 0 and 1 of the field at a fractional pixel, bilinear, edges repeated.
Eigen::Vector2d sample(const std::vector<float>& field, int w, int h, double x, double y) {
  const VolumeSampler sampler(w, h, 1, VolumeSampler::Border::clamp());
  Eigen::Vector2d d;
  for (int c = 0; c < 2; ++c)
    d[c] = sampler.sample(x, y, 0.0, [&](int px, int py, int) { return double(field[(static_cast<size_t>(py) * w + px) * 4 + c]); });
  return d;
}

void invert(GlDenseDeformation& deformation, int iterations) {
  SharedImage& image = deformation.displacementField();
  MemImage& mem = *image.mem();
  const int w = mem.width(), h = mem.height();
  const Eigen::Vector3d spacing = mem.descriptor().spacing();
  float* data = static_cast<float*>(mem.data());
  // A copy, since each step samples the original field and the result finally overwrites data.
  const std::vector<float> forward(data, data + static_cast<size_t>(w) * h * 4);
  std::vector<float> inverse(forward.size(), 0.0f);
  for (size_t i = 0; i < forward.size(); ++i)
    inverse[i] = (i % 4 < 2) ? -forward[i] : 0.0f;
  // With u(x) = 0.5 x at x = 3, v starts at -1.5 and goes to -0.75, then -1.125, closing in on -1.
  // The steps converge where u changes by less than the distance between the sampled points.
  for (int k = 0; k < iterations; ++k) {
    std::vector<float> next(inverse.size(), 0.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (static_cast<size_t>(y) * w + x) * 4;
        // Displacements are in the units of the spacing, so -1 at spacing 0.5 moves 2 pixels left.
        const double px = x + inverse[i] / spacing.x(), py = y + inverse[i + 1] / spacing.y();
        const Eigen::Vector2d u = sample(forward, w, h, px, py);
        next[i] = static_cast<float>(-u.x());
        next[i + 1] = static_cast<float>(-u.y());
      }
    inverse.swap(next);
  }
  std::copy(inverse.begin(), inverse.end(), data);
  image.setDirtyMem();
}

}  // namespace

bool InvertDeformationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2)
    return false;
  auto* images = dynamic_cast<SharedImageSet*>(data[0]);
  if (!images)
    return false;
  // The new object keeps a reference to the set, which must outlive it; a null out only asks
  // whether the data fit.
  if (out)
    *out = new InvertDeformationAlgorithm(*images);
  return true;
}

InvertDeformationAlgorithm::InvertDeformationAlgorithm(SharedImageSet& images) : m_images(images) {}

void InvertDeformationAlgorithm::compute() {
  if (m_images.size() == 0) {
    setStatus(IncompleteInput);
    Log::error("InvertDeformationAlgorithm", "The image set has no frames");
    return;
  }
  int inverted = 0;
  for (int i = 0; i < m_images.size(); ++i)
    if (auto* dense = dynamic_cast<GlDenseDeformation*>(m_images.deformation(i).get())) {
      // A negative count becomes 0, which leaves the plain -u.
      invert(*dense, std::max(0, iterations.value()));
      ++inverted;
    }
  if (inverted == 0) {
    setStatus(InvalidInput);
    Log::error("InvertDeformationAlgorithm", "No frame carries a dense deformation");
    return;
  }
  setStatus(Success);
}

}  // namespace Velkaron
