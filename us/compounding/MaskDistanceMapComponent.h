#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/TemporaryDataComponent.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class Mask;
class SharedImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US::detail {

/// The distance map of a sweep's mask, kept on the sweep: for every pixel inside the mask
/// its distance in millimetres to the mask's border (DistanceTransform, exact Euclidean
/// between pixel centres), as a float image the size of a frame. GlSweepReconstruction
/// samples it to encode the distance to the sweep border. Only the mask's own border counts:
/// where the mask reaches the edge of the frame, pixels there measure to the nearest pixel
/// outside the mask. A mask that fills the whole frame has no border and gets no map; the
/// renderer then measures to the frame's edge.
class VELKARON_US_EXPORT MaskDistanceMapComponent : public TemporaryDataComponent {
public:
  ~MaskDistanceMapComponent() override;

  /// Recomputes the map when the sweep's mask (of the focus frame) is another object or its
  /// configuration changed since the last computation; drops it when the sweep has no mask.
  /// Nothing for a sweep without frames.
  void update(const SharedImageSet& sweep);

  /// Null when there is no map (no mask, or a mask without any pixel outside).
  SharedImage* distanceMap() const { return m_distanceMap.get(); }

private:
  std::unique_ptr<SharedImage> m_distanceMap;
  /// The mask the map was computed from (a new mask object at a recycled address is not
  /// mistaken for it) and its configuration then.
  std::weak_ptr<const Mask> m_mask;
  Properties m_maskConfiguration;
};

}  // namespace Velkaron::US::detail
