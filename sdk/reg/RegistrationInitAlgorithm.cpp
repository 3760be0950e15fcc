/*
 * Averages pixel indices weighted by intensity and converts only the mean to millimetres, which
 * suffices because that mapping is affine.
 */
#include "sdk/reg/RegistrationInitAlgorithm.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"

namespace Velkaron {

Eigen::Vector3d RegistrationInitAlgorithm::centerOfMass(const SharedImage& image) {
  const MemImage* mem = image.mem();
  if (!mem)
    return Eigen::Vector3d::Zero();
  Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
  double total = 0.0;
  for (int z = 0; z < mem->slices(); ++z)
    for (int y = 0; y < mem->height(); ++y)
      for (int x = 0; x < mem->width(); ++x) {
        const double w = mem->valueAsDouble(x, y, z);
        if (w <= 0.0)
          continue;
        // Weights 1 at x = 0 and 3 at x = 4 sum to 12 over 4, a centre at x = 3.
        weighted += w * Eigen::Vector3d(x, y, z);
        total += w;
      }
  if (total <= 0.0)
    return Eigen::Vector3d::Zero();
  return mem->descriptor().pixelToImage(weighted / total);
}

}  // namespace Velkaron
