#pragma once

#include "sdk/seg/SegExport.h"

#include <map>
#include <vector>

namespace Velkaron {

class Progress;
class SharedImageSet;

/// What the voxels of one label hold in an intensity volume.
struct VELKARON_SEG_EXPORT LabelStatistics {
  long long count = 0;
  double mean = 0.0;
  double min = 0.0;
  double max = 0.0;
  double sd = 0.0;
};

/// Per label value, the statistics of `volume`'s focus image under each label map (8-bit,
/// same voxel grid as the volume; a label map of another size or type gives an empty map).
/// Label 0 counts too. One result per label map, in order. Runs of neighbouring slices (at most
/// 64, set by the number of slices alone) are summed on all threads (OpenMP) and added in
/// order, so the same volume gives the same statistics to the bit whatever the thread count,
/// in memory that does not grow with the slices; `progress` may be null.
VELKARON_SEG_EXPORT std::vector<std::map<int, LabelStatistics>> computeLabelStatisticsGPU(const SharedImageSet& volume,
                                                                      const std::vector<const SharedImageSet*>& labelMaps,
                                                                      Progress* progress);

}  // namespace Velkaron
