#pragma once

#include "sdk/lib/Selection.h"
#include "sdk/lib/TemporaryDataComponent.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/compounding/OrthogonalStrips.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {
class GlImage;
}

namespace Velkaron::US {

/// What every GlSweepReconstruction of one sweep shares, kept on the sweep: the frame
/// rectangles and GL images as the last setSweep saw them, the selection in use, and the
/// intersection lines of the last plane drawn in orthogonal mode.
///
/// corners and frameTextures hold one entry per frame; lines holds the cut frames' lines
/// (OrthogonalStrips::Lines).
class VELKARON_US_EXPORT SweepReconDirectComponent : public TemporaryDataComponent {
public:
  ~SweepReconDirectComponent() override;

  Selection selection;
  std::vector<GlSweepReconstruction::FourCorners> corners;
  std::vector<const GlImage*> frameTextures;
  /// The plane the lines were computed for; zero forces new lines.
  Eigen::Vector3d cachedSliceCenter = Eigen::Vector3d::Zero();
  Eigen::Vector3d cachedSliceNormal = Eigen::Vector3d::Zero();
  OrthogonalStrips::Lines lines;
};

}  // namespace Velkaron::US
