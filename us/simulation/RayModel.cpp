/*
 * Lays out the ray arrays of a multi-pass trace in one allocation, with room for the splits of
 * later passes. The constructor fixes the slot stride, which setRay() uses to place primary rays,
 * and setCurrentPass() widens the active range.
 */
#include "us/simulation/RayModel.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Velkaron::US {

RayModel::RayModel(int rays, int passes, int lines, int samples, double depthMm, double speed)
    : rayCount(std::max(rays, 0)),
      passCount(std::max(passes, 1)),
      activeRayCount(std::max(rays, 0)),
      currentPass(1),
      lineCount(std::max(lines, 0)),
      sampleCount(std::max(samples, 0)),
      depth(depthMm),
      soundSpeed(speed) {
  // The pass limit is tested first, so the shift is at most 22 and the 64-bit product cannot
  // overflow.
  if (passCount > 23 || static_cast<long long>(rayCount) << (passCount - 1) > kMaxCapacity)
    throw std::length_error("RayModel: " + std::to_string(rayCount) + " rays in " + std::to_string(passCount) +
                            " passes need more ray slots than " + std::to_string(kMaxCapacity));
  capacity = rayCount * slotsPerRay();
  // Zeroed parameters leave the alive value at 0 in slots that setRay() has not written.
  scanlineIndex.assign(static_cast<size_t>(capacity), 0);
  positions.assign(static_cast<size_t>(capacity), {0.0f, 0.0f, 0.0f});
  directions.assign(static_cast<size_t>(capacity), {0.0f, 0.0f, 0.0f});
  parameters.assign(static_cast<size_t>(capacity), {0.0f, 0.0f, 0.0f, 0.0f});
}

int RayModel::slotsPerRay() const { return 1 << (passCount - 1); }

void RayModel::setRay(int ray, int scanline, const std::array<float, 3>& position,
                      const std::array<float, 3>& direction, const std::array<float, 4>& rayParameters) {
  if (ray < 0 || ray >= rayCount)
    throw std::out_of_range("RayModel: ray index outside the model");
  // With 4 passes the stride is 8, so ray 2 goes to slot 16.
  const size_t slot = static_cast<size_t>(ray) * static_cast<size_t>(slotsPerRay());
  scanlineIndex[slot] = scanline;
  positions[slot] = position;
  directions[slot] = direction;
  parameters[slot] = rayParameters;
}

void RayModel::setCurrentPass(int pass) {
  currentPass = pass;
  // The count doubles per pass: 3 rays give 3, 6, then 12, reaching capacity when pass equals
  // passCount.
  activeRayCount = rayCount * (1 << std::max(pass - 1, 0));
}

}  // namespace Velkaron::US
