/*
 * Keeps a distance map in step with the mask on a sweep's focus frame. update compares the mask
 * object and its configuration with the remembered ones and runs the distance transform only when
 * one of them differs.
 */
#include "us/compounding/MaskDistanceMapComponent.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <exception>
#include <string>

namespace Velkaron::US::detail {

MaskDistanceMapComponent::~MaskDistanceMapComponent() = default;

void MaskDistanceMapComponent::update(const SharedImageSet& sweep) {
  SharedImage* focus = sweep.get(-1);
  if (!focus)
    return;
  const std::shared_ptr<const Mask> mask = focus->sharedMask();
  if (!mask) {
    m_distanceMap.reset();
    m_mask.reset();
    m_maskConfiguration.clear();
    return;
  }
  Properties configuration;
  mask->configuration(&configuration);
  if (m_mask.lock() == mask && configuration == m_maskConfiguration)
    return;

  // Dropped first, so that a failure below leaves no map instead of one that belongs to another
  // mask.
  m_distanceMap.reset();
  try {
    const auto explicitMask = mask->createExplicitMask(*focus);
    if (auto distances = DistanceTransform::computeChamfer(*explicitMask, true, true, DistanceTransform::IgnoreOutside))
      m_distanceMap = std::make_unique<SharedImage>(std::move(distances));
  } catch (const std::exception& e) {
    Log::warning("GlSweepReconstruction", std::string("No border distance map for the sweep's mask: ") + e.what());
  }
  // Remembered even when no map came out, so an unchanged mask is not tried and logged again on
  // each call.
  m_mask = mask;
  m_maskConfiguration = configuration;
}

}  // namespace Velkaron::US::detail
