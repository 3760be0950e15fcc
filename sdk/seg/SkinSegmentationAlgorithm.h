#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/seg/SegExport.h"

#include <memory>

namespace Velkaron {

class SharedImageSet;

/// The body of a CT or MR volume as a label map: label 1 inside the skin, 0 in the air around.
///
/// On a grid of about "resampleSpacing" millimetres (blocks of whole voxels, averaged):
/// everything above the air threshold (-500 HU for CT; for other modalities a tenth of the way
/// from the darkest to the brightest block), the largest 26-connected part of it (the body
/// without the table and noise), and in every axial slice the holes that the air around does
/// not reach filled (lungs, bowel gas). The result is carried back to every voxel of the
/// volume: an 8-bit label volume (modality 8) with the volume's grid and pose.
///
/// Registered by the host as "Seg.SkinSegmentation". Status 0 success; 2 (invalid input) for a
/// volume without pixels in memory or a non-positive "resampleSpacing".
class VELKARON_SEG_EXPORT SkinSegmentationAlgorithm : public Algorithm {
public:
  /// One CT or MR volume.
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit SkinSegmentationAlgorithm(SharedImageSet& volume);
  ~SkinSegmentationAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  Parameter<double> resampleSpacing{"resampleSpacing", 2.0, this};

private:
  SharedImageSet& m_volume;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron
