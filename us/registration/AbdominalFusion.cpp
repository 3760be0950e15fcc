/*
 * Tests probe shape, modality and size in turn and answers false at the first one that fails.
 */
#include "us/registration/AbdominalFusion.h"

#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

bool isAbdominalFusion(const UltrasoundSweep& sweep, const SharedImageSet& volume) {
  const FrameGeometry& geometry = sweep.frameGeometry();
  if (!geometry.isConvex() && !geometry.isSector())
    return false;
  if (volume.modality() != Data::Modality::CT && volume.modality() != Data::Modality::MRI)
    return false;
  // Axes are compared as stored, without reordering: 160 x 250 x 200 mm fails on x, although 250 x
  // 200 x 160 passes.
  const Eigen::Vector3d extent = volume.descriptor(-1).extent();
  return extent.x() >= 250.0 && extent.y() >= 200.0 && extent.z() >= 160.0;
}

}  // namespace Velkaron::US
